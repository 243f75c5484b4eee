#include "media/preview_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "diagnostics/log.hpp"
#include "foundation/json.hpp"
#include "media/preview_http.hpp"

namespace corvane::media {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using diagnostics::Level;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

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
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::error_code(err, std::generic_category()));
    }
    return std::make_unique<SystemFile>(fd, info_of(st));
  }
};

void warn_file_failure(const std::string& error) {
  if (!diagnostics::enabled(Level::warn, kPreviewLogTarget)) return;
  Json f = Json::object();
  f["error"] = error;
  diagnostics::log_event(Level::warn, kPreviewLogTarget, "preview_media.serve_preview_file",
                         "Media preview file response failed", f);
}

bool hidden_error(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::permission_denied ||
         ec == std::errc::not_a_directory || ec == std::errc::operation_not_permitted;
}

template <class Body>
void add_common_headers(http::response<Body>& res, bool preflight) {
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
  res.set("X-Content-Type-Options", "nosniff");
  if (preflight) {
    res.set(http::field::access_control_allow_methods, "*");
    res.set(http::field::access_control_allow_headers, "*");
  } else {
    res.set(http::field::access_control_expose_headers, "*");
  }
}

using SimpleResponse = http::response<http::string_body>;

SimpleResponse simple(http::status status, unsigned version, bool keep_alive, std::string body = {},
                      bool preflight = false) {
  SimpleResponse res{status, version};
  add_common_headers(res, preflight);
  res.body() = std::move(body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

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

struct PreviewServerCore : std::enable_shared_from_this<PreviewServerCore> {
  PreviewServerCore(Runtime& rt, tcp::acceptor a, std::shared_ptr<PreviewFileTable> t,
                    std::shared_ptr<PreviewFileLayer> f, std::weak_ptr<PreviewServerState> s)
      : runtime(rt), acceptor(std::move(a)), table(std::move(t)), files(std::move(f)), state(std::move(s)) {}

  Runtime& runtime;
  tcp::acceptor acceptor;
  std::shared_ptr<PreviewFileTable> table;
  std::shared_ptr<PreviewFileLayer> files;
  std::weak_ptr<PreviewServerState> state;
  std::atomic<bool> stopping{false};

  Task<void> serve() {
    auto self = shared_from_this();
    boost::system::error_code failure;
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(runtime.executor(), kUseTuple);
      if (!ec) {
        asio::co_spawn(runtime.executor(), session(std::move(socket)), asio::detached);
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

  Task<void> session(tcp::socket socket) {
    auto self = shared_from_this();
    // The head and the first chunk go out as two writes; without this each small answer
    // waits for the peer's delayed acknowledgement.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeadBytes));
      parser.body_limit(kMaxRequestBodyBytes);
      stream.expires_after(kIdleTimeout);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
      if (ec) {
        if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
            ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
          auto bad = simple(http::status::bad_request, 11, false);
          stream.expires_after(kIdleTimeout);
          (void)co_await http::async_write(stream, bad, kUseTuple);
        }
        break;
      }
      const auto& req = parser.get();
      const bool keep = co_await answer(stream, req);
      if (!keep) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Writes the answer; false when the connection is to close.
  Task<bool> answer(beast::tcp_stream& stream, const http::request<http::string_body>& req) {
    const unsigned version = req.version();
    const bool keep = req.keep_alive();
    const PreviewRoute route = route_preview_request(std::string(req.method_string()), std::string(req.target()));
    std::optional<SimpleResponse> out;
    switch (route.kind) {
      case PreviewRoute::Kind::preflight: out = simple(http::status::ok, version, keep, {}, true); break;
      case PreviewRoute::Kind::not_found: out = simple(http::status::not_found, version, keep); break;
      case PreviewRoute::Kind::bad_segment: out = simple(http::status::bad_request, version, keep); break;
      case PreviewRoute::Kind::method_not_allowed:
        out = simple(http::status::method_not_allowed, version, keep);
        out->set(http::field::allow, "GET,HEAD");
        break;
      case PreviewRoute::Kind::serve: break;
    }
    if (out) co_return co_await write_simple(stream, std::move(*out), keep);
    co_return co_await serve_file(stream, req, route);
  }

  static Task<bool> write_simple(beast::tcp_stream& stream, SimpleResponse res, bool keep) {
    stream.expires_after(kIdleTimeout);
    auto [ec, n] = co_await http::async_write(stream, res, kUseTuple);
    co_return !ec && keep;
  }

  Task<bool> serve_file(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                        const PreviewRoute& route) {
    const unsigned version = req.version();
    const bool keep = req.keep_alive();
    auto path = table->find(route.token);
    if (!path) co_return co_await write_simple(stream, simple(http::status::not_found, version, keep), keep);
    auto layer = files;
    const std::string stored = *path;
    auto check = [layer, stored] { return layer->stat(stored); };
    auto meta = co_await spawn_blocking_on(runtime.blocking_pool(), std::move(check));
    if (!meta || !meta->regular)
      co_return co_await write_simple(stream, simple(http::status::not_found, version, keep), keep);
    auto opened = files->open(stored);
    if (!opened) {
      if (hidden_error(opened.error()))
        co_return co_await write_simple(stream, simple(http::status::not_found, version, keep), keep);
      warn_file_failure(opened.error().message());
      co_return co_await write_simple(stream, simple(http::status::internal_server_error, version, keep), keep);
    }
    std::unique_ptr<PreviewFile> file = std::move(*opened);
    const PreviewFileInfo info = file->info();
    if (!info.regular)
      co_return co_await write_simple(stream, simple(http::status::not_found, version, keep), keep);

    auto header_value = [&](http::field f) -> std::optional<std::string_view> {
      auto it = req.find(f);
      if (it == req.end()) return std::nullopt;
      return std::string_view(it->value().data(), it->value().size());
    };
    if (auto since = header_value(http::field::if_unmodified_since)) {
      if (auto date = parse_http_date(*since); date && (!info.modified || *date < *info.modified))
        co_return co_await write_simple(stream, simple(http::status::precondition_failed, version, keep), keep);
    }
    if (auto since = header_value(http::field::if_modified_since)) {
      if (auto date = parse_http_date(*since); date && info.modified && *date >= *info.modified)
        co_return co_await write_simple(stream, simple(http::status::not_modified, version, keep), keep);
    }
    const RangeAnswer range = evaluate_range(header_value(http::field::range), info.size);
    if (range.kind == RangeAnswer::Kind::multiple || range.kind == RangeAnswer::Kind::unsatisfiable) {
      auto res = simple(http::status::range_not_satisfiable, version, keep,
                        range.kind == RangeAnswer::Kind::multiple ? "Cannot serve multipart range requests" : "");
      res.set(http::field::content_range, "bytes */" + std::to_string(info.size));
      if (route.head) res.body().clear();
      co_return co_await write_simple(stream, std::move(res), keep);
    }

    std::uint64_t first = 0;
    std::uint64_t length = info.size;
    http::response<http::empty_body> res{range.kind == RangeAnswer::Kind::single ? http::status::partial_content
                                                                                  : http::status::ok,
                                         version};
    add_common_headers(res, false);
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

    // The first chunk is read before the head goes out, so a file that cannot be read still
    // gets a proper 500.
    std::vector<char> chunk(kPreviewChunkBytes);
    std::size_t have = 0;
    if (!route.head && length > 0) {
      auto got = file->read_at(first, std::span<char>(chunk.data(), std::min<std::uint64_t>(chunk.size(), length)));
      if (!got) {
        if (hidden_error(got.error()))
          co_return co_await write_simple(stream, simple(http::status::not_found, version, keep), keep);
        warn_file_failure(got.error().message());
        co_return co_await write_simple(stream, simple(http::status::internal_server_error, version, keep), keep);
      }
      have = *got;
    }
    http::response_serializer<http::empty_body> serializer(res);
    stream.expires_after(kIdleTimeout);
    auto [hec, hn] = co_await http::async_write_header(stream, serializer, kUseTuple);
    if (hec) co_return false;
    if (route.head) co_return keep;
    std::uint64_t sent = 0;
    while (sent < length) {
      if (have == 0) {
        // The file shrank underneath: the promised length cannot be kept.
        warn_file_failure("file ended before the announced length");
        co_return false;
      }
      stream.expires_after(kIdleTimeout);
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(chunk.data(), have), kUseTuple);
      if (wec) co_return false;
      sent += have;
      have = 0;
      if (sent >= length) break;
      auto got = file->read_at(first + sent,
                               std::span<char>(chunk.data(), std::min<std::uint64_t>(chunk.size(), length - sent)));
      if (!got) {
        warn_file_failure(got.error().message());
        co_return false;
      }
      have = *got;
    }
    co_return keep;
  }
};

PreviewServerState::PreviewServerState(std::shared_ptr<PreviewFileLayer> files) : files_(std::move(files)) {}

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
  auto core = std::make_shared<PreviewServerCore>(runtime, std::move(acceptor), table, files_, weak_from_this());
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      boost::system::error_code ignored;
      core->acceptor.close(ignored);
      return std::pair{running_->address, running_->files};
    }
    running_ = RunningPreviewServer{address, table, core};
  }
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

void PreviewServerState::forget(const std::shared_ptr<PreviewServerCore>& core) {
  std::lock_guard lock(mutex_);
  if (running_ && running_->core == core) running_.reset();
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
