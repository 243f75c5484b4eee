#include "shared/yamux.hpp"

#include "foundation/await_on.hpp"
#include "foundation/diagnostic_context.hpp"
#include "foundation/hand_off.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

namespace corvane::shared {

namespace yamux {

std::array<std::uint8_t, header_size> encode_header(const FrameHeader& h) {
  std::array<std::uint8_t, header_size> b{};
  b[0] = h.version;
  b[1] = static_cast<std::uint8_t>(h.type);
  b[2] = static_cast<std::uint8_t>(h.flags >> 8);
  b[3] = static_cast<std::uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = static_cast<std::uint8_t>(h.stream_id >> (24 - 8 * i));
    b[8 + i] = static_cast<std::uint8_t>(h.length >> (24 - 8 * i));
  }
  return b;
}

std::expected<FrameHeader, std::string> decode_header(std::span<const std::uint8_t, header_size> b) {
  if (b[0] != protocol_version) return std::unexpected("unsupported yamux version " + std::to_string(b[0]));
  if (b[1] > static_cast<std::uint8_t>(FrameType::go_away))
    return std::unexpected("unknown yamux frame type " + std::to_string(b[1]));
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
  };
  FrameHeader h;
  h.version = b[0];
  h.type = static_cast<FrameType>(b[1]);
  h.flags = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
  h.stream_id = be32(4);
  h.length = be32(8);
  return h;
}

}  // namespace yamux

using yamux::FrameHeader;
using yamux::FrameType;
using yamux::GoAwayCode;
using Kind = YamuxError::Kind;

namespace {

constexpr std::size_t read_block_size = 256 * 1024;
// Smaller bodies are copied rather than left in the read block: a few bytes would hold it.
constexpr std::size_t small_body = 1024;
// Answers we owe the peer (pings, window updates, resets) before we stop reading from it.
constexpr std::size_t max_control_backlog = 4096;
constexpr std::size_t max_batch_frames = 64;
constexpr std::size_t max_batch_bytes = 512 * 1024;
// Frames one write from an idle writer's caller may carry.

YamuxError err(Kind kind, std::string message, boost::system::error_code code = {}) {
  return YamuxError{kind, std::move(message), code};
}

YamuxError protocol(std::string message) { return err(Kind::protocol, "yamux protocol error: " + std::move(message)); }

}  // namespace

YamuxConfig device_link_config() { return YamuxConfig{}; }

namespace {

// A strand over a bare io_context executor fits an executor handle without a heap block, so
// posting to it and binding handlers to it allocate nothing; the byte stream's own executor
// (often a task's strand) only lends its io_context.
asio::any_io_executor session_strand(asio::any_io_executor ex) {
  if (const auto* st = ex.target<asio::strand<asio::any_io_executor>>()) ex = st->get_inner_executor();
  using Plain = asio::io_context::executor_type;
  using Tracked = decltype(asio::require(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
  if (const auto* io = ex.target<Plain>()) return asio::make_strand(*io);
  if (const auto* io = ex.target<Tracked>())
    return asio::make_strand(asio::require(*io, asio::execution::outstanding_work.untracked));
  // A runtime's executor: the strand keeps its hand-ons as the runtime's own executor does.
  if (const auto* io = ex.target<HandingExecutor<Plain>>()) return asio::make_strand(*io);
  if (const auto* io = ex.target<HandingExecutor<Tracked>>())
    return asio::make_strand(asio::require(*io, asio::execution::outstanding_work.untracked));
  return asio::make_strand(ex);
}

}  // namespace

// Bytes whose vector grows without zeroing: every byte is written before it is read.
template <class T>
struct DefaultInit : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInit<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using Chunk = std::vector<std::uint8_t, DefaultInit<std::uint8_t>>;

struct YamuxSession::StreamState {
  StreamState(asio::any_io_executor& strand, std::uint32_t id_, bool outbound_,
              std::uint32_t window)
      : id(id_), outbound(outbound_), window(window), recv_window(window) {
    (void)strand;
  }
  std::uint32_t id;
  bool outbound;
  bool local_fin = false;
  bool remote_fin = false;
  bool reset = false;
  std::uint32_t send_window = yamux::initial_stream_window;
  std::uint32_t window;       // what we grant the peer in all
  std::uint32_t recv_window;  // what the peer may still send
  std::uint32_t consumed = 0;
  bool grow_next = false;     // the next grant doubles the window
  // Bytes received and not read yet, in order: in a read block (block 0 or 1), or in `own`.
  struct Piece {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    int block = -1;
    Chunk own;
  };
  std::deque<Piece> pieces;
  // The buffer of a reader parked on this stream: bodies go straight into it.
  std::uint8_t* lent = nullptr;
  std::size_t lent_size = 0;
  std::size_t lent_filled = 0;
  std::size_t buffered = 0;
  std::size_t pending = 0;  // buffered bytes of a frame still arriving: readable once it is whole
  std::uint64_t last_seq = 0;
  std::shared_ptr<Waiters> cv = std::make_shared<Waiters>();   // readers: data, its end, the stream's end
  std::shared_ptr<Waiters> wcv = std::make_shared<Waiters>();  // writers: window, the stream's end
  void notify_all() {
    cv->notify();
    wcv->notify();
  }
};

// ---- handle ---------------------------------------------------------------

YamuxStream::YamuxStream(YamuxStream&& other) noexcept
    : session_(std::move(other.session_)), id_(std::exchange(other.id_, 0)) {}

YamuxStream& YamuxStream::operator=(YamuxStream&& other) noexcept {
  if (this != &other) {
    if (session_) {
      auto s = std::move(session_);
      asio::post(s->strand_, [s, id = id_] { s->release_stream(id, false); });
    }
    session_ = std::move(other.session_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

YamuxStream::~YamuxStream() {
  if (session_) {
    auto s = std::move(session_);
    asio::post(s->strand_, [s, id = id_] { s->release_stream(id, false); });
  }
}

asio::any_io_executor YamuxStream::get_executor() const {
  return session_ ? asio::any_io_executor(session_->strand_) : asio::any_io_executor{};
}

void YamuxStream::reset() {
  if (session_) {
    auto s = std::move(session_);
    asio::post(s->strand_, [s, id = id_] { s->release_stream(id, true); });
  }
}

namespace {
YamuxError no_session() { return err(Kind::stream_closed, "stream handle is empty"); }
}  // namespace

namespace {
template <class T>
asio::awaitable<std::expected<T, YamuxError>> failed(YamuxError e) {
  co_return std::unexpected(std::move(e));
}
}  // namespace

// The session's own coroutine checks where it runs: one coroutine frame less per read.
asio::awaitable<std::expected<std::size_t, YamuxError>> YamuxStream::read_some(asio::mutable_buffer buffer) {
  if (!session_) return failed<std::size_t>(no_session());
  return session_->read_impl(id_, buffer, session_);
}

asio::awaitable<std::expected<void, YamuxError>> YamuxStream::read_exact(asio::mutable_buffer buffer) {
  auto s = session_;
  if (!s) co_return std::unexpected(no_session());
  // A coroutine already on the session's strand does the work itself.
  const auto ex = co_await asio::this_coro::executor;
  if (s->runs_here(ex)) co_return co_await s->read_exact_impl(id_, buffer);
  co_return co_await s->on_strand(s->read_exact_impl(id_, buffer));
}

asio::awaitable<std::expected<std::size_t, YamuxError>> YamuxStream::write_some(asio::const_buffer buffer) {
  auto s = session_;
  if (!s) co_return std::unexpected(no_session());
  // A coroutine already on the session's strand does the work itself.
  const auto ex = co_await asio::this_coro::executor;
  if (s->runs_here(ex)) co_return co_await s->write_impl<false>(id_, buffer);
  co_return co_await s->on_strand(s->write_impl<false>(id_, buffer));
}

asio::awaitable<std::expected<void, YamuxError>> YamuxStream::write_all(asio::const_buffer buffer) {
  if (!session_) return failed<void>(no_session());
  return session_->write_impl<true>(id_, buffer, session_);
}

asio::awaitable<std::expected<void, YamuxError>> YamuxStream::flush() {
  auto s = session_;
  if (!s) co_return std::unexpected(no_session());
  // A coroutine already on the session's strand does the work itself.
  const auto ex = co_await asio::this_coro::executor;
  if (s->runs_here(ex)) co_return co_await s->flush_impl(id_);
  co_return co_await s->on_strand(s->flush_impl(id_));
}

asio::awaitable<std::expected<void, YamuxError>> YamuxStream::close() {
  auto s = session_;
  if (!s) co_return std::unexpected(no_session());
  // A coroutine already on the session's strand does the work itself.
  const auto ex = co_await asio::this_coro::executor;
  if (s->runs_here(ex)) co_return co_await s->close_stream_impl(id_);
  co_return co_await s->on_strand(s->close_stream_impl(id_));
}

// ---- session --------------------------------------------------------------

std::shared_ptr<YamuxSession> YamuxSession::create(std::unique_ptr<ByteStream> stream, YamuxConfig config) {
  return std::make_shared<YamuxSession>(Private{}, std::move(stream), config);
}

YamuxSession::YamuxSession(Private, std::unique_ptr<ByteStream> stream, YamuxConfig config)
    : strand_(session_strand(stream->get_executor())),
      stream_(std::move(stream)),
      config_(config),
      next_id_(config.role == YamuxRole::client ? 1 : 2),
      linger_(strand_),
      close_timer_(strand_) {
  boost::system::error_code unmapped;
  rblocks_[0] = map_read_block(unmapped);
  if (!rblocks_[0]) {
    // A session that cannot read has ended before it began; its operations say why.
    ended_ = true;
    result_ = err(Kind::io, "no memory for the session's read block: " + unmapped.message(), unmapped);
    stream_->close();
  }
  // The peer assumes the protocol's initial window; we may only grant more.
  config_.stream_receive_window = std::max(config_.stream_receive_window, yamux::initial_stream_window);
  config_.split_send_size = std::clamp<std::size_t>(config_.split_send_size, 1, 1u << 24);
  config_.max_streams = std::max<std::size_t>(config_.max_streams, 1);
  // Every stream's window fits in the connection window at once.
  const std::uint64_t first_grants = std::uint64_t{config_.max_streams} * config_.stream_receive_window;
  growth_budget_ = config_.connection_receive_window > first_grants ? config_.connection_receive_window - first_grants : 0;
  // One busy stream may grow far enough that a fast peer rarely waits for a grant.
  constexpr std::uint64_t stream_window_cap = 16 * 1024 * 1024;
  max_stream_window_ = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
      std::max(config_.connection_receive_window / config_.max_streams,
               std::min(stream_window_cap, config_.stream_receive_window + growth_budget_)),
      config_.stream_receive_window, std::numeric_limits<std::uint32_t>::max() / 2));
}

YamuxSession::~YamuxSession() {
  if (stream_) stream_->close();
}

bool YamuxSession::ended() const { return ended_; }

bool YamuxSession::runs_here(const asio::any_io_executor& ex) const {
  if (ex == strand_) return true;
  // A task's own strand over a context executor over this strand runs inside this strand too.
  asio::any_io_executor inner = ex;
  if (const auto* st = inner.target<asio::strand<asio::any_io_executor>>()) inner = st->get_inner_executor();
  if (const auto* w = inner.target<ContextExecutor<asio::any_io_executor>>()) inner = w->inner();
  return inner == strand_;
}

namespace {
std::atomic<std::uint64_t> hops_started{0};
}  // namespace

std::uint64_t YamuxSession::strand_hops() noexcept { return hops_started.load(std::memory_order_relaxed); }

template <class T>
asio::awaitable<T> YamuxSession::on_strand(asio::awaitable<T> op) {
  const auto ex = co_await asio::this_coro::executor;
  if (runs_here(ex)) co_return co_await std::move(op);
  // Every state change happens on the session's strand, whichever executor awaits.
  hops_started.fetch_add(1, std::memory_order_relaxed);
  co_return co_await await_on(strand_, std::move(op));
}

namespace {

// Parks the coroutine in `cv` until notified (true) or until its cancellation slot fires
// (false). Both happen on the session's strand, where every awaiting coroutine runs.
template <class W>
struct ParkOn {
  std::shared_ptr<W>* cv;
  template <class Handler>
  void operator()(Handler handler) const {
    auto waiters = *cv;
    const std::uint64_t id = ++waiters->next_id;
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Only the handler is kept, so the parked entry fits without a heap block of its own.
    auto resume = [h = std::move(handler)](bool woken, const asio::any_io_executor* here) mutable {
      const auto ex = asio::get_associated_executor(h);
      if (here && ex == *here) {
        std::move(h)(woken);
        return;
      }
      asio::post(ex, [h = std::move(h), woken]() mutable { std::move(h)(woken); });
    };
    if (slot.is_connected()) {
      slot.assign([waiters, id](asio::cancellation_type) {
        auto& p = waiters->parked;
        for (auto it = p.begin(); it != p.end(); ++it) {
          if (it->id == id) {
            auto e = std::move(*it);
            p.erase(it);
            e.resume(false, nullptr);
            return;
          }
        }
      });
    }
    waiters->parked.push_back({id, std::move(resume)});
  }
};

// The bare park: false when cancelled while parked, true when woken. Awaited as an operation,
// not a coroutine: no frame of its own. Callers keep co_await out of if-conditions: GCC 12
// resumes such coroutines with a wrong frame address.
template <class W>
auto park(std::shared_ptr<W>& cv) {
  return asio::async_initiate<decltype(asio::deferred), void(bool)>(ParkOn<W>{&cv}, asio::deferred);
}

}  // namespace

asio::awaitable<bool> YamuxSession::wait(std::shared_ptr<Waiters> cv) {
  const bool woken = co_await park(cv);
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return woken && cs.cancelled() == asio::cancellation_type::none;
}

YamuxSession::StreamState* YamuxSession::find(std::uint32_t id) {
  // A message's frames and reads look up the same stream again and again.
  if (found_ && found_->id == id) return found_;
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  found_ = it->second.get();
  return found_;
}

YamuxSession::StreamState& YamuxSession::add_stream(std::uint32_t id, bool outbound) {
  auto st = std::make_unique<StreamState>(strand_, id, outbound, config_.stream_receive_window);
  auto& ref = *st;
  streams_.emplace(id, std::move(st));
  return ref;
}

void YamuxSession::erase_stream(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  grown_total_ -= it->second->window - config_.stream_receive_window;
  if (found_ == it->second.get()) found_ = nullptr;
  streams_.erase(it);
}

void YamuxSession::notify_all_streams() {
  for (auto& [id, st] : streams_) st->notify_all();
}

YamuxError YamuxSession::session_error() const {
  if (result_) return *result_;
  return err(Kind::closed, "connection is closed");
}

void YamuxSession::push_frame(OutFrame&& f, StreamState* owner) {
  f.seq = next_seq_++;
  if (owner) owner->last_seq = f.seq;
  if (send_closed_) {
    // Nothing may follow the go-away once our direction is shut; counted as written.
    written_seq_ = f.seq;
    out_drained_->notify();
    return;
  }
  if (f.control)
    ++out_control_frames_;
  else
    out_data_bytes_ += f.body.size();
  outq_.push_back(std::move(f));
  out_ready_->notify();
}

void YamuxSession::enqueue(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                           StreamState* owner) {
  OutFrame f;
  f.header = yamux::encode_header(FrameHeader{yamux::protocol_version, type, flags, id, length});
  f.control = type != FrameType::data;
  push_frame(std::move(f), owner);
}

void YamuxSession::enqueue_data(std::uint32_t id, std::vector<std::uint8_t>&& body, StreamState* owner) {
  OutFrame f;
  f.header = yamux::encode_header(
      FrameHeader{yamux::protocol_version, FrameType::data, 0, id, static_cast<std::uint32_t>(body.size())});
  f.control = false;
  f.body = std::move(body);
  push_frame(std::move(f), owner);
}

void YamuxSession::end_session(std::optional<YamuxError> error, std::optional<GoAwayCode> go_away) {
  if (ended_) return;
  ended_ = true;
  result_ = std::move(error);
  close_timer_.cancel();
  for (auto& f : outq_) {
    if (f.control)
      --out_control_frames_;
    else
      out_data_bytes_ -= f.body.size();
  }
  outq_.clear();
  if (go_away && running_ && !closing_) {
    enqueue(FrameType::go_away, 0, 0, static_cast<std::uint32_t>(*go_away), nullptr);
    go_away_last_ = true;
  }
  for (auto id : backlog_) {
    if (auto* st = find(id)) drop_buffered(*st);
    erase_stream(id);
  }
  backlog_.clear();
  if (!config_.read_after_close) {
    for (auto& [id, st] : streams_) drop_buffered(*st);
  }
  notify_all_streams();
  accept_cv_->notify();
  ended_cv_->notify();
  out_drained_->notify();
  out_ready_->notify();
  if (outq_.empty()) {
    stream_->close();
  } else {
    // Give the go-away a moment to leave; a peer that does not read cannot hold us.
    linger_.expires_after(std::chrono::seconds(1));
    linger_.async_wait([self = shared_from_this()](boost::system::error_code) { self->stream_->close(); });
  }
}

void YamuxSession::abort() {
  asio::post(strand_, [self = shared_from_this()] {
    self->end_session(err(Kind::aborted, "session aborted"), std::nullopt);
  });
}

asio::awaitable<std::expected<YamuxStream, YamuxError>> YamuxSession::open_stream() {
  auto self = shared_from_this();
  co_return co_await on_strand(open_stream_impl());
}

asio::awaitable<std::expected<YamuxStream, YamuxError>> YamuxSession::open_stream_impl() {
  if (ended_) co_return std::unexpected(session_error());
  if (closing_) co_return std::unexpected(err(Kind::closed, "session is closing"));
  if (remote_go_away_) co_return std::unexpected(err(Kind::closed, std::string(yamux_remote_went_away_text)));
  if (streams_.size() >= config_.max_streams)
    co_return std::unexpected(err(Kind::stream_limit, "maximum number of streams reached"));
  if (next_id_ > std::numeric_limits<std::uint32_t>::max() - 2)
    co_return std::unexpected(err(Kind::stream_limit, "stream identifiers exhausted"));
  auto id = next_id_;
  next_id_ += 2;
  auto& st = add_stream(id, true);
  enqueue(FrameType::window_update, yamux::flag::syn, id,
          config_.stream_receive_window - yamux::initial_stream_window, &st);
  co_return YamuxStream(shared_from_this(), id);
}

asio::awaitable<std::expected<YamuxStream, YamuxError>> YamuxSession::accept() {
  auto self = shared_from_this();
  co_return co_await on_strand(accept_impl());
}

asio::awaitable<std::expected<YamuxStream, YamuxError>> YamuxSession::accept_impl() {
  for (;;) {
    if (!backlog_.empty()) {
      auto id = backlog_.front();
      backlog_.pop_front();
      co_return YamuxStream(shared_from_this(), id);
    }
    if (ended_) co_return std::unexpected(session_error());
    if (remote_go_away_) co_return std::unexpected(err(Kind::closed, std::string(yamux_remote_went_away_text)));
    const bool woken = co_await wait(accept_cv_);
    if (!woken) co_return std::unexpected(err(Kind::aborted, "operation cancelled"));
  }
}

asio::awaitable<std::expected<void, YamuxError>> YamuxSession::run() {
  auto self = shared_from_this();
  auto r = co_await on_strand(run_impl());
  if (!r && r.error().kind == Kind::aborted) abort();
  co_return r;
}

asio::awaitable<std::expected<void, YamuxError>> YamuxSession::run_impl() {
  if (running_) co_return std::unexpected(err(Kind::closed, "session is already running"));
  running_ = true;
  if (!ended_) {
    auto self = shared_from_this();
    auto on_exit = [self](std::exception_ptr e) {
      if (!e) return;
      self->end_session(err(Kind::aborted, "internal error in the session"), GoAwayCode::internal_error);
      self->handed_.notify();
    };
    asio::co_spawn(strand_, reader_loop(), asio::bind_executor(strand_, on_exit));
    asio::co_spawn(strand_, writer_loop(), asio::bind_executor(strand_, on_exit));
  }
  auto r = co_await wait_end_impl();
  co_return r;
}

asio::awaitable<std::expected<void, YamuxError>> YamuxSession::close() {
  auto self = shared_from_this();
  asio::post(strand_, [self] { self->start_close(); });
  auto r = co_await on_strand(wait_end_impl());
  if (!r && r.error().kind == Kind::aborted) abort();
  co_return r;
}

void YamuxSession::start_close() {
  if (ended_ || closing_) return;
  enqueue(FrameType::go_away, 0, 0, static_cast<std::uint32_t>(GoAwayCode::normal), nullptr);
  closing_ = true;
  notify_all_streams();
  if (!running_) {
    end_session(std::nullopt, std::nullopt);
    return;
  }
  // Our go-away and the half-close ask the peer to end the connection; one that keeps it
  // open cannot hold the close.
  close_timer_.expires_after(config_.close_timeout);
  close_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->end_session(std::nullopt, std::nullopt);
  });
}

asio::awaitable<std::expected<void, YamuxError>> YamuxSession::wait_end_impl() {
  for (;;) {
    if (ended_) {
      if (result_) co_return std::unexpected(*result_);
      co_return std::expected<void, YamuxError>{};
    }
    const bool woken = co_await wait(ended_cv_);
    if (!woken) {
      end_session(err(Kind::aborted, "session aborted"), std::nullopt);
      co_return std::unexpected(err(Kind::aborted, "session aborted"));
    }
  }
}

// ---- writer ---------------------------------------------------------------

asio::awaitable<void> YamuxSession::writer_loop() {
  std::vector<OutFrame> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    // A caller writing its own frames straight out holds the byte stream meanwhile.
    while ((outq_.empty() && !ended_) || writer_busy_) co_await wait(out_ready_);
    if (outq_.empty()) break;
    batch.clear();
    buffers.clear();
    std::size_t bytes = 0;
    while (!outq_.empty() && batch.size() < max_batch_frames && bytes < max_batch_bytes) {
      bytes += yamux::header_size + outq_.front().body.size();
      batch.push_back(std::move(outq_.front()));
      outq_.pop_front();
    }
    bool has_go_away = false;
    for (auto& f : batch) {
      buffers.emplace_back(f.header.data(), f.header.size());
      if (!f.body.empty()) buffers.emplace_back(f.body.data(), f.body.size());
      has_go_away |= f.header[1] == static_cast<std::uint8_t>(FrameType::go_away);
    }
    writer_busy_ = true;
    auto ec = co_await stream_->write_all(buffers);
    writer_busy_ = false;
    for (auto& f : batch) {
      if (f.control)
        --out_control_frames_;
      else
        out_data_bytes_ -= f.body.size();
    }
    written_seq_ = batch.back().seq;
    out_drained_->notify();
    if (ec) {
      end_session(err(Kind::io, ec.message(), ec), std::nullopt);
      break;
    }
    if (has_go_away && !ended_ && closing_ && !send_closed_) {
      // Frames queued behind the go-away in this batch already went out with it.
      send_closed_ = true;
      stream_->shutdown_send();
      for (auto& f : outq_) {
        if (f.control)
          --out_control_frames_;
        else
          out_data_bytes_ -= f.body.size();
        written_seq_ = std::max(written_seq_, f.seq);
      }
      outq_.clear();
      out_drained_->notify();
    }
    if (ended_ && outq_.empty()) break;
  }
  if (ended_) {
    linger_.cancel();
    stream_->close();
  }
}

// ---- reader ---------------------------------------------------------------

YamuxSession::ReadBlock YamuxSession::map_read_block(boost::system::error_code& error) {
  // Pages are given on first touch: a session of small messages holds a few of them.
  void* p = ::mmap(nullptr, read_block_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    error = boost::system::error_code(errno, boost::system::system_category());
    return ReadBlock();
  }
  return ReadBlock(static_cast<std::uint8_t*>(p));
}

void YamuxSession::ReadBlock::unmap() noexcept {
  if (p_) ::munmap(p_, read_block_size);
  p_ = nullptr;
}

void YamuxSession::make_room() {
  // While streams hold bytes in this block, there may be room enough behind them.
  if (pinned_[rcur_] != 0 && read_block_size - rend_ >= read_block_size / 4) return;
  move_tail();
}

void YamuxSession::move_tail() {
  const std::size_t tail = rend_ - rpos_;
  auto* cur = rblocks_[rcur_].get();
  const int other = 1 - rcur_;
  if (pinned_[rcur_] != 0 && !rblocks_[other]) {
    boost::system::error_code unmapped;
    rblocks_[other] = map_read_block(unmapped);
    if (!rblocks_[other]) own_views(rcur_);  // no second block: the bodies left here are copied out, and this one reused
  }
  if (pinned_[rcur_] == 0) {
    if (rpos_ > 0) std::memmove(cur, cur + rpos_, tail);
  } else {
    if (pinned_[other] > 0) own_views(other);
    std::memcpy(rblocks_[other].get(), cur + rpos_, tail);
    rcur_ = other;
  }
  rpos_ = 0;
  rend_ = tail;
}

void YamuxSession::own_views(int b) {
  for (auto& [id, st] : streams_) {
    for (auto& pc : st->pieces) {
      if (pc.block != b) continue;
      pc.own.assign(pc.data, pc.data + pc.size);
      pc.data = pc.own.data();
      pc.block = -1;
    }
  }
  pinned_[b] = 0;
}

void YamuxSession::deliver(StreamState& st, const std::uint8_t* p, std::size_t n) {
  if (st.lent && st.buffered == 0) {
    const auto k = std::min(n, st.lent_size - st.lent_filled);
    std::memcpy(st.lent + st.lent_filled, p, k);
    st.lent_filled += k;
    p += k;
    n -= k;
  }
  if (n == 0) return;
  st.buffered += n;
  st.pending += n;
  buffered_total_ += n;
  if (n >= small_body) {
    st.pieces.push_back({p, n, rcur_, {}});
    pinned_[rcur_] += n;
    return;
  }
  if (!st.pieces.empty()) {
    auto& last = st.pieces.back();
    // Appending within the capacity leaves `last.data` where it points.
    if (last.block < 0 && last.own.capacity() - last.own.size() >= n) {
      last.own.insert(last.own.end(), p, p + n);
      last.size += n;
      return;
    }
  }
  auto& pc = st.pieces.emplace_back();
  pc.own.reserve(std::max<std::size_t>(2 * n, 256));
  pc.own.assign(p, p + n);
  pc.data = pc.own.data();
  pc.size = n;
}

void YamuxSession::drop_buffered(StreamState& st) {
  for (auto& pc : st.pieces)
    if (pc.block >= 0) pinned_[pc.block] -= pc.size;
  st.pieces.clear();
  buffered_total_ -= st.buffered;
  st.buffered = 0;
  st.pending = 0;
}

bool YamuxSession::ensure_room(std::size_t need) {
  if (read_block_size - rend_ >= need) return true;
  const std::size_t tail = rend_ - rpos_;
  if (tail + need > read_block_size) return false;
  move_tail();
  return true;
}

namespace {
YamuxError read_failure(const ReadResult& r) {
  if (r.error && r.error != asio::error::eof) return err(Kind::io, r.error.message(), r.error);
  return err(Kind::unexpected_eof, "unexpected end of file", r.error);
}
}  // namespace

bool YamuxSession::round_has_work() {
  if (ended_ || !handed_.parked.empty() || out_control_frames_ > max_control_backlog) return true;
  // The reader of the last data frame still holds bytes it was given: it gets its turn first.
  const auto* t = last_data_id_ ? find(last_data_id_) : nullptr;
  return t && t->buffered > 0 && (!t->lent || t->lent_filled == t->lent_size);
}

YamuxError YamuxSession::read_failed(const ReadResult& r, bool& clean_eof) const {
  clean_eof = r.error == asio::error::eof && rend_ == rpos_ && !in_body_;
  return read_failure(r);
}

YamuxSession::ReadStep YamuxSession::read_now(bool expect_reader, std::optional<YamuxError>& error, bool& clean_eof) {
  if (!direct_reads_) return ReadStep::slow;
  bool offered = false;
  auto r = read_direct(offered);
  if (r.bytes > 0 || ended_) return ReadStep::again;
  if (!offered) {
    // No reader waits with its buffer: what has come goes into the read block. A reader
    // on its way back with one gets the body straight after the next header.
    make_room();
    const std::size_t room = read_block_size - rend_;
    const std::size_t want = expect_reader ? std::min(room, yamux::header_size) : room;
    const auto block = asio::buffer(rblocks_[rcur_].get() + rend_, want);
    r = stream_->try_read_some(std::span<const asio::mutable_buffer>(&block, 1));
    if (r.bytes > 0) {
      rend_ += r.bytes;
      drained_ = r.bytes < want;
      return ReadStep::again;
    }
  }
  if (r.error == asio::error::operation_not_supported) {
    // TLS, or any stream that reads only by waiting: every read from now on waits.
    direct_reads_ = false;
    return ReadStep::slow;
  }
  if (r.error && r.error != asio::error::would_block && r.error != asio::error::try_again) {
    error = read_failed(r, clean_eof);
    return ReadStep::failed;
  }
  // Nothing has come: once bytes are there, the next round places them, straight into a
  // reader's buffer if one waits by then.
  return ReadStep::wait;
}

// Reads what the byte stream holds now into the buffer of the reader the next bytes most
// likely belong to: the rest of the current body, then further frames guessed to be like the
// last data frame, each header into a slot of its own. A guess that proves wrong costs a copy
// of what followed it into the read block, where the parser takes it as usual.
ReadResult YamuxSession::read_direct(bool& offered) {
  offered = false;
  const ReadResult none{asio::error::would_block, 0};
  const bool was_in_body = in_body_;
  const std::size_t partial = rend_ - rpos_;
  StreamState* t = nullptr;
  std::size_t a = 0;
  bool guess = true;
  if (was_in_body) {
    t = cur_target();
    if (!t || !t->lent || t->buffered > 0 || partial > 0) return none;
    a = std::min<std::size_t>(cur_body_, t->lent_size - t->lent_filled);
    if (a == 0) return none;
    guess = a == cur_body_ && cur_.flags == 0;
  } else {
    t = last_data_id_ ? find(last_data_id_) : nullptr;
    if (!t || !t->lent || t->buffered > 0 || t->reset || t->remote_fin) return none;
  }
  const std::size_t len = last_data_len_;
  std::size_t k = 0;
  if (guess && len >= small_body) {
    k = std::min((t->lent_size - t->lent_filled - a) / len, max_direct_frames);
    k = std::min(k, (read_block_size / 2) / (yamux::header_size + len));
  }
  if (a == 0 && k == 0) return none;
  const std::size_t first_slot = was_in_body ? yamux::header_size : yamux::header_size - partial;
  const std::size_t guessed = k == 0 ? 0 : first_slot + (k - 1) * yamux::header_size + k * len;
  // Behind a large read only the next header: body bytes of a frame left in the block would
  // keep the next read from going straight into the reader's buffer.
  const std::size_t lookahead = a + guessed >= 16 * 1024 ? yamux::header_size : 16 * 1024;
  if (!ensure_room(guessed + lookahead)) return none;

  std::array<std::array<std::uint8_t, yamux::header_size>, max_direct_frames> slots;
  std::array<asio::mutable_buffer, 2 * max_direct_frames + 2> iov;
  std::size_t n_iov = 0;
  std::uint8_t* at = t->lent + t->lent_filled;
  if (a > 0) {
    iov[n_iov++] = asio::buffer(at, a);
    at += a;
  }
  std::uint8_t* blk = rblocks_[rcur_].get();
  const std::size_t rend0 = rend_;
  if (k > 0 && !was_in_body) std::memcpy(slots[0].data(), blk + rpos_, partial);
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t off = i == 0 ? yamux::header_size - first_slot : 0;
    iov[n_iov++] = asio::buffer(slots[i].data() + off, yamux::header_size - off);
    iov[n_iov++] = asio::buffer(at + i * len, len);
  }
  iov[n_iov++] = asio::buffer(blk + rend0 + guessed, lookahead);
  offered = true;
  const auto r = stream_->try_read_some(std::span<const asio::mutable_buffer>(iov.data(), n_iov));
  if (r.bytes == 0) return r;
  drained_ = r.bytes < asio::buffer_size(std::span<const asio::mutable_buffer>(iov.data(), n_iov));

  std::size_t got = r.bytes;
  if (a > 0) {
    const auto g = std::min(got, a);
    t->lent_filled += g;
    cur_body_ -= static_cast<std::uint32_t>(g);
    got -= g;
    if (cur_body_ > 0) {
      // The reader's buffer is full; what came behind it is the body's next bytes.
      rend_ = rend0 + got;
      return r;
    }
    finish_frame();
  }
  std::size_t used = 0;  // guessed bytes taken so far
  for (std::size_t i = 0; i < k && got > 0; ++i) {
    const std::size_t off = i == 0 ? yamux::header_size - first_slot : 0;
    const std::size_t slot = yamux::header_size - off;
    std::optional<FrameHeader> h;
    if (got >= slot) {
      auto d = yamux::decode_header(std::span<const std::uint8_t, yamux::header_size>(slots[i]));
      if (d && d->type == FrameType::data && d->stream_id == t->id && d->flags == 0 && d->length == len) h = *d;
    }
    if (!h) {
      // Wrong guess or a header cut short: what came from here on goes into the block, in
      // order, up to the lookahead that already lies behind it.
      std::uint8_t* out = blk + rend0 + used;
      if (i > 0) rpos_ = rend0 + used;
      std::size_t left = got;
      auto put = [&](const std::uint8_t* p, std::size_t n) {
        const auto m = std::min(n, left);
        std::memcpy(out, p, m);
        out += m;
        left -= m;
      };
      for (std::size_t j = i; j < k && left > 0; ++j) {
        const std::size_t o = j == 0 ? yamux::header_size - first_slot : 0;
        put(slots[j].data() + o, yamux::header_size - o);
        put(t->lent + t->lent_filled + (j - i) * len, len);
      }
      rend_ = rend0 + used + got;
      return r;
    }
    got -= slot;
    used += slot;
    if (i == 0 && !was_in_body) rpos_ = rend0;
    if (!begin_frame(*h)) return r;  // the session ended
    t = cur_target();
    if (!t) return r;
    const auto g = std::min(got, len);
    t->lent_filled += g;
    cur_body_ -= static_cast<std::uint32_t>(g);
    got -= g;
    used += g;
    if (cur_body_ > 0) return r;
    finish_frame();
  }
  if (got > 0) {
    rpos_ = rend0 + guessed;
    rend_ = rpos_ + got;
  }
  return r;
}

YamuxSession::StreamState* YamuxSession::cur_target() {
  return in_body_ && cur_has_target_ ? find(cur_.stream_id) : nullptr;
}

bool YamuxSession::begin_frame(const FrameHeader& h) {
  std::uint32_t body = 0;
  StreamState* target = nullptr;
  if (auto e = handle_header(h, body, target)) {
    auto code = e->kind == Kind::protocol ? std::optional(GoAwayCode::protocol_error) : std::nullopt;
    end_session(std::move(*e), code);
    return false;
  }
  if (ended_) return false;
  if (h.type != FrameType::data) return true;
  cur_ = h;
  cur_body_ = body;
  in_body_ = true;
  cur_has_target_ = target != nullptr;
  if (target) {
    last_data_id_ = h.stream_id;
    last_data_len_ = h.length;
  }
  return true;
}

void YamuxSession::finish_frame() {
  auto* st = cur_target();
  in_body_ = false;
  cur_has_target_ = false;
  if (!st) return;
  st->pending = 0;
  wake(*st);
  handle_stream_flags(*st, cur_);
}

void YamuxSession::wake(StreamState& st) {
  auto& p = st.cv->parked;
  if (p.empty()) return;
  woke_reader_ = true;
  for (auto& e : p) handed_.parked.push_back(std::move(e));
  p.clear();
}

// A reader on the strand runs here until it parks again, usually with its next buffer: one
// scheduling step less per chunk. It cannot reach the loop's state, and what it starts that
// would wake a reader again only posts, so this goes no deeper than one reader.
void YamuxSession::resume_handed() { handed_.notify(&strand_); }

bool YamuxSession::parse() {
  for (;;) {
    if (in_body_) {
      if (cur_body_ > 0) {
        const std::size_t have = rend_ - rpos_;
        const auto k = std::min<std::size_t>(cur_body_, have);
        auto* st = cur_target();
        if (st && k > 0) deliver(*st, rblocks_[rcur_].get() + rpos_, k);
        rpos_ += k;
        cur_body_ -= static_cast<std::uint32_t>(k);
        if (cur_body_ > 0) {
          // A reader whose buffer is full takes it while the rest of the body is on its way.
          if (st && st->lent && st->lent_filled == st->lent_size) wake(*st);
          return false;
        }
      }
      finish_frame();
      if (ended_) return false;
      continue;
    }
    if (out_control_frames_ > max_control_backlog) return true;
    if (rend_ - rpos_ < yamux::header_size) return false;
    auto h = yamux::decode_header(
        std::span<const std::uint8_t, yamux::header_size>(rblocks_[rcur_].get() + rpos_, yamux::header_size));
    rpos_ += yamux::header_size;
    if (!h) {
      end_session(protocol(h.error()), GoAwayCode::protocol_error);
      return false;
    }
    if (!begin_frame(*h)) return false;
  }
}

void YamuxSession::handle_stream_flags(StreamState& st, const FrameHeader& h) {
  if (h.has(yamux::flag::rst)) {
    st.reset = true;
    drop_buffered(st);
    st.notify_all();
    return;
  }
  if (h.has(yamux::flag::fin) && !st.remote_fin) {
    st.remote_fin = true;
    st.cv->notify();
  }
}

// Returns an error that ends the session. For a data frame, sets discard to the
// body length and data_target to the stream that takes it (null: drop the body).
std::optional<YamuxError> YamuxSession::handle_header(const FrameHeader& h, std::uint32_t& body,
                                                      StreamState*& data_target) {
  body = 0;
  data_target = nullptr;
  switch (h.type) {
    case FrameType::ping:
      if (h.has(yamux::flag::syn)) enqueue(FrameType::ping, yamux::flag::ack, 0, h.length, nullptr);
      return std::nullopt;
    case FrameType::go_away:
      // A normal go-away only stops new streams: those open run on until they end, and the
      // connection ends when the peer closes it.
      if (h.length == static_cast<std::uint32_t>(GoAwayCode::normal)) {
        remote_go_away_ = true;
        accept_cv_->notify();
        return std::nullopt;
      }
      return err(Kind::remote_go_away,
                 std::string("remote ended the session: ") +
                     (h.length == 1   ? "protocol error"
                      : h.length == 2 ? "internal error"
                                      : "unknown code " + std::to_string(h.length)));
    case FrameType::data:
    case FrameType::window_update:
      break;
  }
  if (h.stream_id == 0) {
    // Some peers announce a session-wide window this way; there is nothing to apply.
    if (h.type == FrameType::window_update) return std::nullopt;
    return protocol("stream frame on stream 0");
  }
  const bool is_data = h.type == FrameType::data;
  if (is_data && h.length > max_stream_window_)
    return protocol("data frame of " + std::to_string(h.length) + " bytes exceeds the receive window");
  if (is_data) body = h.length;

  StreamState* st = find(h.stream_id);
  if (h.has(yamux::flag::syn)) {
    if (st) return protocol("second SYN for stream " + std::to_string(h.stream_id));
    const bool peer_is_client = config_.role == YamuxRole::server;
    if ((h.stream_id % 2 == 1) != peer_is_client)
      return protocol("peer opened stream " + std::to_string(h.stream_id) + " with our parity");
    if (closing_ || ended_ || backlog_.size() >= config_.accept_backlog ||
        streams_.size() >= config_.max_streams) {
      enqueue(FrameType::window_update, yamux::flag::rst, h.stream_id, 0, nullptr);
      return std::nullopt;
    }
    st = &add_stream(h.stream_id, false);
    enqueue(FrameType::window_update, yamux::flag::ack, h.stream_id,
            config_.stream_receive_window - yamux::initial_stream_window, nullptr);
    backlog_.push_back(h.stream_id);
    accept_cv_->notify();
  }
  if (!st) return std::nullopt;  // a stream we already let go: its frames are dropped

  if (h.type == FrameType::window_update) {
    st->send_window = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{st->send_window} + h.length, std::numeric_limits<std::uint32_t>::max()));
    st->wcv->notify();
    handle_stream_flags(*st, h);
    return std::nullopt;
  }
  if (st->reset || st->remote_fin) return std::nullopt;  // late data: dropped
  if (h.length > st->recv_window) return protocol("peer exceeded the stream receive window");
  if (buffered_total_ + h.length > config_.connection_receive_window)
    return protocol("peer exceeded the connection receive window");
  st->recv_window -= h.length;
  data_target = st;
  return std::nullopt;
}

asio::awaitable<void> YamuxSession::reader_loop() {
  while (!ended_) {
    resume_handed();
    // A peer that never reads our answers cannot make our queue grow.
    while (out_control_frames_ > max_control_backlog && !ended_) co_await wait(out_drained_);
    if (ended_) break;
    if (parse() || ended_) continue;
    resume_handed();
    // The reader of the last data frame, while it keeps taking what it was given, may come
    // back with its buffer before the next read: the bytes then go straight into it.
    bool expect_reader = false;
    auto* t = last_data_id_ ? find(last_data_id_) : nullptr;
    // A reader woken with a full buffer holds it until it runs: it has no room lent yet.
    auto no_room = [](const StreamState* s) { return !s->lent || s->lent_filled == s->lent_size; };
    if (t && no_room(t) && (woke_reader_ || t->buffered > 0)) {
      for (int i = 0; i < 8 && !ended_; ++i) {
        const auto before = t->buffered;
        co_await asio::post(strand_, asio::use_awaitable);
        t = find(last_data_id_);
        if (!t || !no_room(t) || ended_) break;
        if (before > 0 && t->buffered >= before) break;  // it is busy elsewhere
      }
      expect_reader = t && no_room(t) && t->buffered == 0;
    }
    woke_reader_ = false;
    if (ended_) break;
    // The reads and waits happen here, not in coroutines of their own: no frame per message.
    bool clean = false;
    std::optional<YamuxError> error;
    // A read into more room than the byte stream held emptied it: an attempt now would only
    // find nothing.
    const bool wait_first = direct_reads_ && drained_;
    drained_ = false;
    ReadStep step = wait_first ? ReadStep::wait : read_now(expect_reader, error, clean);
    for (bool first = wait_first; step == ReadStep::wait; first = false) {
      auto* socket = stream_->readable_socket();
      if (!socket) {
        direct_reads_ = false;
        step = ReadStep::slow;
        break;
      }
      auto [ec] = co_await socket->async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::deferred));
      if (ec) {
        error = err(Kind::io, ec.message(), ec);
        step = ReadStep::failed;
        break;
      }
      // Bytes have come: after a wait of its own the next round places them; after a drained
      // read they are read at once unless the loop has something to do first.
      if (!first || round_has_work()) {
        step = ReadStep::again;
        break;
      }
      step = read_now(expect_reader, error, clean);
    }
    if (step == ReadStep::slow) {
      make_room();
      const auto r = co_await stream_->read_some(asio::buffer(rblocks_[rcur_].get() + rend_, read_block_size - rend_));
      if (r.bytes > 0) {
        rend_ += r.bytes;
      } else {
        error = read_failed(r, clean);
        step = ReadStep::failed;
      }
    }
    if (step == ReadStep::failed) {
      if (!ended_) end_session(clean ? std::nullopt : std::move(error), std::nullopt);
      break;
    }
  }
  resume_handed();
}

// ---- stream operations ----------------------------------------------------

asio::awaitable<std::expected<std::size_t, YamuxError>> YamuxSession::read_impl(
    std::uint32_t id, asio::mutable_buffer buffer, std::shared_ptr<YamuxSession> entered) {
  if (entered) {
    const auto ex = co_await asio::this_coro::executor;
    if (!runs_here(ex)) co_return co_await on_strand(read_impl(id, buffer));
  }
  for (;;) {
    auto* st = find(id);
    if (!st) co_return std::unexpected(err(Kind::stream_closed, "stream is closed"));
    const std::size_t ready = st->buffered - st->pending;
    if (ready > 0 && buffer.size() > 0) {
      auto* out = static_cast<std::uint8_t*>(buffer.data());
      const std::size_t want = std::min(buffer.size(), ready);
      std::size_t n = 0;
      while (n < want && !st->pieces.empty()) {
        auto& pc = st->pieces.front();
        const auto k = std::min(want - n, pc.size);
        std::memcpy(out + n, pc.data, k);
        n += k;
        pc.data += k;
        pc.size -= k;
        if (pc.block >= 0) pinned_[pc.block] -= k;
        if (pc.size == 0) st->pieces.pop_front();
      }
      st->buffered -= n;
      buffered_total_ -= n;
      consumed(*st, n);
      co_return n;
    }
    if (st->reset) co_return std::unexpected(err(Kind::stream_reset, "stream was reset by the peer"));
    if (st->remote_fin || buffer.size() == 0) co_return std::size_t{0};
    if (ended_) {
      if (result_) co_return std::unexpected(*result_);
      co_return std::size_t{0};
    }
    auto* mine = static_cast<std::uint8_t*>(buffer.data());
    if (!st->lent) {
      st->lent = mine;
      st->lent_size = buffer.size();
      st->lent_filled = 0;
    }
    // As wait(), without a coroutine frame of its own: a reader parks once per message.
    const bool parked_woken = co_await park(st->cv);
    const auto cs = co_await asio::this_coro::cancellation_state;
    const bool woken = parked_woken && cs.cancelled() == asio::cancellation_type::none;
    st = find(id);
    std::size_t handed = 0;
    if (st && st->lent == mine) {
      handed = st->lent_filled;
      st->lent = nullptr;
      st->lent_size = st->lent_filled = 0;
    }
    // Bytes already in the caller's buffer are delivered even when the wait was cancelled.
    if (handed > 0) {
      consumed(*st, handed);
      co_return handed;
    }
    if (!woken) co_return std::unexpected(err(Kind::aborted, "operation cancelled"));
  }
}

void YamuxSession::consumed(StreamState& st, std::size_t n) {
  st.consumed += static_cast<std::uint32_t>(n);
  if (!st.remote_fin && !st.reset && !ended_ && !closing_ && st.consumed >= st.window / 2) {
    // A reader that keeps taking its bytes earns a larger window, so a fast peer waits less
    // for grants: every second grant doubles it, while the connection window has room.
    std::uint32_t grow = 0;
    if (st.grow_next && st.window < max_stream_window_) {
      grow = static_cast<std::uint32_t>(std::min<std::uint64_t>(
          {st.window, max_stream_window_ - st.window, growth_budget_ - grown_total_}));
      st.window += grow;
      grown_total_ += grow;
    }
    st.grow_next = !st.grow_next;
    enqueue(FrameType::window_update, 0, st.id, st.consumed + grow, nullptr);
    st.recv_window += st.consumed + grow;
    st.consumed = 0;
  }
}

asio::awaitable<std::expected<void, YamuxError>> YamuxSession::read_exact_impl(std::uint32_t id,
                                                                               asio::mutable_buffer buffer) {
  auto* p = static_cast<std::uint8_t*>(buffer.data());
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto r = co_await read_impl(id, asio::buffer(p + got, buffer.size() - got));
    if (!r) co_return std::unexpected(r.error());
    if (*r == 0) co_return std::unexpected(err(Kind::unexpected_eof, "unexpected end of file"));
    got += *r;
  }
  co_return std::expected<void, YamuxError>{};
}

template <bool All>
asio::awaitable<YamuxSession::WriteResult<All>> YamuxSession::write_impl(std::uint32_t id, asio::const_buffer buffer,
                                                                         std::shared_ptr<YamuxSession> entered) {
  if (entered) {
    const auto ex = co_await asio::this_coro::executor;
    if (!runs_here(ex)) co_return co_await on_strand(write_impl<All>(id, buffer));
  }
  // All: frames up to the send window in one go, until the whole buffer is queued.
  constexpr bool many = All;
  for (;;) {
    auto* st = find(id);
    if (!st) co_return std::unexpected(err(Kind::stream_closed, "stream is closed"));
    if (ended_) co_return std::unexpected(session_error());
    if (st->reset) co_return std::unexpected(err(Kind::stream_reset, "stream was reset by the peer"));
    if (st->local_fin || closing_) co_return std::unexpected(err(Kind::stream_closed, "stream is closed for writing"));
    if (buffer.size() == 0) {
      if constexpr (All) co_return WriteResult<All>{};
      else co_return std::size_t{0};
    }
    if (st->send_window == 0) {
      const bool woken = co_await wait(st->wcv);
      if (!woken) co_return std::unexpected(err(Kind::aborted, "operation cancelled"));
      continue;
    }
    if (out_data_bytes_ >= config_.send_queue_bytes) {
      const bool woken = co_await wait(out_drained_);
      if (!woken) co_return std::unexpected(err(Kind::aborted, "operation cancelled"));
      continue;
    }
    auto n = std::min({buffer.size(), std::size_t{st->send_window}, config_.split_send_size});
    auto* p = static_cast<const std::uint8_t*>(buffer.data());
    if (!writer_busy_ && outq_.empty() && !send_closed_) {
      // The writer is idle: the frames go out from the caller's buffer, each header gathered
      // with its slice, without a copy or a wake of the writer.
      const std::size_t limit = many ? std::min(buffer.size(), std::size_t{st->send_window}) : n;
      // The session's scratch, not the frame's: a large frame misses Asio's frame cache.
      auto& headers = direct_.headers;
      auto& pieces = direct_.pieces;
      std::size_t taken = 0;
      std::size_t frames = 0;
      while (taken < limit && frames < max_direct_frames) {
        const auto k = std::min(limit - taken, config_.split_send_size);
        headers[frames] = yamux::encode_header(FrameHeader{yamux::protocol_version, FrameType::data, 0, id,
                                                           static_cast<std::uint32_t>(k)});
        pieces[2 * frames] = asio::buffer(headers[frames]);
        pieces[2 * frames + 1] = asio::const_buffer(p + taken, k);
        taken += k;
        ++frames;
      }
      st->send_window -= static_cast<std::uint32_t>(taken);
      const std::uint64_t last = next_seq_ + frames - 1;
      next_seq_ = last + 1;
      st->last_seq = last;
      writer_busy_ = true;
      const std::span<asio::const_buffer> out(pieces.data(), 2 * frames);
      const auto now = stream_->try_write_some(out);
      auto ec = now.error;
      if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::operation_not_supported) {
        // Half a frame on the wire would end the session: the write is seen to its end.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        ec = co_await stream_->write_all(skip_bytes(out, now.bytes));
        co_await asio::this_coro::reset_cancellation_state();
      }
      writer_busy_ = false;
      written_seq_ = std::max(written_seq_, last);
      out_drained_->notify();
      // The writer waits for frames queued meanwhile, or for the end; else it stays parked.
      if (!outq_.empty() || ended_) out_ready_->notify();
      if (ec) {
        end_session(err(Kind::io, ec.message(), ec), std::nullopt);
        co_return std::unexpected(session_error());
      }
      // The socket took it at once. A writer of whole frames is likely streaming: the reader
      // of these bytes gets its turn before the next write, as after any completed write,
      // instead of the writer running a window ahead. A short message returns at once.
      if (taken >= config_.split_send_size) co_await asio::post(asio::use_awaitable);
      if constexpr (All) {
        buffer += taken;
        continue;
      } else {
        co_return taken;
      }
    }
    std::vector<std::uint8_t> body(p, p + n);
    st->send_window -= static_cast<std::uint32_t>(n);
    enqueue_data(id, std::move(body), st);
    if constexpr (All) {
      buffer += n;
    } else {
      co_return n;
    }
  }
}

asio::awaitable<std::expected<void, YamuxError>> YamuxSession::flush_impl(std::uint32_t id) {
  for (;;) {
    auto* st = find(id);
    if (!st) co_return std::unexpected(err(Kind::stream_closed, "stream is closed"));
    if (written_seq_ >= st->last_seq) co_return std::expected<void, YamuxError>{};
    if (ended_) co_return std::unexpected(session_error());
    const bool woken = co_await wait(out_drained_);
    if (!woken) co_return std::unexpected(err(Kind::aborted, "operation cancelled"));
  }
}

asio::awaitable<std::expected<void, YamuxError>> YamuxSession::close_stream_impl(std::uint32_t id) {
  auto* st = find(id);
  if (!st) co_return std::unexpected(err(Kind::stream_closed, "stream is closed"));
  if (st->reset) co_return std::unexpected(err(Kind::stream_reset, "stream was reset by the peer"));
  if (!st->local_fin) {
    if (ended_) co_return std::unexpected(session_error());
    st->local_fin = true;
    enqueue(FrameType::window_update, yamux::flag::fin, id, 0, st);
  }
  co_return co_await flush_impl(id);
}

void YamuxSession::release_stream(std::uint32_t id, bool reset) {
  auto* st = find(id);
  if (!st) return;
  const bool open = !st->reset && !(st->local_fin && st->remote_fin);
  if (!ended_ && !closing_ && (reset || open) && !st->reset) enqueue(FrameType::window_update, yamux::flag::rst, id, 0, nullptr);
  drop_buffered(*st);
  st->notify_all();
  erase_stream(id);
}

}  // namespace corvane::shared
