/*
 * Starts process-wide logging on a rotating file, falls back to standard error when that fails,
 * and records how the process ends. setup_logging ties the steps together and hooks crashes last,
 * after the attempts to install a logger for their record. Crashes come in through std::terminate
 * (which panic also uses) or a fatal signal, and both paths share g_panicking so that one record
 * is written before control passes to the earlier handlers. At a normal exit,
 * log_application_stopped writes the closing records and flushes.
 */
#include "diagnostics/logging_setup.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>

#include "diagnostics/log.hpp"
#include "diagnostics/log_line.hpp"
#include "diagnostics/logger.hpp"
#include "foundation/atomic_file.hpp"
#include "foundation/json.hpp"

namespace corvane::diagnostics {
namespace fs = std::filesystem;

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<bool> g_panicking{false};
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous_actions[NSIG];

thread_local const std::string* t_panic_error = nullptr;

// Prefers the text left by panic, then the exception in flight, then a bare notice. An uncaught
// std::runtime_error("disk") yields "panicked at <unknown>:\ndisk", as an exception carries no
// source location.
[[noreturn]] void on_terminate() {
  std::string error;
  if (t_panic_error) {
    error = *t_panic_error;
  } else if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      error = std::string("panicked at <unknown>:\n") + e.what();
    } catch (...) {
      error = "panicked at <unknown>:\nunknown exception";
    }
  } else {
    error = "panicked at <unknown>";
  }
  if (!g_panicking.exchange(true)) report_panic(error, capture_backtrace());
  if (g_previous_terminate) g_previous_terminate();
  // Reached when the earlier handler is absent or returns. It raises SIGABRT, whose hook finds
  // g_panicking set and writes no second record.
  std::abort();
}

// The raised signal stays blocked until this handler returns, and is then delivered to the action
// restored just before. A signal arriving after a report has begun skips straight to that
// hand-over.
void on_fatal_signal(int sig) {
  if (!g_panicking.exchange(true)) {
    // Writing the record is best effort from a signal handler; never let it hang the exit.
    ::alarm(5);
    const char* name = sigabbrev_np(sig);
    std::string error = "panicked at <unknown>:\nfatal signal ";
    error += std::to_string(sig);
    if (name) {
      error += " (SIG";
      error += name;
      error += ')';
    }
    report_panic(error, capture_backtrace());
  }
  ::sigaction(sig, &g_previous_actions[sig], nullptr);
  ::raise(sig);
}

// Moves out of fields and event_value, leaving the caller's objects spent; text is only viewed and
// must outlive the record.
LogRecord make_record(Level level, std::string_view text, Json& fields, Json& event_value) {
  LogRecord r{level, kLoggingTarget, text, {}};
  r.key_values.emplace_back("fields", std::move(fields));
  r.key_values.emplace_back("event", std::move(event_value));
  return r;
}

}  // namespace

void LoggerHandle::flush() const {
  try {
    if (file) file->flush();
  } catch (...) {
  }
  flush_logger();
}

std::expected<LoggerHandle, std::string> init_file_logging(const FileLoggingOptions& options) {
  if (!options.data_dir) return std::unexpected(options.data_dir.error());
  const fs::path dir = *options.data_dir / "logs";
  // The data folder itself is usually made here first, so it too must last a power cut.
  std::error_code ec = create_directories_durably(dir);
  if (ec) return std::unexpected("Failed to create log directory '" + dir.string() + "': " + ec.message());

  const LogFileSpec spec{dir, options.base_name.empty() ? std::string("logfile") : options.base_name};
  const auto now = options.now ? options.now() : std::chrono::system_clock::now();
  // Must come before the sink opens, since both work on the file named by spec.
  if (auto rotated = rotate_previous_log(spec, now); !rotated) return std::unexpected(rotated.error());

  auto filter = LogFilter::parse(kDefaultLogFilter);
  if (!filter) return std::unexpected("Failed to configure file logging: " + filter.error());

  auto sink = RotatingGzipFileSink::open(spec, RotationSettings{options.max_file_bytes, options.max_archives, options.now});
  if (!sink) return std::unexpected("Failed to start file logging: " + sink.error());
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks{*sink};
  if (options.copy_to_stderr) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  if (auto installed = install_logger(std::move(*filter), std::move(sinks)); !installed)
    return std::unexpected("Failed to start file logging: " + installed.error());

  if (enabled(Level::info, kLoggingTarget)) {
    Json fields = Json::object();
    fields["directory"] = dir.string();
    fields["max_file_bytes"] = options.max_file_bytes;
    fields["max_archives"] = options.max_archives;
    log_event(Level::info, kLoggingTarget, "logging.initialized", "File logging initialized", fields);
  }
  return LoggerHandle{*sink, dir};
}

void init_stderr_logging() {
  std::string error;
  auto filter = LogFilter::parse(kDefaultLogFilter);
  if (!filter) {
    error = filter.error();
  } else {
    try {
      auto installed =
          install_logger(std::move(*filter), {std::make_shared<spdlog::sinks::stderr_sink_mt>()});
      if (installed) return;
      error = installed.error();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  // This call could not set up a logger, so the line is built by hand with the level, text and kv
  // members of a normal one and written straight to stderr.
  Json line = Json::object();
  line["level"] = "ERROR";
  line["text"] = "Failed to initialize stderr logging";
  line["kv"] = Json::object();
  line["kv"]["event"] = "logging.fallback_failed";
  line["kv"]["error"] = error;
  const std::string text = dump_compact(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::optional<LoggerHandle> setup_logging(const FileLoggingOptions& options) {
  std::optional<LoggerHandle> handle;
  if (auto started = init_file_logging(options)) {
    handle = std::move(*started);
  } else {
    init_stderr_logging();
    if (logger_installed() && enabled(Level::error, kLoggingTarget)) {
      Json fields = Json::object();
      fields["error"] = started.error();
      log_event(Level::error, kLoggingTarget, "logging.file_unavailable",
                "File logging could not be initialized; using stderr", fields);
    }
  }
  install_panic_hook();
  return handle;
}

// The snapshot runs first so that "application.stopped" follows it, and an exception from it does
// not cost the final record or the flush. handle may be null, as after the stderr fallback;
// flush_logger then does the work.
void log_application_stopped(const std::function<void()>& log_shutdown_snapshot, const LoggerHandle* handle) {
  try {
    if (log_shutdown_snapshot) log_shutdown_snapshot();
  } catch (...) {
  }
  if (enabled(Level::info, kLoggingTarget))
    log_event(Level::info, kLoggingTarget, "application.stopped", "Controller application stopped",
              Json::object());
  if (handle) handle->flush();
  flush_logger();
}

void report_panic(std::string_view error, std::string_view backtrace) noexcept {
  try {
    Json fields = Json::object();
    fields["error"] = std::string(error);
    fields["backtrace"] = std::string(backtrace);
    Json event("application.panic");
    // Goes round log_event, so no diagnostic context is merged: fields holds just the error and
    // the backtrace.
    dispatch_record(make_record(Level::error, "Application panicked", fields, event));
  } catch (...) {
  }
  // Outside the try, so records logged earlier are flushed even if building this one threw.
  flush_logger();
}

void install_panic_hook() {
  static std::mutex install_mutex;
  std::lock_guard lock(install_mutex);
  // Once per process, unless someone replaced our hook since: then we chain to theirs.
  if (std::get_terminate() != &on_terminate) g_previous_terminate = std::set_terminate(&on_terminate);
  for (int sig : kFatalSignals) {
    struct sigaction current {};
    ::sigaction(sig, nullptr, &current);
    // Saving our own handler as the previous action would make on_fatal_signal restore itself and
    // loop.
    if (current.sa_handler == &on_fatal_signal) continue;
    struct sigaction action {};
    action.sa_handler = &on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &action, &g_previous_actions[sig]);
  }
}

std::string panic_text(const std::source_location& where, std::string_view message) {
  std::string out = "panicked at ";
  out += where.file_name();
  out += ':';
  out += std::to_string(where.line());
  out += ':';
  out += std::to_string(where.column());
  if (!message.empty()) {
    out += ":\n";
    out += message;
  }
  return out;
}

std::string capture_backtrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string out;
  // Returns null when memory runs out, in which case raw addresses are printed. The strings share
  // the array's single block, so one free releases them all.
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += std::to_string(i);
    out += ": ";
    if (symbols && symbols[i]) {
      out += symbols[i];
    } else {
      char addr[32];
      std::snprintf(addr, sizeof addr, "%p", frames[i]);
      out += addr;
    }
    out += '\n';
  }
  std::free(symbols);
  return out;
}

void panic(std::string_view message, std::source_location where) {
  // Static per thread, so the pointer left in t_panic_error stays valid while on_terminate, which
  // runs on this same thread, reads it.
  static thread_local std::string text;
  text = panic_text(where, message);
  t_panic_error = &text;
  std::terminate();
}

}  // namespace corvane::diagnostics
