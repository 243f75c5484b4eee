#pragma once
// Switch-offs the console owes a Shelly plug: from the moment a run may switch it on until it has
// been switched off, and for every switch-off that could not be delivered (the plug was away or
// did not answer). Kept per plug for the console's life and in the data directory across a
// restart (so a kill or a power cut during a run leaves its props owed), and sent when the plug's
// session is back or its next status report arrives, unless a run holds the plug.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/async.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "shelly/shelly_connection.hpp"

namespace corvane::app {
class Application;
}
namespace corvane::storage {
class FileOps;
}

namespace corvane::shelly {

inline constexpr std::string_view kOwedSwitchOffsFileName = "shelly_owed_switch_offs.json";
inline constexpr std::string_view kOwedSwitchOffEvent = "lib.owed_shelly_switch_off";
// The reason a run's own switch-off (a pulse's end, a power-off step, the recovery) is owed under.
inline constexpr std::string_view kStepSwitchOffReason = "prop_activation_step";

// Whether a running or stopping run lists the plug among its plugs: the run's end switches it
// off, so no owed delivery asks it meanwhile. A prepared run holds it only once started: its start
// switches the plug off first.
bool plug_held_by_run(app::Application& app, const std::string& device_id);
// Whether the run `run_id` still runs, with no stop requested, and lists the plug: only then may
// a switch-on for it go out.
bool run_may_switch_on(app::Application& app, const std::string& device_id, const std::string& run_id);

// The file's form: {"owed_switch_offs":[{"device_id":..,"reason":..},..]}, in device id order.
std::string serialize_owed_switch_offs(const std::map<std::string, std::string>& owed);
// Entries without a valid device id are left out; a file that is not that object is an error.
std::expected<std::map<std::string, std::string>, std::string> parse_owed_switch_offs(std::string_view bytes);

// Everything the console knows of a plug it owes or may owe a switch-off, one record a plug: what
// it is owed, which switch-offs are out to it, what the page was told of it. The plug's
// operation lock is taken in this module only (see the switches below), never by their callers.
class OwedSwitchOffs : public std::enable_shared_from_this<OwedSwitchOffs> {
 public:
  // `file`: where the table lives across restarts; none keeps it in memory only. `files`: the
  // file calls (null: the real file system).
  explicit OwedSwitchOffs(std::optional<std::filesystem::path> file, storage::FileOps* files = nullptr);

  // Remembers that the plugs are owed a switch-off; `reason` names the moment for the log. As an
  // intent (a switch-off about to be sent), a plug owed already keeps its reason and nothing is
  // logged; a failure owed after it is logged as if the intent had not been there. True once every
  // listed plug's debt is on disk (always, for a table kept in memory); false when it could not be
  // written, and the writes are then retried in the background.
  enum class Owing : std::uint8_t { failure, intent };
  Task<bool> owe(app::Application& app, std::vector<std::string> device_ids, std::string reason,
                 Owing owing = Owing::failure);
  Task<bool> owe(app::Application& app, std::string device_id, std::string reason);
  // Forgets what the plugs are owed: they were switched off.
  Task<void> forget(app::Application& app, std::vector<std::string> device_ids);
  // The end of a pass, in one write: `off` is forgotten unless owed again since `epochs` were
  // taken (their plug's epoch then), `failed` stays owed under `reason`, logged as a failure.
  Task<void> settle(app::Application& app, std::map<std::string, std::uint64_t> off, std::vector<std::string> failed,
                    std::string reason);
  // Moves on with every owe of the plug (also one that changes nothing).
  std::uint64_t epoch(const std::string& device_id) const;
  // The reason of what the plug is owed, or none.
  Task<std::optional<std::string>> owed(app::Application& app, std::string device_id);
  // Why the last write of the table failed, while it fails.
  std::optional<std::string> write_error() const;

  // A run's switch-on of the plug: one that found the plug away is remembered until one may have
  // gone through (it reached the plug) or the plug's next run starts, so that the run's end can
  // say its prop never went on.
  void note_switch_on(const std::string& device_id, bool may_be_on, bool plug_away);
  bool missed_switch_on(const std::string& device_id) const;
  void clear_missed_switch_ons(const std::vector<std::string>& device_ids);

  // One delivery out per plug: false when one is out already.
  bool begin_delivery(const std::string& device_id);
  void end_delivery(const std::string& device_id);
  // A pass's own switch-off out to a plug: no owed delivery asks it again while the mark lives.
  // The pass and the plug's ask each keep the mark; it ends when both have let it go.
  using PassMark = std::shared_ptr<void>;
  PassMark mark_pass(const std::string& device_id);
  bool pass_switching(const std::string& device_id) const;

  // The page's notice of a plug still owed: sent now, and replaced by one saying the plug was
  // switched off once its debt is paid.
  void name_owed(app::Application& app, const std::string& device_id, const std::string& text);
  // Names a plug owed since before this start, once, when a delivery to it has failed.
  void name_owed_from_before(app::Application& app, const std::string& device_id, const ShellySwitchFailure& failure);

  // What is held now, without loading (tests).
  std::map<std::string, std::string> snapshot() const;
  const std::optional<std::filesystem::path>& file() const { return file_; }
  // Whether the file has been read and holds what is held now (tests).
  bool settled() const;

 private:
  struct PlugRecord {
    std::optional<std::string> owed;  // the reason of the switch-off it is owed
    std::uint64_t owed_version = 0;   // the table's version when that debt last changed
    bool logged = false;              // the log has heard of the debt (an intent is not logged)
    bool from_before = false;         // owed since before this start
    bool forgotten_unread = false;    // forgotten before the file was read: what the file says is old
    bool missed_switch_on = false;
    std::uint64_t epoch = 0;
    bool delivering = false;
    std::size_t passes = 0;  // live pass marks
    bool named = false;      // a page notice names it as owed
  };

  static Task<void> retry_writes(std::weak_ptr<app::Application> app, std::shared_ptr<Clock> clock,
                                 std::shared_ptr<OwedSwitchOffs> table);
  // The file read into the table, unless it was read already; the caller holds disk_.
  Task<void> load_locked(app::Application& app);
  Task<void> load(app::Application& app);
  // True once the file holds what is held; the file is never written before it has been read.
  Task<bool> store(app::Application& app);
  // Stores, and keeps trying with a back-off until it lands.
  Task<void> persist(app::Application& app);
  void retry_later(app::Application& app);
  // Ends the retries when nothing is left to write; false when another round is due.
  bool retries_done();
  // Caller holds m_.
  bool on_disk_locked(const std::string& device_id) const;
  std::map<std::string, std::string> owed_locked() const;
  // Owes the plug under `reason` (as an intent: only if it is owed nothing); true when it changed
  // the table. `fresh` gets the plugs the log is to hear of. Caller holds m_.
  bool owe_locked(const std::string& device_id, const std::string& reason, bool intent,
                  std::vector<std::string>& fresh);
  // Takes the debt off the record; true when it changed the table. Caller holds m_; `paid` gets
  // the plugs whose notice is to be replaced.
  bool clear_debt_locked(const std::string& device_id, std::vector<std::string>& paid);
  void tell_paid(app::Application& app, const std::vector<std::string>& paid);

  std::optional<std::filesystem::path> file_;
  storage::FileOps* files_ = nullptr;
  std::filesystem::file_time_type opened_;
  AsyncMutex disk_;  // one read or write at a time, in order
  mutable std::mutex m_;
  bool loaded_ = false;
  bool swept_ = false;
  bool read_failing_ = false;
  std::optional<std::string> write_error_;
  bool retrying_ = false;
  std::map<std::string, PlugRecord> plugs_;
  std::uint64_t version_ = 0;
  std::uint64_t stored_version_ = 0;
};

// Registers the application's table: in the data directory of the storage host registered by
// then, else in memory only. Nothing is read until the table is first used.
void install_owed_switch_offs(app::Application& app);
// The registered table (a missing registration stops the program, as for any managed state).
OwedSwitchOffs& owed_switch_offs(app::Application& app);

// Sends what the plug is owed through its live session, unless a run holds the plug or a
// delivery is out already. The plug's operation lock is held for the write only (so a run's
// switch of the plug goes before or after it, never in between, and never waits on its answer);
// forgets the debt once the plug has answered, unless it was owed again meanwhile.
Task<void> deliver_owed_switch_off(std::shared_ptr<app::Application> app, std::string device_id);

// A session's watch: delivers at once, then again after each complete status report of the plug
// that comes while no delivery is out.
// Runs until it is aborted with its session.
Task<void> owed_switch_off_task(std::shared_ptr<app::Application> app, std::string device_id,
                                WatchChannel<std::uint64_t>::Receiver status_reports);

// A run's own switch command (the Shelly plug steps and the clean-up of their branches), under the
// plug's operation lock for its write: a switch-on goes out only while its run `run_id` runs and
// once its switch-off is owed on disk; one that cannot be owed so is not sent and the page names
// the plug. A switch-off that fails is owed under the step's reason; nothing is forgotten (the
// run's end does that). The answer is set_shelly_switch's.
Task<std::expected<void, std::string>> switch_plug_for_run(std::shared_ptr<app::Application> app,
                                                           std::string device_id, bool on, std::string run_id);

// A pass's switch-off of one plug, under the plug's operation lock for its write.
Task<std::expected<void, ShellySwitchFailure>> switch_off_for_pass(std::shared_ptr<app::Application> app,
                                                                  std::string device_id);

// The key of the page's notice of a plug whose prop a run could not switch on.
inline constexpr std::string_view kNotOnNoticeKeyPrefix = "shelly-on:";
// What the page is told once a plug it was told of is switched off.
std::string switched_off_text(std::string_view display_name);

}  // namespace corvane::shelly
