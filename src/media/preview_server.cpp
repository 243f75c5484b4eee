#include "media/preview_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <list>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "diagnostics/log.hpp"
#include "foundation/async.hpp"
#include "foundation/json.hpp"
#include "media/preview_http.hpp"

namespace corvane::media {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using diagnostics::Level;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// How long a connection that the server closes keeps reading what the client still sends, so
// the client reads the last answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);

class SystemFile final : public PreviewFile {
 public:
  SystemFile(int fd, PreviewFileInfo info) : fd_(fd), info_(info) {}
  ~SystemFile() override { ::close(fd_); }
  PreviewFileInfo info() const override { return info_; }
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<char> out) override {
    for (;;) {
      const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
  }

 private:
  int fd_;
  PreviewFileInfo info_;
};

PreviewFileInfo info_of(const struct stat& st) {
  PreviewFileInfo info;
  info.regular = S_ISREG(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  return info;
}

class SystemFileLayer final : public PreviewFileLayer {
 public:
  std::expected<PreviewFileInfo, std::error_code> stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return info_of(st);
  }
  std::expected<std::unique_ptr<PreviewFile>, std::error_code> open(const std::string& path) override {
    // The path may have become a FIFO or a device since it was checked: a plain open would wait
    // for a writer or the device. What was opened is judged by its descriptor, not by the path.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::error_code(err, std::generic_category()));
    }
    if (S_ISREG(st.st_mode)) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    PreviewFileInfo info = info_of(st);
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::array<char, PATH_MAX> buf{};
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n > 0 && static_cast<std::size_t>(n) < buf.size()) info.target.assign(buf.data(), static_cast<std::size_t>(n));
    return std::make_unique<SystemFile>(fd, std::move(info));
  }
};

void warn_file_failure(const std::string& error) {
  diagnostics::log_lazy(Level::warn, kPreviewLogTarget, "preview_media.serve_preview_file",
                        "Media preview file response failed", [&] {
                          Json f = Json::object();
                          f["error"] = error;
                          return f;
                        });
}

// Errors that mean "there is no regular file to serve here": 404, not a logged 500.
bool hidden_error(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::permission_denied ||
         ec == std::errc::not_a_directory || ec == std::errc::operation_not_permitted ||
         ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::no_such_device_or_address ||
         ec == std::errc::no_such_device;
}

// The request's Origin when it is one of the app's own pages: only those get a grant.
using CorsGrant = std::optional<std::string>;

template <class Body>
void add_common_headers(http::response<Body>& res) {
  res.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
  res.set("X-Content-Type-Options", "nosniff");
}

template <class Body>
void add_cors_grant(http::response<Body>& res, bool preflight, const CorsGrant& grant) {
  if (!grant) return;
  res.set(http::field::access_control_allow_origin, *grant);
  if (preflight) {
    res.set(http::field::access_control_allow_methods, "*");
    res.set(http::field::access_control_allow_headers, "*");
  } else {
    res.set(http::field::access_control_expose_headers, "*");
  }
}

using SimpleResponse = http::response<http::string_body>;
using Request = http::request<http::string_body>;

SimpleResponse simple(http::status status, unsigned version, bool keep_alive, std::string body = {}) {
  SimpleResponse res{status, version};
  add_common_headers(res);
  res.body() = std::move(body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// What the blocking pool found at a stored path.
struct OpenedFile {
  enum class Kind { missing, failed, ready };
  Kind kind = Kind::missing;
  std::error_code error;  // failed
  std::shared_ptr<PreviewFile> file;
  PreviewFileInfo info;
};

OpenedFile open_regular(PreviewFileLayer& layer, const std::string& path) {
  OpenedFile out;
  auto meta = layer.stat(path);
  if (!meta || !meta->regular) return out;
  auto opened = layer.open(path);
  if (!opened) {
    if (!hidden_error(opened.error())) {
      out.kind = OpenedFile::Kind::failed;
      out.error = opened.error();
    }
    return out;
  }
  out.file = std::move(*opened);
  out.info = out.file->info();
  // Swapped for something else between the check and the open, given a second name, or reached
  // through a folder on the way that has turned into a link: the stored path is the file's own,
  // links resolved, so anything else is not the file that was asked for.
  if (!out.info.regular || out.info.links != 1 || (!out.info.target.empty() && out.info.target != path)) {
    out.file.reset();
    return out;
  }
  out.kind = OpenedFile::Kind::ready;
  return out;
}

}  // namespace

namespace {
// 0 while no server runs.
std::atomic<std::uint16_t> g_running_port{0};
}  // namespace

std::shared_ptr<PreviewFileLayer> system_preview_file_layer() { return std::make_shared<SystemFileLayer>(); }

void PreviewFileTable::insert(std::string token, std::string path) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(token), std::move(path));
}

std::optional<std::string> PreviewFileTable::find(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

namespace {

class PreviewSession;

// The server's open connections, and among them the ones waiting for a request, oldest first.
class PreviewConnections {
 public:
  explicit PreviewConnections(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

  // Counts in a new connection (waiting for its first request). Beyond the bound it names the
  // connection to close in exchange, or refuses the new one when every other is busy answering.
  struct Admission {
    bool admitted = false;
    std::shared_ptr<PreviewSession> to_close;
  };
  Admission admit(PreviewSession& session);
  // The session waits for a request (and may be closed to make room) or is answering one.
  void set_waiting(PreviewSession& session, bool waiting);
  void leave(PreviewSession& session);
  std::size_t open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  friend class PreviewSession;
  std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::list<PreviewSession*> waiting_;
};

// One connection. Its socket, its timer and every step of the conversation run on the
// connection's own strand, so a timeout, a read's completion and the close never overlap.
class PreviewSession : public std::enable_shared_from_this<PreviewSession> {
 public:
  PreviewSession(tcp::socket socket, std::shared_ptr<PreviewServerCore> core);
  ~PreviewSession();

  // The conversation; it holds the session until it ends.
  static Task<void> run(std::shared_ptr<PreviewSession> self);
  // On the strand: a wait for a request ends now; an answer under way is finished first.
  void close_soon() {
    close_requested_ = true;
    if (reading_) stream_.cancel();
  }
  Executor executor() { return stream_.get_executor(); }

 private:
  friend class PreviewConnections;
  Task<void> converse();
  Task<bool> answer(const Request& req);
  Task<bool> write_simple(SimpleResponse res, bool keep);
  Task<bool> serve_file(const Request& req, const PreviewRoute& route);
  Task<void> linger();
  void set_reading(bool reading);

  std::shared_ptr<PreviewServerCore> core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  // Strand only. What the request being answered is granted.
  CorsGrant grant_;
  bool preflight_ = false;
  bool reading_ = false;
  bool close_requested_ = false;
  // PreviewConnections' mutex only.
  bool admitted_ = false;
  bool listed_ = false;
  std::list<PreviewSession*>::iterator place_;
};

PreviewConnections::Admission PreviewConnections::admit(PreviewSession& session) {
  Admission out;
  std::lock_guard lock(mutex_);
  if (open_ >= limit_) {
    if (waiting_.empty()) return out;
    PreviewSession* oldest = waiting_.front();
    waiting_.pop_front();
    oldest->listed_ = false;
    // Null when it is being destroyed right now: it is leaving anyway.
    out.to_close = oldest->weak_from_this().lock();
  }
  ++open_;
  session.place_ = waiting_.insert(waiting_.end(), &session);
  session.listed_ = true;
  session.admitted_ = true;
  out.admitted = true;
  return out;
}

void PreviewConnections::set_waiting(PreviewSession& session, bool waiting) {
  std::lock_guard lock(mutex_);
  if (session.listed_) {
    waiting_.erase(session.place_);
    session.listed_ = false;
  }
  if (waiting) {
    session.place_ = waiting_.insert(waiting_.end(), &session);
    session.listed_ = true;
  }
}

void PreviewConnections::leave(PreviewSession& session) {
  std::lock_guard lock(mutex_);
  if (!session.admitted_) return;
  if (session.listed_) {
    waiting_.erase(session.place_);
    session.listed_ = false;
  }
  --open_;
}

}  // namespace

struct PreviewServerCore : std::enable_shared_from_this<PreviewServerCore> {
  PreviewServerCore(Runtime& rt, tcp::acceptor a, std::uint16_t p, std::shared_ptr<PreviewFileTable> t,
                    std::shared_ptr<PreviewFileLayer> f, std::weak_ptr<PreviewServerState> s,
                    PreviewServerOptions o)
      : runtime(rt),
        acceptor(std::move(a)),
        port(p),
        table(std::move(t)),
        files(std::move(f)),
        state(std::move(s)),
        options(o),
        connections(o.max_connections) {}

  Runtime& runtime;
  tcp::acceptor acceptor;
  const std::uint16_t port;
  std::shared_ptr<PreviewFileTable> table;
  std::shared_ptr<PreviewFileLayer> files;
  std::weak_ptr<PreviewServerState> state;
  const PreviewServerOptions options;
  PreviewConnections connections;
  std::atomic<bool> stopping{false};

  Task<void> serve() {
    auto self = shared_from_this();
    boost::system::error_code failure;
    for (;;) {
      // Each connection gets a strand of its own.
      Executor strand = make_context_executor(asio::make_strand(runtime.io_context().get_executor()), nullptr);
      auto [ec, socket] = co_await acceptor.async_accept(strand, kUseTuple);
      if (!ec) {
        admit(std::move(socket));
        continue;
      }
      // Out of descriptors or a connection gone before it was taken: the listener itself is fine.
      if (!stopping.load() && (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
                               ec == asio::error::no_buffer_space || ec == asio::error::no_memory)) {
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
        (void)co_await pause.async_wait(kUseTuple);
        continue;
      }
      failure = ec;
      break;
    }
    if (!stopping.load() && diagnostics::enabled(Level::error, kPreviewLogTarget)) {
      Json f = Json::object();
      f["error"] = failure.message();
      diagnostics::log_event(Level::error, kPreviewLogTarget, "preview_media.get_or_start_server",
                             "Media preview server stopped", f);
    }
    if (auto s = state.lock()) s->forget(self);
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }

  void admit(tcp::socket socket) {
    auto session = std::make_shared<PreviewSession>(std::move(socket), shared_from_this());
    auto admission = connections.admit(*session);
    // Refused: every open connection is busy answering. The socket closes with the session.
    if (!admission.admitted) return;
    if (auto old = std::move(admission.to_close)) {
      auto ex = old->executor();
      asio::post(ex, [old = std::move(old)] { old->close_soon(); });
    }
    auto ex = session->executor();
    asio::co_spawn(ex, PreviewSession::run(std::move(session)), asio::detached);
  }
};

namespace {

PreviewSession::PreviewSession(tcp::socket socket, std::shared_ptr<PreviewServerCore> core)
    : core_(std::move(core)), stream_(std::move(socket)) {}

// Counted out however the conversation ended, also when the runtime dropped it unstarted.
PreviewSession::~PreviewSession() { core_->connections.leave(*this); }

void PreviewSession::set_reading(bool reading) {
  reading_ = reading;
  core_->connections.set_waiting(*this, reading);
}

Task<void> PreviewSession::run(std::shared_ptr<PreviewSession> self) {
  co_await self->converse();
}

Task<void> PreviewSession::converse() {
  const auto idle = core_->options.idle_timeout;
  // The head and the first chunk go out as two writes; without this each small answer
  // waits for the peer's delayed acknowledgement.
  boost::system::error_code nodelay_ec;
  stream_.socket().set_option(tcp::no_delay(true), nodelay_ec);
  bool server_closes = false;
  for (;;) {
    // Closed to make room after its last answer.
    if (close_requested_) {
      server_closes = true;
      break;
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeadBytes));
    parser.body_limit(kMaxRequestBodyBytes);
    set_reading(true);
    stream_.expires_after(idle);
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kUseTuple);
    if (!ec) {
      std::vector<std::string_view> codings;
      auto [from, to] = parser.get().equal_range(http::field::transfer_encoding);
      for (auto f = from; f != to; ++f) codings.emplace_back(f->value().data(), f->value().size());
      const auto verdict = transfer_coding_verdict(codings);
      if (verdict != TransferCodingVerdict::accept) {
        // The body's end cannot be told: whatever follows must not be taken as a request.
        set_reading(false);
        const auto status = verdict == TransferCodingVerdict::not_implemented ? http::status::not_implemented
                                                                             : http::status::bad_request;
        (void)co_await write_simple(simple(status, parser.get().version(), false), false);
        server_closes = true;
        break;
      }
      if (!parser.is_done()) {
        stream_.expires_after(idle);
        std::tie(ec, n) = co_await http::async_read(stream_, buffer_, parser, kUseTuple);
      }
    }
    set_reading(false);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
        (void)co_await write_simple(simple(http::status::bad_request, 11, false), false);
        server_closes = true;
      }
      break;
    }
    const bool keep = co_await answer(parser.get());
    if (!keep) {
      server_closes = true;
      break;
    }
  }
  if (server_closes) co_await linger();
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

// Sends our end of the stream and reads what the client still sends, until it closes, for a
// short while, so that nothing it sent in the meantime turns our last answer into a reset.
Task<void> PreviewSession::linger() {
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  set_reading(true);
  stream_.expires_after(std::min<std::chrono::steady_clock::duration>(core_->options.idle_timeout, kLingerTime));
  std::array<char, 4096> sink;
  for (;;) {
    auto [rec, n] = co_await stream_.async_read_some(asio::buffer(sink), kUseTuple);
    if (rec) break;
  }
  set_reading(false);
}

// Writes the answer; false when the connection is to close.
Task<bool> PreviewSession::answer(const Request& req) {
  const unsigned version = req.version();
  const bool keep = req.keep_alive();
  auto field = [&](http::field f) -> std::optional<std::string_view> {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  };
  grant_.reset();
  preflight_ = false;
  // Another name for this address (a rebinding page) or another server's request: not ours.
  switch (preview_host_verdict(field(http::field::host), core_->port)) {
    case HostVerdict::own: break;
    case HostVerdict::missing: co_return co_await write_simple(simple(http::status::bad_request, version, false), false);
    case HostVerdict::other:
      co_return co_await write_simple(simple(http::status::misdirected_request, version, false), false);
  }
  if (auto origin = field(http::field::origin)) {
    const auto& allowed = core_->options.allowed_origins;
    if (std::find(allowed.begin(), allowed.end(), *origin) != allowed.end()) grant_ = std::string(*origin);
  }
  const PreviewRoute route = route_preview_request(std::string(req.method_string()), std::string(req.target()));
  preflight_ = route.kind == PreviewRoute::Kind::preflight;
  std::optional<SimpleResponse> out;
  switch (route.kind) {
    case PreviewRoute::Kind::preflight: out = simple(http::status::ok, version, keep); break;
    case PreviewRoute::Kind::not_found: out = simple(http::status::not_found, version, keep); break;
    case PreviewRoute::Kind::bad_segment: out = simple(http::status::bad_request, version, keep); break;
    case PreviewRoute::Kind::method_not_allowed:
      out = simple(http::status::method_not_allowed, version, keep);
      out->set(http::field::allow, "GET,HEAD");
      break;
    case PreviewRoute::Kind::serve: break;
  }
  if (out) co_return co_await write_simple(std::move(*out), keep);
  co_return co_await serve_file(req, route);
}

Task<bool> PreviewSession::write_simple(SimpleResponse res, bool keep) {
  add_cors_grant(res, preflight_, grant_);
  stream_.expires_after(core_->options.idle_timeout);
  auto [ec, n] = co_await http::async_write(stream_, res, kUseTuple);
  co_return !ec && keep;
}

Task<bool> PreviewSession::serve_file(const Request& req, const PreviewRoute& route) {
  const unsigned version = req.version();
  const bool keep = req.keep_alive();
  auto path = core_->table->find(route.token);
  if (!path) co_return co_await write_simple(simple(http::status::not_found, version, keep), keep);
  auto layer = core_->files;
  const std::string stored = *path;
  auto check = [layer, stored] { return open_regular(*layer, stored); };
  OpenedFile opened = co_await spawn_blocking_on(core_->runtime.blocking_pool(), std::move(check));
  if (opened.kind == OpenedFile::Kind::missing)
    co_return co_await write_simple(simple(http::status::not_found, version, keep), keep);
  if (opened.kind == OpenedFile::Kind::failed) {
    warn_file_failure(opened.error.message());
    co_return co_await write_simple(simple(http::status::internal_server_error, version, keep), keep);
  }
  const std::shared_ptr<PreviewFile> file = opened.file;
  const PreviewFileInfo info = opened.info;

  auto header_value = [&](http::field f) -> std::optional<std::string_view> {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  };
  if (auto since = header_value(http::field::if_unmodified_since)) {
    if (auto date = parse_http_date(*since); date && (!info.modified || *date < *info.modified))
      co_return co_await write_simple(simple(http::status::precondition_failed, version, keep), keep);
  }
  if (auto since = header_value(http::field::if_modified_since)) {
    if (auto date = parse_http_date(*since); date && info.modified && *date >= *info.modified)
      co_return co_await write_simple(simple(http::status::not_modified, version, keep), keep);
  }
  const RangeAnswer range = evaluate_range(header_value(http::field::range), info.size);
  if (range.kind == RangeAnswer::Kind::multiple || range.kind == RangeAnswer::Kind::unsatisfiable) {
    auto res = simple(http::status::range_not_satisfiable, version, keep,
                      range.kind == RangeAnswer::Kind::multiple ? "Cannot serve multipart range requests" : "");
    res.set(http::field::content_range, "bytes */" + std::to_string(info.size));
    if (route.head) res.body().clear();
    co_return co_await write_simple(std::move(res), keep);
  }

  std::uint64_t first = 0;
  std::uint64_t length = info.size;
  http::response<http::empty_body> res{range.kind == RangeAnswer::Kind::single ? http::status::partial_content
                                                                                : http::status::ok,
                                       version};
  add_common_headers(res);
  add_cors_grant(res, false, grant_);
  res.set(http::field::content_type, preview_content_type(stored));
  res.set(http::field::accept_ranges, "bytes");
  if (info.modified) res.set(http::field::last_modified, format_http_date(*info.modified));
  if (range.kind == RangeAnswer::Kind::single) {
    first = range.range.first;
    length = range.range.last - range.range.first + 1;
    res.set(http::field::content_range, "bytes " + std::to_string(range.range.first) + "-" +
                                            std::to_string(range.range.last) + "/" + std::to_string(info.size));
  }
  res.set(http::field::content_length, std::to_string(length));
  res.keep_alive(keep);

  // Reads run on the blocking pool into a buffer that they share, so a read still running
  // when this task is dropped writes into memory that is still there.
  auto chunk = std::make_shared<std::vector<char>>(kPreviewChunkBytes);
  auto& pool = core_->runtime.blocking_pool();
  // The first chunk is read before the head goes out, so a file that cannot be read still
  // gets a proper 500.
  std::size_t have = 0;
  if (!route.head && length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk->size(), length));
    auto read = [file, chunk, first, want] { return file->read_at(first, std::span<char>(chunk->data(), want)); };
    auto got = co_await spawn_blocking_on(pool, std::move(read));
    if (!got) {
      if (hidden_error(got.error()))
        co_return co_await write_simple(simple(http::status::not_found, version, keep), keep);
      warn_file_failure(got.error().message());
      co_return co_await write_simple(simple(http::status::internal_server_error, version, keep), keep);
    }
    have = *got;
  }
  http::response_serializer<http::empty_body> serializer(res);
  stream_.expires_after(core_->options.idle_timeout);
  auto [hec, hn] = co_await http::async_write_header(stream_, serializer, kUseTuple);
  if (hec) co_return false;
  if (route.head) co_return keep;
  using ReadResult = std::expected<std::size_t, std::error_code>;
  auto spare = std::make_shared<std::vector<char>>(kPreviewChunkBytes);
  std::uint64_t sent = 0;
  while (sent < length) {
    if (have == 0) {
      // The file shrank underneath: the promised length cannot be kept.
      warn_file_failure("file ended before the announced length");
      co_return false;
    }
    // The next chunk is read on the pool while this one goes out.
    const std::uint64_t at = first + sent + have;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(spare->size(), length - sent - have));
    std::optional<OneShot<ReadResult>::Receiver> ahead;
    if (want > 0) {
      auto [tx, rx] = make_oneshot<ReadResult>();
      ahead.emplace(std::move(rx));
      asio::post(pool, [file, spare, at, want, tx = std::move(tx)]() mutable {
        try {
          tx.send(file->read_at(at, std::span<char>(spare->data(), want)));
        } catch (...) {
          // The dropped sender tells the reader.
        }
      });
    }
    stream_.expires_after(core_->options.idle_timeout);
    auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(chunk->data(), have), kUseTuple);
    if (wec) co_return false;
    sent += have;
    have = 0;
    if (!ahead) break;
    auto got = co_await ahead->recv();
    if (!got || !*got) {
      warn_file_failure(got ? got->error().message() : std::string("file read failed"));
      co_return false;
    }
    have = **got;
    std::swap(chunk, spare);
  }
  co_return keep;
}

}  // namespace

PreviewServerState::PreviewServerState(std::shared_ptr<PreviewFileLayer> files, PreviewServerOptions options)
    : files_(std::move(files)), options_(options) {}

std::expected<std::pair<tcp::endpoint, std::shared_ptr<PreviewFileTable>>, std::string>
PreviewServerState::get_or_start_server(Runtime& runtime) {
  {
    std::lock_guard lock(mutex_);
    if (running_) return std::pair{running_->address, running_->files};
  }
  boost::system::error_code ec;
  // The listener lives on a strand: the serving task and shutdown() both touch it.
  tcp::acceptor acceptor(asio::make_strand(runtime.executor()));
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("Could not start media preview server: " + ec.message());
  const tcp::endpoint address = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected("Could not read media preview server address: " + ec.message());
  auto table = std::make_shared<PreviewFileTable>();
  auto core = std::make_shared<PreviewServerCore>(runtime, std::move(acceptor), address.port(), table, files_,
                                                  weak_from_this(), options_);
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      boost::system::error_code ignored;
      core->acceptor.close(ignored);
      return std::pair{running_->address, running_->files};
    }
    running_ = RunningPreviewServer{address, table, core};
  }
  g_running_port.store(address.port());
  asio::co_spawn(core->acceptor.get_executor(), core->serve(), asio::detached);
  return std::pair{address, table};
}

std::optional<tcp::endpoint> PreviewServerState::running_address() const {
  std::lock_guard lock(mutex_);
  if (!running_) return std::nullopt;
  return running_->address;
}

void PreviewServerState::shutdown() {
  std::shared_ptr<PreviewServerCore> core;
  {
    std::lock_guard lock(mutex_);
    if (running_) core = running_->core;
  }
  if (!core) return;
  core->stopping.store(true);
  asio::post(core->acceptor.get_executor(), [core] {
    boost::system::error_code ignored;
    core->acceptor.cancel(ignored);
  });
}

std::optional<int> PreviewServerState::listener_handle() const {
  std::lock_guard lock(mutex_);
  if (!running_) return std::nullopt;
  return running_->core->acceptor.native_handle();
}

std::size_t PreviewServerState::open_connections() const {
  std::shared_ptr<PreviewServerCore> core;
  {
    std::lock_guard lock(mutex_);
    if (running_) core = running_->core;
  }
  return core ? core->connections.open() : 0;
}

void PreviewServerState::forget(const std::shared_ptr<PreviewServerCore>& core) {
  std::lock_guard lock(mutex_);
  if (running_ && running_->core == core) {
    running_.reset();
    std::uint16_t port = core->port;
    g_running_port.compare_exchange_strong(port, 0);
  }
}

std::optional<std::uint16_t> running_preview_port() {
  const std::uint16_t port = g_running_port.load();
  if (port == 0) return std::nullopt;
  return port;
}

std::expected<std::string, std::string> get_media_preview_url(PreviewServerState& state, Runtime& runtime,
                                                              std::string_view path) {
  auto stored = validate_preview_path(path);
  if (!stored) return std::unexpected(stored.error());
  auto server = state.get_or_start_server(runtime);
  if (!server) return std::unexpected(server.error());
  std::string token = preview_token(*stored);
  std::string url = "http://127.0.0.1:" + std::to_string(server->first.port()) + "/preview/" + token;
  server->second->insert(std::move(token), std::move(*stored));
  return url;
}

}  // namespace corvane::media
