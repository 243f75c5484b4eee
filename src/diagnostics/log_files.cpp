/*
 * Names, rotates, compresses and prunes the log files of one directory, and provides the spdlog
 * sink that writes them. A line goes from sink_it_ through write_line to the active file; when it
 * would pass the size limit, rotate first renames that file to a stamped archive name and opens a
 * new one. It then wakes the sink's own thread, which runs maintain_archives to gzip plain
 * archives and drop the oldest. Two locks split the state: the base sink's mutex covers the
 * descriptor and size, work_mutex_ the flags shared with the thread.
 */
#include "diagnostics/log_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <spdlog/details/log_msg.h>

namespace corvane::diagnostics {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the shape only, not the calendar: a month of 13 passes.
bool is_stamp(std::string_view s) {
  // 2026-03-01_18-04-59
  if (s.size() != 19) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (i == 4 || i == 7) ? c == '-'
                    : i == 10          ? c == '_'
                    : (i == 13 || i == 16) ? c == '-'
                                           : is_digit(c);
    if (!ok) return false;
  }
  return true;
}

// Loops because write may take only part of the data. On false, errno still holds the cause, and
// some of the bytes may already be in the file.
bool write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Makes a rename in this directory survive a crash. Best effort: a directory that cannot be opened
// is passed over in silence.
void fsync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// O_APPEND without O_TRUNC keeps what an existing file holds and puts each write at its end.
int open_active(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// One plain line on stderr when the file writer itself is in trouble.
void report_writer_error(std::string_view what, std::string_view detail) {
  // The JSON is put together by hand, and only `detail` is escaped, so `what` must be text without
  // quotes or backslashes.
  std::string line = R"({"level":"ERROR","text":")";
  line += what;
  line += R"(","kv":{"event":"logging.file_write_failed","error":")";
  for (char c : detail) {
    if (c == '"' || c == '\\') line += '\\';
    // Control characters are dropped. The cast matters where char is signed: UTF-8 bytes would
    // compare as negative and vanish too.
    if (static_cast<unsigned char>(c) >= 0x20) line += c;
  }
  line += "\"}}\n";
  write_all(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

// "/opt/bin/tool.x" gives "tool"; a path ending in a slash has no stem and gives "logfile".
std::string log_base_name(std::string_view argv0) {
  if (argv0.empty()) return "logfile";
  std::string stem = fs::path(argv0).stem().string();
  return stem.empty() ? std::string("logfile") : stem;
}

// Local time with one-second steps, so two rotations can get the same stamp, within a second or
// when the clocks go back; choose_archive_path tells them apart with its counter.
std::string archive_stamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &local);
  return std::string(buf, n);
}

// "current" is not a stamp, so parse_archive_name rejects this name and maintenance leaves the
// active file alone.
fs::path LogFileSpec::active_path() const { return archive_path("current"); }

fs::path LogFileSpec::archive_path(std::string_view infix) const {
  std::string name = base_name;
  name += '_';
  name += infix;
  name += ".log";
  return directory / name;
}

// Consumes the name from the left and wants nothing left over. With base "app",
// "app_2026-03-01_18-04-59.restart-0002.log.gz" gives that stamp, counter 2 and compressed = true.
std::optional<ArchiveName> parse_archive_name(const LogFileSpec& spec, std::string_view name) {
  const std::string prefix = spec.base_name + "_";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  if (name.size() < 19 || !is_stamp(name.substr(0, 19))) return std::nullopt;
  ArchiveName out;
  out.stamp = std::string(name.substr(0, 19));
  name.remove_prefix(19);
  if (name.starts_with(".restart-")) {
    name.remove_prefix(9);
    std::size_t digits = 0;
    std::uint64_t value = 0;
    while (digits < name.size() && is_digit(name[digits])) {
      value = value * 10 + static_cast<unsigned>(name[digits] - '0');
      // Tested after each digit, so the 64-bit value cannot wrap however long the digit run is.
      if (value > UINT32_MAX) return std::nullopt;
      ++digits;
    }
    // Mirrors choose_archive_path, which pads to four digits and writes no suffix at all for 0.
    if (digits < 4 || value == 0) return std::nullopt;
    out.counter = static_cast<std::uint32_t>(value);
    name.remove_prefix(digits);
  }
  if (name == ".log") return out;
  if (name == ".log.gz") {
    out.compressed = true;
    return out;
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> choose_archive_path(const LogFileSpec& spec, std::string_view stamp,
                                                         std::uint32_t last_counter) {
  // A 64-bit counter, since a 32-bit one could never exceed the default last_counter of UINT32_MAX
  // and the loop would not end.
  for (std::uint64_t n = 0; n <= last_counter; ++n) {
    std::string infix(stamp);
    if (n > 0) {
      char counter[24];
      std::snprintf(counter, sizeof counter, ".restart-%04llu", static_cast<unsigned long long>(n));
      infix += counter;
    }
    const fs::path candidate = spec.archive_path(infix);
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as a taken name.
    const bool plain = fs::exists(fs::symlink_status(candidate, ec));
    if (ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected("Failed to inspect log archive '" + candidate.string() + "': " + ec.message());
    // The ".gz" name must be free as well: maintain_archives does not compress a plain archive
    // whose compressed name exists.
    fs::path gz = candidate;
    gz += ".gz";
    const bool compressed = fs::exists(fs::symlink_status(gz, ec));
    if (ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected("Failed to inspect compressed log archive '" + gz.string() + "': " + ec.message());
    if (!plain && !compressed) return candidate;
  }
  return std::unexpected("Could not choose a unique archive name for timestamp " + std::string(stamp));
}

// Run this before RotatingGzipFileSink::open; a descriptor opened earlier would follow the renamed
// file into the archive. A missing or empty active file counts as success.
std::expected<void, std::string> rotate_previous_log(const LogFileSpec& spec,
                                                     std::chrono::system_clock::time_point now) {
  const fs::path active = spec.active_path();
  std::error_code ec;
  const fs::file_status st = fs::status(active, ec);
  // Comes before the test of ec, because a missing file can set ec as well and is no error here.
  if (st.type() == fs::file_type::not_found) return {};
  if (ec) return std::unexpected("Failed to inspect current log '" + active.string() + "': " + ec.message());
  if (!fs::is_regular_file(st)) return std::unexpected("Current log path '" + active.string() + "' is not a file");
  const auto size = fs::file_size(active, ec);
  if (ec) return std::unexpected("Failed to inspect current log '" + active.string() + "': " + ec.message());
  if (size == 0) return {};
  const std::string stamp = archive_stamp(now);
  auto target = choose_archive_path(spec, stamp);
  if (!target) return std::unexpected(target.error());
  fs::rename(active, *target, ec);
  if (ec)
    return std::unexpected("Failed to rotate current log '" + active.string() + "' to '" + target->string() +
                           "': " + ec.message());
  return {};
}

// The target name appears only once its content is complete; on failure the temporary file is
// removed. The source is left for the caller to delete.
std::expected<void, std::string> gzip_file(const fs::path& source, const fs::path& target) {
  fs::path tmp = target;
  tmp += ".tmp";
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected("cannot open '" + source.string() + "': " + errno_text(errno));
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    // Saved first, as close may overwrite errno.
    const int err = errno;
    ::close(in);
    return std::unexpected("cannot create '" + tmp.string() + "': " + errno_text(err));
  }
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper rather than raw zlib.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return std::unexpected(std::string("deflateInit2 failed"));
  }
  std::vector<unsigned char> inbuf(1 << 16), outbuf(1 << 16);
  std::string error;
  for (bool done = false; !done && error.empty();) {
    const ssize_t n = ::read(in, inbuf.data(), inbuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "read failed: " + errno_text(errno);
      break;
    }
    // A read of 0 bytes is the end of the file; Z_FINISH then makes deflate write out what it
    // holds and the gzip trailer.
    const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = inbuf.data();
    zs.avail_in = static_cast<uInt>(n);
    // A completely filled output buffer may mean more is waiting, so deflate runs again with the
    // same input. Space left over means this input is used up and the next block can be read.
    do {
      zs.next_out = outbuf.data();
      zs.avail_out = static_cast<uInt>(outbuf.size());
      const int rc = deflate(&zs, flush);
      // Z_BUF_ERROR is not treated as a failure: it only says that a repeated call had nothing
      // left to do.
      if (rc == Z_STREAM_ERROR) {
        error = "deflate failed";
        break;
      }
      const std::size_t have = outbuf.size() - zs.avail_out;
      if (!write_all(out, reinterpret_cast<const char*>(outbuf.data()), have)) {
        error = "write failed: " + errno_text(errno);
        break;
      }
      if (rc == Z_STREAM_END) done = true;
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  ::close(in);
  // Data is synced before the rename, so that after a crash the final name does not stand for
  // half-written content. Each step is skipped once an error is set, except close, which runs in
  // any case.
  if (error.empty() && ::fsync(out) != 0) error = "fsync failed: " + errno_text(errno);
  if (::close(out) != 0 && error.empty()) error = "close failed: " + errno_text(errno);
  if (error.empty() && ::rename(tmp.c_str(), target.c_str()) != 0) error = "rename failed: " + errno_text(errno);
  if (!error.empty()) {
    ::unlink(tmp.c_str());
    return std::unexpected(error);
  }
  fsync_directory(target.parent_path());
  return {};
}

// Works in two passes over the directory: the first compresses, the second scans afresh so that
// the new ".gz" files count towards the limit. Plain archives that could not be compressed are
// neither counted nor deleted.
void maintain_archives(const LogFileSpec& spec, std::size_t max_archives) {
  struct Found {
    ArchiveName name;
    fs::path path;
  };
  auto scan = [&] {
    std::vector<Found> found;
    std::error_code ec;
    for (fs::directory_iterator it(spec.directory, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      // is_regular_file follows links, hence the separate test that keeps links out.
      if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
      if (auto name = parse_archive_name(spec, it->path().filename().string()))
        found.push_back({std::move(*name), it->path()});
    }
    return found;
  };

  for (const auto& f : scan()) {
    if (f.name.compressed) continue;
    fs::path gz = f.path;
    gz += ".gz";
    std::error_code ec;
    // Never overwrite an existing archive: the plain one stays until a later pass.
    if (fs::exists(fs::symlink_status(gz, ec))) continue;
    // The plain archive goes only after its compressed copy is in place.
    if (gzip_file(f.path, gz)) fs::remove(f.path, ec);
  }

  std::vector<Found> compressed;
  for (auto& f : scan())
    if (f.name.compressed) compressed.push_back(std::move(f));
  if (compressed.size() <= max_archives) return;
  // Stamps have a fixed width and run from year to second, so text order is time order. Counters
  // compare as numbers: as text, 10000 would sort before 9999.
  std::sort(compressed.begin(), compressed.end(), [](const Found& a, const Found& b) {
    if (a.name.stamp != b.name.stamp) return a.name.stamp < b.name.stamp;
    return a.name.counter < b.name.counter;
  });
  // Cannot underflow after the return above. With 103 archives and a limit of 100, the three at
  // the front, the oldest, are deleted.
  const std::size_t excess = compressed.size() - max_archives;
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code ec;
    fs::remove(compressed[i].path, ec);
  }
}

// ---- the sink ----

struct RotatingGzipFileSink::Private {};

// The size counter starts from what the file already holds, so appending to an earlier file still
// respects the limit.
std::expected<std::shared_ptr<RotatingGzipFileSink>, std::string> RotatingGzipFileSink::open(
    LogFileSpec spec, RotationSettings settings) {
  const fs::path active = spec.active_path();
  const int fd = open_active(active);
  if (fd < 0) return std::unexpected("cannot open '" + active.string() + "': " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected("'" + active.string() + "' is not a regular file");
  }
  if (!settings.now) settings.now = [] { return std::chrono::system_clock::now(); };
  // If the constructor throws, say because the thread cannot start, no destructor runs and the
  // descriptor has to be closed here.
  try {
    auto sink = std::make_shared<RotatingGzipFileSink>(Private{}, std::move(spec), std::move(settings), fd,
                                                       static_cast<std::uint64_t>(st.st_size));
    // Archives left by earlier runs are compressed and counted like our own.
    sink->schedule_maintenance();
    return sink;
  } catch (const std::exception& e) {
    ::close(fd);
    return std::unexpected(std::string(e.what()));
  }
}

// Public for make_shared's sake, but Private is defined only in this source file, so other code
// has to go through open.
RotatingGzipFileSink::RotatingGzipFileSink(Private, LogFileSpec spec, RotationSettings settings, int fd,
                                           std::uint64_t size)
    : spec_(std::move(spec)), settings_(std::move(settings)), fd_(fd), size_(size) {
  // Started in the body, when the mutex, condition variable and flags the thread uses at once are
  // already initialised.
  worker_ = std::thread([this] { maintenance_loop(); });
}

// A pass already running is finished before the join returns; one merely requested is dropped, and
// the next open requests it again.
RotatingGzipFileSink::~RotatingGzipFileSink() {
  {
    // Setting the flag under the lock keeps the worker from missing the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard lock(work_mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (fd_ >= 0) ::close(fd_);
}

// base_sink calls this with its mutex held, so fd_, size_ and reported_error_ need no lock of
// their own.
void RotatingGzipFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  write_line(std::string_view(formatted.data(), formatted.size()));
}

void RotatingGzipFileSink::flush_() {
  // Lines go straight to the file; there is nothing of our own to flush.
}

void RotatingGzipFileSink::write_line(std::string_view data) {
  // Rotating before the write keeps a line whole in one file. With a limit of 100 and 90 bytes
  // written, a 10-byte line still fits and an 11-byte one rotates first. The size_ > 0 test lets a
  // line longer than the limit into an empty file.
  if (size_ > 0 && size_ + data.size() > settings_.max_file_bytes) rotate();
  if (!write_all(fd_, data.data(), data.size())) {
    // Reported once, not per line; a successful rotation arms the report again.
    if (!reported_error_) report_writer_error("Writing the log file failed", errno_text(errno));
    reported_error_ = true;
    return;
  }
  size_ += data.size();
}

void RotatingGzipFileSink::rotate() {
  const fs::path active = spec_.active_path();
  auto target = choose_archive_path(spec_, archive_stamp(settings_.now()));
  std::error_code ec;
  if (target) fs::rename(active, *target, ec);
  if (!target || ec) {
    // Keep appending to the file we have rather than lose lines.
    if (!reported_error_)
      report_writer_error("Rotating the log file failed", target ? ec.message() : target.error());
    reported_error_ = true;
    return;
  }
  // Opened before the old descriptor is closed, so that a failure here still leaves one to write
  // to.
  const int fd = open_active(active);
  if (fd < 0) {
    if (!reported_error_) report_writer_error("Reopening the log file failed", errno_text(errno));
    reported_error_ = true;
    return;  // the old descriptor still points at the archive, so nothing is lost
  }
  ::close(fd_);
  fd_ = fd;
  size_ = 0;
  reported_error_ = false;
  schedule_maintenance();
}

// A flag rather than a count: requests made during a pass merge into one further pass.
void RotatingGzipFileSink::schedule_maintenance() {
  {
    std::lock_guard lock(work_mutex_);
    work_pending_ = true;
  }
  work_cv_.notify_all();
}

// Also returns once the sink is stopping, whether or not the work was done.
void RotatingGzipFileSink::wait_for_maintenance() {
  std::unique_lock lock(work_mutex_);
  work_cv_.wait(lock, [this] { return stopping_ || (!work_pending_ && !work_running_); });
}

void RotatingGzipFileSink::maintenance_loop() {
  std::unique_lock lock(work_mutex_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stopping_ || work_pending_; });
    if (stopping_) return;
    // Cleared before the pass starts, so a request arriving meanwhile is kept for another round.
    work_pending_ = false;
    work_running_ = true;
    // Compression runs unlocked; otherwise a logging thread in schedule_maintenance would wait for
    // it. spec_ and max_archives do not change after construction.
    lock.unlock();
    // An exception leaving the thread function would end the process.
    try {
      maintain_archives(spec_, settings_.max_archives);
    } catch (...) {
    }
    lock.lock();
    work_running_ = false;
    // Wakes wait_for_maintenance, which sleeps on the same condition variable as this loop.
    work_cv_.notify_all();
  }
}

}  // namespace corvane::diagnostics
