/*
 * Hashes media files, asks a device whether it already holds one, and copies one to a device over
 * TLS, all offered as commands of the application. An upload passes through fixed stages: check
 * the run, open the file, have the device open a receiver, connect, send, close, wait for the
 * acknowledgement. Connecting, sending and the closing steps each race a watchdog that ends them
 * on a stall or once the run stops preparing. Failures travel as text in std::expected, and the
 * opening words of the cancel text decide whether a failure is recorded as an error.
 */
#include "device_management/media_transfer.hpp"

#include <openssl/ssl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <variant>
#include <vector>

#include "app/account_scope.hpp"
#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/command_bodies.hpp"
#include "devices/device_records.hpp"
#include "devices/link_services.hpp"
#include "devices/startability.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/operation_record.hpp"
#include "shared/rpc_call.hpp"
#include "shared/tls_connector.hpp"
#include "storage/data_dir.hpp"

namespace corvane::device_management {

using diagnostics::kLibTarget;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using diagnostics::Level;
using diagnostics::OperationRecord;

// A path that ends in a slash has no filename: "/a/b.mp4" gives "b.mp4", "/a/b/" gives null.
Json filename_of(std::string_view path) {
  fs::path p{std::string(path)};
  if (!p.has_filename()) return Json(nullptr);
  return Json(p.filename().string());
}

std::optional<fs::path> data_directory(app::Application& app) {
  auto dir = storage::resolve_app_data_dir(app::scope_storage_host(app));
  if (!dir) return std::nullopt;
  return *dir;
}

// The media file behind a path, opened and checked on the blocking pool.
Task<std::expected<OpenedMedia, std::string>> open_media(app::Application& app, std::string path,
                                                         MediaKinds kinds = MediaKinds::any()) {
  // Resolved before the job is made, so the job owns its path, directory and kinds and touches
  // neither the application nor this coroutine's frame from the pool thread.
  auto dir = data_directory(app);
  auto job = [path = std::move(path), dir = std::move(dir), kinds] { return open_media_file(path, dir, kinds); };
  co_return co_await app.runtime().spawn_blocking(std::move(job));
}

// What the run's steps on the device play the file as; empty when none of them names it.
MediaKinds run_file_kinds(app::Application& app, const std::string& experience_id, const std::string& run_id,
                          const std::string& path, const std::string& device_id) {
  // The lock stays held through the walk over the nodes, which live inside the locked state. A run
  // id that does not match gives the same empty answer as no run at all.
  auto s = app::lock_app_state(app);
  auto it = s->workflow_runtimes.find(experience_id);
  if (it == s->workflow_runtimes.end() || it->second.run_id != run_id) return {};
  return devices::step_media_kinds(it->second.nodes, path, device_id);
}

}  // namespace

// The division rounds down, so 100 is reached only once `sent` is at least `total`: 1 of 3 bytes
// gives 33, 999 of 1000 gives 99.
std::uint32_t upload_percentage(std::uint64_t sent, std::uint64_t total) noexcept {
  if (total == 0) return 100;
  // bytes × 100 may pass 2^64 for a very large file; the quotient is exact either way.
  const unsigned __int128 p = static_cast<unsigned __int128>(sent) * 100u / total;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(p));
}

bool upload_run_current(app::Application& app, const std::string& experience_id, const std::string& run_id) {
  // The answer is a snapshot: the run can end as soon as the lock is released, which is why
  // upload_file and its watchdog ask repeatedly.
  auto s = app::lock_app_state(app);
  auto it = s->workflow_runtimes.find(experience_id);
  return it != s->workflow_runtimes.end() && it->second.run_id == run_id &&
         it->second.state == app::WorkflowRuntimeState::preparing;
}

Task<std::expected<std::string, std::string>> get_hash(std::shared_ptr<app::Application> app, std::string path) {
  // Uses the default kinds, so media of any kind will do and no run is needed; upload_file narrows
  // the kinds to what the run plays.
  auto file = co_await open_media(*app, path);
  if (!file) co_return std::unexpected(file.error());
  co_return file->hash().hash;
}

Task<std::expected<bool, std::string>> is_file_present(std::shared_ptr<app::Application> app, std::string experience_id,
                                                       std::string run_id, std::string path, std::string device_id) {
  Json fields{{"device_id", device_id},
              {"experience_id", experience_id},
              {"run_id", run_id},
              {"filename", filename_of(path)}};
  auto body = [&](OperationRecord& op) -> Task<std::expected<bool, std::string>> {
    // The inner scope lets go of the opened file before the device is asked; only the hash is
    // carried on to the query.
    std::optional<MediaFileHash> hash;
    {
      auto file = co_await open_media(*app, path);
      if (!file) co_return std::unexpected(file.error());
      hash = file->hash();
    }
    op.extend_context(Json{{"file_hash", hash->hash}, {"stage", "device_query"}});
    auto id = app::normalize_device_id(device_id);
    if (!id) co_return std::unexpected("invalid device_id: " + device_id);
    auto record = devices::with_end_device(*app, *id);
    if (!record || !record->device_client) co_return std::unexpected("No device found: " + *id);
    auto answer = co_await record->device_client->is_file_present(shared::default_call_context(app->clock()),
                                                                  hash->hash, hash->size);
    if (!answer) {
      const std::string text(answer.error().message());
      op.record_error(std::string_view(text));
      co_return std::unexpected(text);
    }
    // The answer is layered: an outer error is a failed call and is recorded above, an empty value
    // is a call without a verdict, and only the inner bool says present or absent.
    if (!*answer) co_return std::unexpected("Error checking file presence: " + path);
    const bool present = **answer;
    op.extend_context(Json{{"file_present", present}, {"upload_required", !present}});
    if (present && diagnostics::enabled(Level::info, kLibTarget))
      diagnostics::log_event(Level::info, kLibTarget, "file.upload_skipped", "Device already has the requested file",
                             op.context());
    co_return present;
  };
  co_return co_await diagnostics::run_operation("file.presence_check", std::move(fields), body);
}

// --- upload ----------------------------------------------------------------------------------

namespace {

// Also what an aborted wait returns; by then the guarded work has won and the value is not read.
struct Timeout {};
struct RunEnded {};
using WaitEnd = std::variant<Timeout, RunEnded>;

// The watchdog holds this by reference, so it must outlive each bounded call; in upload_file it
// lives in the body's frame.
struct UploadCtx {
  std::shared_ptr<app::Application> app;
  std::string experience_id;
  std::string run_id;
  UploadLimits limits;

  // Callers tell a cancelled upload from a failed one by the opening words "Upload cancelled", so
  // the start of this text and those tests must change together.
  std::string cancel_text() const {
    return "Upload cancelled because the run is no longer preparing. experience_id=" + experience_id +
           ", run_id=" + run_id;
  }
};

// The steady clock's count when the guarded work last made progress; written by the work, read
// by its guard, which may run on another thread.
using ProgressMark = std::atomic<std::chrono::steady_clock::rep>;

std::chrono::steady_clock::rep steady_count() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Ends once `limit` has passed since the last progress mark (Timeout) or when the run stops
// preparing (RunEnded), whichever first. Once the guarded operation has won, its cancellation
// ends the wait as a value: another wait on a cancelled coroutine would throw.
Task<WaitEnd> watchdog(const UploadCtx& ctx, std::chrono::milliseconds limit, const ProgressMark& progress) {
  using SteadyClock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Computed anew on each turn, so a mark stored meanwhile moves the end: with a limit of 30 s
    // and the last write at 12 s, the end is at 42 s. Relaxed order is enough, since the mark is a
    // lone number that guards no other data.
    const auto until = SteadyClock::time_point(SteadyClock::duration(progress.load(std::memory_order_relaxed))) + limit;
    const auto now = SteadyClock::now();
    if (now >= until) co_return Timeout{};
    // Sleeps for the shorter of the time left and the run check. With the default limits a 30 s
    // stall is waited out in steps of about 1 s, and an ended run is noticed after about one such
    // step.
    timer.expires_after(std::min<SteadyClock::duration>(until - now, ctx.limits.run_check));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return Timeout{};
    // Asked before the loop looks at the limit again, so when both have happened during a wait the
    // upload counts as cancelled, not as timed out.
    if (!upload_run_current(*ctx.app, ctx.experience_id, ctx.run_id)) co_return RunEnded{};
  }
}

// `op` against its guard: with `progress`, a stall of `limit` since the last mark times out,
// else `limit` from now.
template <class T>
Task<std::expected<T, std::string>> bounded(const UploadCtx& ctx, Task<T> op, std::chrono::milliseconds limit,
                                            std::string_view stage, const ProgressMark* progress = nullptr) {
  const ProgressMark started{steady_count()};
  // Whichever side finishes first cancels the other, and the await returns only after both have
  // ended; the operation can therefore refer to buffers and streams in the caller's frame.
  auto outcome = co_await (std::move(op) || watchdog(ctx, limit, progress ? *progress : started));
  // Index 0 means the operation itself ended, well or badly: a failure of its own sits inside T,
  // while the outer error is kept for the guard.
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  if (std::holds_alternative<RunEnded>(std::get<1>(outcome))) co_return std::unexpected(ctx.cancel_text());
  co_return std::unexpected("File upload timed out: " + std::string(stage));
}

using IoOutcome = std::pair<boost::system::error_code, std::size_t>;

// The error comes back as a value beside the count, so upload_file can accept an end of stream
// without catching an exception.
Task<IoOutcome> read_some(shared::RpcTlsStream& stream, char* data, std::size_t n) {
  auto [ec, got] = co_await stream.async_read_some(asio::buffer(data, n), asio::as_tuple(asio::use_awaitable));
  co_return IoOutcome{ec, got};
}

Task<boost::system::error_code> send_close_notify(shared::RpcTlsStream& stream) {
  // Marking the peer's close as seen makes the shutdown send our alert without waiting for
  // the answer; the mark is lifted again so that the acknowledgement can still be read.
  SSL* ssl = stream.tls().native_handle();
  SSL_set_shutdown(ssl, SSL_RECEIVED_SHUTDOWN);
  auto [ec] = co_await stream.tls().async_shutdown(asio::as_tuple(asio::use_awaitable));
  SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN);
  // Ends just the sending half of the TCP connection; the receiving half stays open for the
  // acknowledgement. A failure here is returned through the same code.
  if (!ec) stream.lowest_layer().shutdown(asio::socket_base::shutdown_send, ec);
  co_return ec;
}

// Takes the endpoint and the certificate by value, so they live in this coroutine's frame for the
// whole connect.
Task<std::expected<shared::RpcTlsStream, shared::ConnectError>> connect_receiver(asio::ip::tcp::endpoint endpoint,
                                                                                 std::string pem) {
  co_return co_await shared::connect_rpc_stream(endpoint, pem, {});
}

std::string io_text(const boost::system::error_code& ec) { return ec.message(); }

// Fills the buffer as far as the file goes; 0 at its end.
std::expected<std::size_t, std::error_code> read_chunk(int fd, std::vector<char>& buffer) {
  // One read may return less than asked for, so reading goes on until the buffer is full or the
  // file ends. A file of 2.5 MiB read in 1 MiB chunks gives 1 MiB, 1 MiB, 0.5 MiB and then 0. Each
  // call continues from the descriptor's own position, so two calls on one descriptor must not
  // overlap.
  std::size_t have = 0;
  while (have < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + have, buffer.size() - have);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the call before anything was read, so the same read is made again.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    have += static_cast<std::size_t>(n);
  }
  return have;
}

using ChunkRead = std::expected<std::size_t, std::error_code>;

Task<ChunkRead> read_off_runtime(app::Application& app, int fd, std::vector<char>& buffer) {
  // The job keeps a reference to the buffer and the bare descriptor: the caller must keep both
  // alive, and the buffer untouched, until the job is done.
  auto job = [fd, &buffer] { return read_chunk(fd, buffer); };
  co_return co_await app.runtime().spawn_blocking(std::move(job));
}

// All of `n` bytes, each write that gets through marked as progress.
Task<boost::system::error_code> write_all(shared::RpcTlsStream& stream, const char* data, std::size_t n,
                                          ProgressMark& progress) {
  std::size_t done = 0;
  while (done < n) {
    auto [ec, written] =
        co_await stream.async_write_some(asio::buffer(data + done, n - done), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    done += written;
    progress.store(steady_count(), std::memory_order_relaxed);
  }
  co_return boost::system::error_code{};
}

}  // namespace

Task<std::expected<void, std::string>> upload_file(std::shared_ptr<app::Application> app, std::string path,
                                                   std::string device_id, std::string experience_id,
                                                   std::string run_id) {
  Json fields{{"device_id", device_id}, {"experience_id", experience_id}, {"run_id", run_id},
              {"filename", filename_of(path)}, {"stage", "validation"}, {"bytes_sent", 0}};
  auto body = [&](OperationRecord& op) -> Task<std::expected<void, std::string>> {
    UploadCtx ctx{app, experience_id, run_id, {}};
    // Copied, so the limits stay the same for the whole upload; without registered limits the
    // defaults of UploadLimits hold.
    if (auto* limits = app->try_state<UploadLimits>()) ctx.limits = *limits;
    // Comes before the file and the device are touched, so a request left over from an earlier run
    // ends after a lookup.
    if (!upload_run_current(*app, experience_id, run_id))
      co_return std::unexpected("Rejected stale upload. experience_id=" + experience_id + ", run_id=" + run_id);
    auto id = app::normalize_device_id(device_id);
    if (!id) co_return std::unexpected("invalid device_id: " + device_id);
    auto record = devices::with_end_device(*app, *id);
    if (!record || !record->device_client) co_return std::unexpected("No device found: " + *id);
    // Only as what a step of this run plays on this device: a film named by a picture step is
    // as absent as a missing file.
    const MediaKinds kinds = run_file_kinds(*app, experience_id, run_id, path, *id);
    if (kinds.empty()) co_return std::unexpected("File not found: " + path);
    auto opened = co_await open_media(*app, path, kinds);
    if (!opened) co_return std::unexpected(opened.error());
    const OpenedMedia& file = *opened;
    const MediaFileHash* hash = &file.hash();
    const auto total_bytes = file.size();
    op.extend_context(Json{{"file_hash", hash->hash}, {"total_bytes", total_bytes}, {"stage", "receiver_setup"}});
    // One buffer is written while the other is filled.
    std::array<std::vector<char>, 2> buffers{std::vector<char>(kUploadChunkBytes), std::vector<char>(kUploadChunkBytes)};

    auto port = co_await record->device_client->start_receive_file_server(shared::default_call_context(app->clock()),
                                                                         hash->hash);
    if (!port) {
      const std::string text(port.error().message());
      op.record_error(std::string_view(text));
      co_return std::unexpected(text);
    }
    if (!record->addr) co_return std::unexpected(std::string("No ip found for device"));
    op.extend_context(Json{{"address", record->addr->to_string()}, {"port", *port}, {"stage", "tls_connect"}});

    const asio::ip::tcp::endpoint endpoint(*record->addr, *port);
    auto connected = co_await bounded(ctx, connect_receiver(endpoint, devices::link_services(*app).pinned_certificate_pem),
                                      ctx.limits.connect, "tls_connect");
    if (!connected) {
      // A cancelled run is a normal end and is not recorded as an error; a connect time-out is.
      if (!connected.error().starts_with("Upload cancelled")) op.record_error(std::string_view(connected.error()));
      co_return std::unexpected(connected.error());
    }
    // The connect finished within its limit but failed: this is the connector's own error, one
    // layer below the guard's.
    if (!*connected) {
      op.record_error(std::string_view(connected->error().message));
      co_return std::unexpected(connected->error().message);
    }
    shared::RpcTlsStream stream = std::move(**connected);
    // Drops the connection at the TCP level without a TLS goodbye. Errors are ignored, as the peer
    // may have closed it already.
    auto close_stream = [&stream] {
      boost::system::error_code ec;
      stream.lowest_layer().shutdown(asio::socket_base::shutdown_both, ec);
      stream.lowest_layer().close(ec);
    };
    auto fail = [&](std::string text, bool record_it) -> std::expected<void, std::string> {
      if (record_it) op.record_error(std::string_view(text));
      close_stream();
      return std::unexpected(std::move(text));
    };
    op.extend_context(Json{{"stage", "sending"}});

    std::uint64_t bytes_sent = 0;
    std::uint32_t last_decile = 0;
    // Empty until the first report, so that a first value of 0 is sent too: 1 MiB of a 200 MiB
    // file rounds down to 0 percent.
    std::optional<std::uint32_t> last_percentage;
    auto emit_percentage = [&](std::uint32_t percentage) -> std::expected<void, std::string> {
      Json payload = Json::object();
      payload["experienceId"] = experience_id;
      payload["runId"] = run_id;
      payload["percentage"] = percentage;
      return app->emit(kUpdateUploadPercentage, dump_compact(payload));
    };

    // One guard for the whole copy, reset by every write that gets through: a guard per write
    // of a TLS record would cost more than the write.
    ProgressMark progress{steady_count()};
    // The next chunk is read on the disk pool while the current one is written.
    auto send_file = [&]() -> Task<std::expected<void, std::string>> {
      std::size_t current = 0;
      // The first chunk is read alone, as there is nothing to write yet; after that each turn
      // writes one chunk and reads the next.
      auto got = co_await read_off_runtime(*app, file.fd(), buffers[current]);
      for (;; current ^= 1) {
        // The guard looks only once per run check; this look also stops the copy between two
        // chunks.
        if (!upload_run_current(*app, experience_id, run_id)) co_return fail(ctx.cancel_text(), false);
        // A read error shows up here one turn late, after the chunk before it has been sent.
        if (!got) co_return fail(got.error().message(), true);
        const std::size_t n = *got;
        if (n == 0) co_return std::expected<void, std::string>{};
        // Both sides hand back their errors as values, so a failed write does not cancel the read
        // beside it: the await ends when both are done and neither buffer is in use.
        auto [ec, next] = co_await (write_all(stream, buffers[current].data(), n, progress) &&
                                    read_off_runtime(*app, file.fd(), buffers[current ^ 1]));
        // Stopped by the guard, whose outcome is the upload's.
        if (ec == asio::error::operation_aborted) co_return std::unexpected(io_text(ec));
        if (ec) co_return fail(io_text(ec), true);
        got = std::move(next);
        bytes_sent += n;
        op.extend_context(Json{{"bytes_sent", bytes_sent}});
        const std::uint32_t percentage = upload_percentage(bytes_sent, total_bytes);
        // Each ten percent is logged at most once, and those a chunk jumps over are left out: 1
        // MiB of 3 MiB is 33 percent, so 30 is logged while the event below carries 33.
        const std::uint32_t decile = percentage / 10;
        if (decile > last_decile) {
          op.extend_context(Json{{"percentage", decile * 10}});
          op.emit(Level::info, "progress", "File upload progressed", Json::object());
          last_decile = decile;
        }
        // Several chunks of a large file can fall on the same percentage; they share one event.
        if (last_percentage != percentage) {
          auto sent = emit_percentage(percentage);
          if (!sent) co_return fail(sent.error(), true);
          last_percentage = percentage;
        }
      }
    };
    // The limit counts from the last write that got through, so a slow copy that keeps moving is
    // not timed out however long it takes.
    auto sent = co_await bounded(ctx, send_file(), ctx.limits.write_stall, "sending", &progress);
    if (!sent) co_return fail(sent.error(), !sent.error().starts_with("Upload cancelled"));
    // A failure of send_file's own has already gone through fail; another call would record it
    // twice.
    if (!*sent) co_return std::unexpected(std::move(sent->error()));
    // An empty file sends no chunk, so this is the only percentage it reports.
    if (auto sent = emit_percentage(100); !sent) co_return fail(sent.error(), true);

    op.extend_context(Json{{"stage", "peer_completion"}});
    // No progress mark is passed, so here and for the acknowledgement the limit counts from the
    // start of the step.
    auto closed = co_await bounded(ctx, send_close_notify(stream), ctx.limits.write_stall, "peer_completion");
    if (!closed) co_return fail(closed.error(), !closed.error().starts_with("Upload cancelled"));
    if (*closed) co_return fail(io_text(*closed), true);

    char ack = 0;
    auto read = co_await bounded(ctx, read_some(stream, &ack, 1), ctx.limits.acknowledgement, "acknowledgement");
    if (!read) co_return fail(read.error(), !read.error().starts_with("Upload cancelled"));
    // The device's own close-notify, or its end of the connection, also completes the copy.
    const auto& ec = read->first;
    // eof is a proper TLS close, stream_truncated a connection that ended without one. The value
    // of the byte itself is not looked at.
    if (ec && ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) co_return fail(io_text(ec), true);
    op.extend_context(Json{{"stage", "finished"}, {"response_bytes", ec ? 0 : read->second}});
    close_stream();
    co_return std::expected<void, std::string>{};
  };
  co_return co_await diagnostics::run_operation("file.upload", std::move(fields), body);
}

void install_media_transfer(app::Application& app) {
  auto& c = app.commands();
  c.install_async("get_hash", app::async_command<std::string>(get_hash));
  // The argument orders differ: this command takes experience, run, path, device, while
  // upload_file takes path, device, experience, run. All are strings, so the compiler does not
  // notice a swap.
  c.install_async("is_file_present",
                  app::async_command<std::string, std::string, std::string, std::string>(is_file_present));
  c.install_async("upload_file", app::async_command<std::string, std::string, std::string, std::string>(upload_file));
}

}  // namespace corvane::device_management
