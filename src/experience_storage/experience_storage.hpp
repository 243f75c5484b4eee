#pragma once
// The experience store's managed state: the worker gate (one permit for all storage work of
// the program) and one lock per location directory. Opening at scope activation, the frame
// every worker operation runs in, and the record-side operation bodies.
#include <concepts>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "experience_storage/local_status.hpp"
#include "experience_storage/records.hpp"
#include "experience_storage/store_core.hpp"
#include "experience_storage/store_host.hpp"
#include "foundation/async.hpp"
#include "foundation/guarded.hpp"

namespace corvane::experience_storage {

inline constexpr std::string_view kLockMapPoisoned = "experience storage lock map poisoned";
inline constexpr std::string_view kStoreLockPoisoned = "experience storage lock poisoned";

// Guards nothing but itself; poisoned when a body throws while holding it.
struct StoreLockToken {};
using StoreLock = Guarded<StoreLockToken>;

class ExperienceStorage {
 public:
  ExperienceStorage() = default;
  ExperienceStorage(const ExperienceStorage&) = delete;
  ExperienceStorage& operator=(const ExperienceStorage&) = delete;

  const Semaphore& worker_gate() const noexcept { return worker_gate_; }

  // The lock of one location directory, made on first use and kept for the run.
  std::expected<std::shared_ptr<StoreLock>, std::string> lock_store(const std::filesystem::path& location_dir);

  // Brings the active scope's location store into a consistent state: migration, scan,
  // temporary clean-up, quarantine, repair, checkpoint, status. Holds the location's lock,
  // not the worker gate.
  std::expected<void, std::string> open(StoreHost& host);

  // What scans of a location did not list, for the experiences page: every folder that lies
  // set aside in `quarantine` (found there at open, or set aside since), and the folders the
  // latest scan skipped.
  struct ScanNotices {
    std::vector<ScanNotice> set_aside;
    std::vector<ScanNotice> skipped;
    std::filesystem::path quarantine;
  };
  // `at_open`: the report's set-aside folders are all that lie in the quarantine folder.
  void note_scan(const std::filesystem::path& location_dir, ScanReport report, bool at_open = false);
  ScanNotices scan_notices(const std::filesystem::path& location_dir);

  void poison_lock_map_for_test() { store_locks_.poison_for_test(); }

 private:
  Semaphore worker_gate_{1};
  Guarded<std::unordered_map<std::string, std::shared_ptr<StoreLock>>> store_locks_;
  Guarded<std::unordered_map<std::string, ScanNotices>> notices_;
};

// {"set_aside": [{"folder", "name"}], "skipped": [...], "quarantine": path}: the page's notice of
// folders not listed.
Json scan_notices_json(const ExperienceStorage::ScanNotices& notices);

// What each body is handed.
struct OperationContext {
  ExperienceStorage& storage;
  StoreHost& host;
  const storage::StorageScope& scope;
  const std::filesystem::path& location_dir;
  storage::FileOps& files() { return host.files(); }
};

// The frame of every worker operation: the location's lock, then the body inside the storage
// scope check. A body that throws leaves its location's lock broken for the run.
template <class Body>
  requires std::invocable<Body&, OperationContext&>
auto storage_worker_operation(ExperienceStorage& storage, StoreHost& host, const storage::StorageScope& expected, Body& body)
    -> std::invoke_result_t<Body&, OperationContext&> {
  using Result = std::invoke_result_t<Body&, OperationContext&>;
  const std::filesystem::path key = expected.location_dir;
  auto lock = storage.lock_store(key);
  if (!lock) return Result(std::unexpect, std::move(lock.error()));
  auto held = (*lock)->lock();
  if (!held) return Result(std::unexpect, std::string(kStoreLockPoisoned));
  OperationContext context{storage, host, expected, key};
  auto run = [&]() -> Result { return body(context); };
  return host.storage_manager().with_current_scope(expected, run);
}

// The status event after a body has written its files: a refused emission is a warning, not
// a failure, since the files are written and the caller must learn the new state.
std::expected<void, std::string> emit_local_status_after_change(StoreHost& host, const ExperiencePaths& paths,
                                                                const LocalExperienceRecord& record);
// The same for a status built already; its building error ends the operation.
std::expected<void, std::string> emit_local_status_after_change(StoreHost& host,
                                                                std::expected<ExperienceLocalStatus, std::string> status);

// --- record-side bodies ---------------------------------------------------------------------

// `patch` of a save: absent members are left as they are.
struct ExperienceContentPatch {
  std::optional<std::string> name;
  std::optional<std::string> start_message;
  std::optional<bool> archived;
  std::optional<Json> nodes;
  std::optional<Json> edges;
  bool label_changed = false;
  std::optional<std::string> label;
};

enum class ExperienceSaveReason : std::uint8_t { timed_meaningful, editor_exit, archive, restore };
RevisionKind revision_kind_for(ExperienceSaveReason reason) noexcept;

using PresentedRecords = std::map<std::string, LocalExperienceRecord>;

std::expected<PresentedRecords, std::string> list_experiences(OperationContext& ctx);
// The same listing with each presented record already in its JSON text (the store's compact
// form), in no defined order: what an answer that carries every record needs. Where the
// arrays' texts were read from the file, they stay in its bytes and go into the text only as it
// is appended, so an answer copies them once.
struct ExperienceDocument {
  std::string id;
  // The record's text, without the arrays' texts when `arrays` holds them.
  std::string text;
  std::optional<StoreArrays> arrays;
  ArraySlots slots;

  std::size_t size() const noexcept;
  void append_to(std::string& out) const;
  // Writes the size() bytes of the record's text from `out` on.
  void copy_to(char* out) const noexcept;
};
using ExperienceDocuments = std::vector<ExperienceDocument>;
std::expected<ExperienceDocuments, std::string> list_experience_documents(OperationContext& ctx);
std::expected<std::vector<std::string>, std::string> list_experience_ids(OperationContext& ctx);
std::expected<LocalExperienceRecord, std::string> create_local_experience(OperationContext& ctx, std::string_view experience_id,
                                                                          const ExperienceContent& content);
std::expected<LocalExperienceRecord, std::string> save_local_experience(OperationContext& ctx, std::string_view experience_id,
                                                                        std::string_view expected_content_hash,
                                                                        const ExperienceContentPatch& patch,
                                                                        ExperienceSaveReason reason, bool initialized,
                                                                        const ExperienceViewport& viewport);
std::expected<void, std::string> save_local_view(OperationContext& ctx, std::string_view experience_id, bool initialized,
                                                 const ExperienceViewport& viewport);
std::expected<std::vector<PendingRevisionEntry>, std::string> list_pending_revisions(OperationContext& ctx,
                                                                                     std::string_view experience_id);
std::expected<ExperienceRevision, std::string> load_pending_revision(OperationContext& ctx, std::string_view experience_id,
                                                                     const PendingRevisionEntry& entry);

}  // namespace corvane::experience_storage
