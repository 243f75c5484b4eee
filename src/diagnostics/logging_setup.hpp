#pragma once
// The "logging" plugin: file logger in the data directory's "logs" folder, the standard-error
// fallback, the panic hook, and the first and last records of a run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "diagnostics/log_files.hpp"

namespace corvane::diagnostics {

inline constexpr std::string_view kLoggingTarget = "tamberlo_lib::logging";

struct FileLoggingOptions {
  // What resolving the application data directory gave; its error is passed on unchanged.
  std::expected<std::filesystem::path, std::string> data_dir;
  std::string base_name = "logfile";  // log_base_name(argv[0])
  std::uint64_t max_file_bytes = kMaxLogFileBytes;
  std::size_t max_archives = kMaxLogArchives;
  WallClockFn now;  // archive stamps; the system clock when empty
  bool copy_to_stderr = true;
};

// The running file logger; kept in managed state so the exit hook can flush it.
struct LoggerHandle {
  std::shared_ptr<RotatingGzipFileSink> file;
  std::filesystem::path directory;

  void flush() const;
};

// Rotates the previous run's file, starts the file logger as the process-wide logger and
// logs "logging.initialized". Errors are texts naming the failing step.
std::expected<LoggerHandle, std::string> init_file_logging(const FileLoggingOptions& options);

// The standard-error logger; prints one "logging.fallback_failed" line when a logger exists.
void init_stderr_logging();

// init_file_logging, else the standard-error fallback with "logging.file_unavailable"; then
// the panic hook. Never fails: no logging problem stops the start-up.
std::optional<LoggerHandle> setup_logging(const FileLoggingOptions& options);

// The shell's final exit event: the "shutdown" snapshot (given by the caller), then
// "application.stopped", then every writer flushed.
void log_application_stopped(const std::function<void()>& log_shutdown_snapshot, const LoggerHandle* handle);

// Hooks std::terminate and the fatal signals; each writes one "application.panic" record,
// flushes, then hands over to the handler installed before. Installs once.
void install_panic_hook();

// Writes the "application.panic" record and flushes (what the hook does before chaining).
void report_panic(std::string_view error, std::string_view backtrace) noexcept;

// "panicked at file:line:column", plus ":\n" and the message when there is one.
std::string panic_text(const std::source_location& where, std::string_view message);

// The stack of the calling thread, one frame a line.
std::string capture_backtrace();

// Ends the process through the panic hook with this message and the caller's location.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace corvane::diagnostics
