#pragma once
// The log directory: file names, start-up rotation and the rotating, gzipping file writer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/sinks/base_sink.h>

namespace corvane::diagnostics {

inline constexpr std::uint64_t kMaxLogFileBytes = 26'214'400;
inline constexpr std::size_t kMaxLogArchives = 100;

using WallClockFn = std::function<std::chrono::system_clock::time_point()>;

// Stem of the program path; "logfile" when there is none.
std::string log_base_name(std::string_view argv0);

// Local time "%Y-%m-%d_%H-%M-%S".
std::string archive_stamp(std::chrono::system_clock::time_point when);

struct LogFileSpec {
  std::filesystem::path directory;
  std::string base_name;

  std::filesystem::path active_path() const;                  // <base>_current.log
  std::filesystem::path archive_path(std::string_view infix) const;  // <base>_<infix>.log
};

// An archive name we made: <base>_<stamp>[.restart-NNNN].log, optionally + ".gz".
struct ArchiveName {
  std::string stamp;
  std::uint32_t counter = 0;
  bool compressed = false;
};
std::optional<ArchiveName> parse_archive_name(const LogFileSpec& spec, std::string_view file_name);

// The first archive path for `stamp` taken neither plain nor compressed.
std::expected<std::filesystem::path, std::string> choose_archive_path(
    const LogFileSpec& spec, std::string_view stamp, std::uint32_t last_counter = UINT32_MAX);

// Moves a non-empty active file left by the previous run to a fresh archive name.
std::expected<void, std::string> rotate_previous_log(const LogFileSpec& spec,
                                                     std::chrono::system_clock::time_point now);

struct RotationSettings {
  std::uint64_t max_file_bytes = kMaxLogFileBytes;
  std::size_t max_archives = kMaxLogArchives;
  WallClockFn now;  // archive stamps; the system clock when empty
};

// Appends every line to the active file as it comes (no buffer of its own). When the next
// line would take the file past the size limit, the file becomes an archive; a background
// thread compresses archives to ".gz" and deletes the oldest compressed ones beyond the limit.
// Files that do not carry our names are never touched.
class RotatingGzipFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static std::expected<std::shared_ptr<RotatingGzipFileSink>, std::string> open(LogFileSpec spec,
                                                                                RotationSettings settings);
  ~RotatingGzipFileSink() override;

  const LogFileSpec& spec() const { return spec_; }
  // Blocks until the queued compression and clean-up are done.
  void wait_for_maintenance();

  struct Private;
  RotatingGzipFileSink(Private, LogFileSpec spec, RotationSettings settings, int fd, std::uint64_t size);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void write_line(std::string_view data);
  void rotate();
  void schedule_maintenance();
  void maintenance_loop();

  LogFileSpec spec_;
  RotationSettings settings_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool reported_error_ = false;

  std::mutex work_mutex_;
  std::condition_variable work_cv_;
  bool work_pending_ = false;
  bool work_running_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

// Compresses every plain archive of ours, then keeps the newest `max_archives` compressed ones.
void maintain_archives(const LogFileSpec& spec, std::size_t max_archives);

// Writes `source` gzip-compressed to `target` (through a temporary file, then renamed).
std::expected<void, std::string> gzip_file(const std::filesystem::path& source,
                                           const std::filesystem::path& target);

}  // namespace corvane::diagnostics
