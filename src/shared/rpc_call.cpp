#include "shared/rpc_call.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "diagnostics/log.hpp"
#include "foundation/json.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace corvane::shared {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kClientEvent = "rpc.device_service_client";

void log_call(std::string_view text, std::uint64_t request_id) {
  diagnostics::log_lazy(diagnostics::Level::debug, kRpcTarget, kClientEvent, text, [&] {
    Json f = Json::object();
    f["request_id"] = request_id;
    return f;
  });
}

template <class Text>
void log_shutdown(Text&& text, std::size_t in_flight) {
  diagnostics::log_lazy(diagnostics::Level::debug, kRpcTarget, kClientEvent, text, [&] {
    Json f = Json::object();
    f["in_flight"] = in_flight;
    return f;
  });
}

CallContext context_after(const Clock& clock, std::chrono::seconds timeout) {
  CallContext c;
  c.deadline = clock.steady_now() + timeout;
  c.trace = CallTrace{{}, 0, Sampling::not_sampled};
  return c;
}

std::uint64_t random_span_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

}  // namespace

CallContext rpc_context_with_deadline(const Clock& clock) { return context_after(clock, setup_call_timeout); }
CallContext rpc_context_with_deadline() { return rpc_context_with_deadline(system_clock()); }
CallContext default_call_context(const Clock& clock) { return context_after(clock, default_call_timeout); }
CallContext default_call_context() { return default_call_context(system_clock()); }

std::string_view CallError::message() const noexcept {
  switch (kind) {
    case Kind::shut_down: return call_shut_down_text;
    case Kind::not_written: return call_not_written_text;
    case Kind::channel_failed: return call_channel_failed_text;
    case Kind::deadline: return call_deadline_text;
    case Kind::device_failure: return call_device_failure_text;
    case Kind::wrong_response: return call_wrong_response_text;
  }
  return call_shut_down_text;
}

namespace detail {

using corvane::detail::Completion;
using corvane::detail::park;
using corvane::detail::park_unless_cancelled;
using corvane::detail::Resumption;
using Outcome = std::expected<DeviceServiceResponse, CallError>;

struct PendingCall {
  std::uint64_t request_id = 0;
  CallContext context;
  DeviceServiceRequest request;
  // Set once, under the core's lock; the caller parked for it is woken then.
  std::optional<Outcome> outcome;
  std::optional<Completion<bool>> waiter;
  std::uint64_t waiter_id = 0;
  bool queued = false;     // waits for the writer (or for room in the queue)
  bool in_flight = false;  // its request may be on the wire
  bool written = false;
  bool abandoned = false;  // the caller stopped waiting
};
using CallPtr = std::shared_ptr<PendingCall>;

// Calls on the wire by request id, kept sorted in one block: ids are taken in order, so a new
// call goes at the end, and no node is allocated per call.
class InFlight {
 public:
  using Entry = std::pair<std::uint64_t, CallPtr>;
  using iterator = std::vector<Entry>::iterator;
  iterator begin() { return calls_.begin(); }
  iterator end() { return calls_.end(); }
  std::size_t size() const { return calls_.size(); }
  bool empty() const { return calls_.empty(); }
  void clear() { calls_.clear(); }
  void emplace(std::uint64_t id, CallPtr call) {
    if (calls_.empty() || calls_.back().first < id) calls_.emplace_back(id, std::move(call));
    else calls_.emplace(at(id), id, std::move(call));
  }
  iterator find(std::uint64_t id) {
    auto it = at(id);
    return it != calls_.end() && it->first == id ? it : calls_.end();
  }
  iterator erase(iterator it) { return calls_.erase(it); }
  void erase(std::uint64_t id) {
    if (auto it = find(id); it != calls_.end()) calls_.erase(it);
  }

 private:
  iterator at(std::uint64_t id) {
    return std::lower_bound(calls_.begin(), calls_.end(), id, [](const Entry& e, std::uint64_t v) { return e.first < v; });
  }
  std::vector<Entry> calls_;
};

// One parked coroutine, woken by whoever changes what it waits for.
struct Wakeup {
  std::optional<Completion<bool>> waiter;
  std::uint64_t waiter_id = 0;
  bool pending = false;  // a wake that came while nobody was parked
  std::optional<Completion<bool>> take() { return std::exchange(waiter, std::nullopt); }
  // The parked coroutine to wake, or a wake kept for when it parks: it may be between its
  // look at the state and parking, on another thread.
  std::optional<Completion<bool>> signal() {
    auto w = take();
    if (!w) pending = true;
    return w;
  }
};

struct DeviceClientCore : std::enable_shared_from_this<DeviceClientCore> {
  DeviceClientCore(YamuxStream s, Clock& c, DeviceServiceClient::Options o)
      : stream(std::move(s)), clock(c), options(o) {
    options.queue_capacity = std::max<std::size_t>(options.queue_capacity, 1);
    options.max_in_flight = std::max<std::size_t>(options.max_in_flight, 1);
  }

  YamuxStream stream;
  Clock& clock;
  DeviceServiceClient::Options options;
  asio::cancellation_signal reader_stop;  // emitted on the stream's strand only
  bool reader_done = false;               // touched on the stream's strand only

  mutable std::mutex m;
  std::deque<CallPtr> queue;     // taken by the writer, at most queue_capacity
  std::deque<CallPtr> overflow;  // callers waiting for room in the queue
  std::deque<std::pair<CallTrace, std::uint64_t>> cancels;
  InFlight in_flight;
  Wakeup writer_wake;
  Wakeup watcher_wake;
  // The earliest deadline the watcher sleeps towards; nothing while no call waits.
  std::optional<MonoTime> armed;
  // Written under the lock; read without it where a stale false only means a later look.
  std::atomic<bool> ended{false};
  std::atomic<bool> handles_gone{false};

  static void wake(std::optional<Completion<bool>> w) {
    if (w) (*w)(true);
  }

  // Hands the outcome to the call's caller; false when it already had one.
  static bool deliver_locked(PendingCall& call, Outcome outcome, std::optional<Completion<bool>>& woken) {
    if (call.outcome) return false;
    call.outcome.emplace(std::move(outcome));
    call.queued = false;
    call.in_flight = false;
    woken = std::exchange(call.waiter, std::nullopt);
    return true;
  }

  // Moves callers waiting for room into the queue as far as it goes.
  void admit_locked() {
    while (!overflow.empty() && queue.size() < options.queue_capacity) {
      queue.push_back(std::move(overflow.front()));
      overflow.pop_front();
    }
  }

  bool idle_locked() const { return handles_gone && in_flight.empty() && queue.empty() && overflow.empty(); }

  // Ends the dispatcher; calls in flight get `kind`, calls not yet written shut_down.
  void finish(CallError::Kind kind) {
    std::vector<std::optional<Completion<bool>>> woken;
    {
      std::lock_guard l(m);
      if (ended) return;
      ended = true;
      auto fail = [&](const CallPtr& c, CallError::Kind k) {
        std::optional<Completion<bool>> w;
        if (deliver_locked(*c, std::unexpected(CallError::of(k)), w)) woken.push_back(std::move(w));
      };
      for (auto& [id, c] : in_flight) fail(c, kind);
      for (auto& c : queue) fail(c, CallError::Kind::shut_down);
      for (auto& c : overflow) fail(c, CallError::Kind::shut_down);
      in_flight.clear();
      queue.clear();
      overflow.clear();
      cancels.clear();
      armed.reset();
      woken.push_back(writer_wake.take());
      woken.push_back(watcher_wake.take());
    }
    // The reader may be parked in a read; it is stopped on its own strand.
    asio::post(stream.get_executor(), [self = shared_from_this()] {
      if (!self->reader_done) self->reader_stop.emit(asio::cancellation_type::terminal);
    });
    for (auto& w : woken) wake(std::move(w));
  }

  void finish_if_idle() {
    // While a handle lives the client is never idle; the last one's going looks again.
    if (!handles_gone.load(std::memory_order_acquire)) return;
    bool idle = false;
    {
      std::lock_guard l(m);
      idle = !ended && idle_locked();
    }
    if (!idle) return;
    log_shutdown("Shutdown: write half closed, and no requests in flight.", 0);
    finish(CallError::Kind::shut_down);
  }

  // Removes a call the caller gave up on; returns true when its request was on the wire.
  bool withdraw(const CallPtr& call) {
    std::optional<Completion<bool>> woken;
    bool was_written = false;
    bool skipped = false;
    {
      std::lock_guard l(m);
      call->abandoned = true;
      call->waiter.reset();
      if (call->in_flight) {
        in_flight.erase(call->request_id);
        call->in_flight = false;
        was_written = call->written;
        if (!queue.empty()) woken = writer_wake.signal();  // room for the next call
      } else if (call->queued) {
        std::erase(queue, call);
        std::erase(overflow, call);
        call->queued = false;
        admit_locked();
        skipped = true;
      }
      if (!call->outcome) call->outcome.emplace(std::unexpected(CallError::of(CallError::Kind::shut_down)));
    }
    // Never written: it leaves the queue without a frame.
    if (skipped) log_call("AbortRequest", call->request_id);
    wake(std::move(woken));
    return was_written;
  }

  // Asks the writer to withdraw a call on the wire.
  void queue_cancel(CallTrace trace, std::uint64_t request_id) {
    std::optional<Completion<bool>> woken;
    {
      std::lock_guard l(m);
      if (ended) return;
      cancels.emplace_back(trace, request_id);
      woken = writer_wake.signal();
    }
    wake(std::move(woken));
  }

  // The enqueue and cancel of a park on `w`: it parks unless a wake is already pending.
  auto wake_parts(Wakeup DeviceClientCore::*w) {
    auto self = shared_from_this();
    auto enqueue = [self, w](std::uint64_t id, Completion<bool> c) {
      std::unique_lock l(self->m);
      auto& slot = (*self).*w;
      if (slot.pending || self->ended) {
        slot.pending = false;
        l.unlock();
        c(true);
        return;
      }
      slot.waiter_id = id;
      slot.waiter.emplace(std::move(c));
    };
    auto cancel = [self, w](std::uint64_t id) {
      std::optional<Completion<bool>> c;
      {
        std::lock_guard l(self->m);
        auto& slot = (*self).*w;
        if (slot.waiter && slot.waiter_id == id) c = slot.take();
      }
      if (c) (*c)(std::nullopt);
    };
    return std::pair{std::move(enqueue), std::move(cancel)};
  }

  // Parks on `w` unless a wake is already pending. `Quiet`: a cancelled wait ends as a value,
  // for a wait that loses a race.
  template <bool Quiet = false>
  auto park_on(Wakeup DeviceClientCore::*w) {
    auto [enqueue, cancel] = wake_parts(w);
    // Woken with work, the parked side runs on the waker's stack where its executor allows.
    if constexpr (Quiet) return park_unless_cancelled<bool>(std::move(enqueue), std::move(cancel));
    else return park<bool, Resumption::dispatched>(std::move(enqueue), std::move(cancel));
  }

  // The writer's frame: one is written at a time, and its buffer is kept for the next.
  std::vector<std::uint8_t> out_frame;

  // The frame's write, straight from the session: no coroutine of its own. A message that
  // cannot be encoded fails as a write does.
  asio::awaitable<std::expected<void, YamuxError>> write_frame(const DeviceCallMessage& message) {
    if (out_frame.capacity() > 64 * 1024) out_frame = {};  // give back what a large frame took
    if (!encode_frame_into(out_frame, message, clock.steady_now()))
      return unwritable();
    return stream.write_all(asio::buffer(out_frame));
  }
  static asio::awaitable<std::expected<void, YamuxError>> unwritable() {
    co_return std::unexpected(YamuxError{YamuxError::Kind::io, "frame too big", {}});
  }

  asio::awaitable<void> writer() {
    for (;;) {
      CallPtr call;
      std::optional<std::pair<CallTrace, std::uint64_t>> cancel;
      bool stop = false;
      std::optional<std::size_t> at_capacity;
      {
        std::lock_guard l(m);
        if (ended) {
          stop = true;
        } else if (!cancels.empty()) {
          cancel = cancels.front();
          cancels.pop_front();
        } else if (!queue.empty() && in_flight.size() < options.max_in_flight) {
          call = std::move(queue.front());
          queue.pop_front();
          admit_locked();
          call->queued = false;
          call->in_flight = true;
          in_flight.emplace(call->request_id, call);
        } else if (!queue.empty()) {
          at_capacity = in_flight.size();
        }
      }
      if (stop) break;
      if (at_capacity) {
        const std::size_t limit = options.max_in_flight;
        auto text = [&] {
          return "At in-flight request capacity (" + std::to_string(*at_capacity) + "/" + std::to_string(limit) + ").";
        };
        diagnostics::log_lazy(diagnostics::Level::debug, kRpcTarget, kClientEvent, text, [&] {
          Json f = Json::object();
          f["in_flight"] = *at_capacity;
          f["max_in_flight"] = limit;
          return f;
        });
      }
      if (cancel) {
        const auto ok = co_await write_frame(DeviceCallMessage{CallCancel{cancel->first, cancel->second}});
        if (!ok) {
          finish(CallError::Kind::channel_failed);
          break;
        }
        log_call("CancelRequest", cancel->second);
        finish_if_idle();
        continue;
      }
      if (!call) {
        // Parked as an operation, not a coroutine: no frame per call. Nothing cancels the
        // writer; a stop that does ends the client.
        std::optional<bool> woke;
        auto parts = wake_parts(&DeviceClientCore::writer_wake);
        co_await asio::async_initiate<decltype(asio::deferred), void()>(
            corvane::detail::park_initiation<bool, Resumption::dispatched>(woke, parts.first, parts.second),
            asio::deferred);
        if (!woke) {
          finish(CallError::Kind::channel_failed);
          break;
        }
        continue;
      }
      DeviceCallMessage message{
          CallRequest<DeviceServiceRequest>{call->context, call->request_id, std::move(call->request)}};
      const auto ok = co_await write_frame(message);
      if (!ok) {
        std::optional<Completion<bool>> woken;
        {
          std::lock_guard l(m);
          if (call->in_flight) {
            in_flight.erase(call->request_id);
            deliver_locked(*call, std::unexpected(CallError::of(CallError::Kind::not_written)), woken);
          }
        }
        wake(std::move(woken));
        finish(CallError::Kind::channel_failed);
        break;
      }
      log_call("SendRequest", call->request_id);
      bool cancel_now = false;
      {
        std::lock_guard l(m);
        call->written = true;
        cancel_now = call->abandoned && !ended;  // given up while its frame was being written
      }
      if (cancel_now) {
        const auto sent = co_await write_frame(DeviceCallMessage{CallCancel{call->context.trace, call->request_id}});
        if (!sent) {
          finish(CallError::Kind::channel_failed);
          break;
        }
        log_call("CancelRequest", call->request_id);
        finish_if_idle();
      }
    }
  }

  // Fails every call whose deadline has passed and re-arms on the next one.
  void expire() {
    std::vector<std::optional<Completion<bool>>> woken;
    std::vector<std::uint64_t> expired;
    bool room = false;
    {
      std::lock_guard l(m);
      if (ended) return;
      const auto now = clock.steady_now();
      auto past = [&](const CallPtr& c) { return c->context.deadline <= now; };
      auto fail = [&](const CallPtr& c) {
        std::optional<Completion<bool>> w;
        c->abandoned = true;
        if (deliver_locked(*c, std::unexpected(CallError::of(CallError::Kind::deadline)), w)) {
          woken.push_back(std::move(w));
          expired.push_back(c->request_id);
        }
      };
      // Expired calls are removed without a cancellation; a late reply is dropped.
      for (auto it = in_flight.begin(); it != in_flight.end();) {
        if (past(it->second)) {
          fail(it->second);
          it = in_flight.erase(it);
          room = true;
        } else {
          ++it;
        }
      }
      for (auto* list : {&queue, &overflow}) {
        for (auto& c : *list)
          if (past(c)) fail(c);
        std::erase_if(*list, past);
      }
      admit_locked();
      armed.reset();
      auto consider = [&](const CallPtr& c) {
        if (!armed || c->context.deadline < *armed) armed = c->context.deadline;
      };
      for (auto& [id, c] : in_flight) consider(c);
      for (auto& c : queue) consider(c);
      for (auto& c : overflow) consider(c);
      if (room && !queue.empty()) woken.push_back(writer_wake.signal());
    }
    for (auto id : expired) log_call("DeadlineExceeded", id);
    for (auto& w : woken) wake(std::move(w));
    finish_if_idle();
  }

  // Calls share one sleeper: it sleeps towards the earliest deadline of a waiting call and
  // is woken early only when a call with an earlier one comes.
  asio::awaitable<void> watcher() {
    for (;;) {
      std::optional<MonoTime> next;
      {
        std::lock_guard l(m);
        if (ended) co_return;
        next = armed;
      }
      if (!next) {
        (void)co_await park_on(&DeviceClientCore::watcher_wake);
        continue;
      }
      auto woke = co_await (clock.sleep_until_unless_cancelled(*next) || park_on<true>(&DeviceClientCore::watcher_wake));
      (void)woke;
      expire();
    }
  }

  void complete(DeviceCallReply reply) {
    std::optional<Completion<bool>> woken;
    std::optional<Completion<bool>> writer;
    bool found = false;
    {
      std::lock_guard l(m);
      auto it = in_flight.find(reply.request_id);
      if (it != in_flight.end()) {
        CallPtr call = std::move(it->second);
        in_flight.erase(it);
        found = true;
        if (reply.outcome) {
          deliver_locked(*call, std::move(*reply.outcome), woken);
        } else {
          CallError e = CallError::of(CallError::Kind::device_failure);
          e.failure = std::move(reply.outcome.error());
          deliver_locked(*call, std::unexpected(std::move(e)), woken);
        }
        if (!queue.empty()) writer = writer_wake.signal();
      }
    }
    if (!found) {
      // Late (its caller's deadline passed) or never ours: dropped.
      auto text = [&] { return "No in-flight request found for request_id = " + std::to_string(reply.request_id); };
      diagnostics::log_lazy(diagnostics::Level::debug, kRpcTarget, kClientEvent, text,
                            [&] { return Json{{"request_id", reply.request_id}}; });
      return;
    }
    log_call("ReceiveResponse", reply.request_id);
    wake(std::move(woken));
    wake(std::move(writer));
    finish_if_idle();
  }

  asio::awaitable<void> reader() {
    struct Done {
      bool& flag;
      ~Done() { flag = true; }
    } done{reader_done};
    FrameDecoder decoder;
    std::vector<std::uint8_t> buffer(frame_buffer_initial);
    for (;;) {
      auto n = co_await stream.read_some(asio::buffer(buffer));
      if (ended.load(std::memory_order_acquire)) co_return;
      if (!n) {
        finish(CallError::Kind::channel_failed);
        co_return;
      }
      if (*n == 0) {
        diagnostics::log_lazy(diagnostics::Level::debug, kRpcTarget, kClientEvent,
                              "Shutdown: read half closed, so shutting down.");
        finish(decoder.buffered() == 0 ? CallError::Kind::shut_down : CallError::Kind::channel_failed);
        co_return;
      }
      decoder.feed(std::span<const std::uint8_t>(buffer.data(), *n));
      for (;;) {
        auto payload = decoder.next_view();
        if (!payload) {
          finish(CallError::Kind::channel_failed);
          co_return;
        }
        if (!*payload) break;
        auto reply = decode_payload<DeviceCallReply>(**payload, clock.steady_now());
        if (!reply) {
          finish(CallError::Kind::channel_failed);
          co_return;
        }
        complete(std::move(*reply));
      }
    }
  }
};

struct DeviceClientHandle {
  std::shared_ptr<DeviceClientCore> core;
  std::atomic<std::uint64_t> next_request_id{0};
  explicit DeviceClientHandle(std::shared_ptr<DeviceClientCore> c) : core(std::move(c)) {}
  ~DeviceClientHandle() {
    // Every handle is gone: the dispatcher runs on until the calls in flight are answered.
    std::optional<Completion<bool>> woken;
    std::size_t in_flight = 0;
    {
      std::lock_guard l(core->m);
      core->handles_gone = true;
      woken = core->writer_wake.signal();
      in_flight = core->in_flight.size();
    }
    if (in_flight > 0)
      log_shutdown(
          [&] { return "Shutdown: write half closed, and " + std::to_string(in_flight) + " requests in flight."; },
          in_flight);
    DeviceClientCore::wake(std::move(woken));
    core->finish_if_idle();
  }
};

}  // namespace detail

DeviceServiceClient DeviceServiceClient::start(YamuxStream substream, Clock& clock, Options options) {
  auto ex = substream.get_executor();
  auto core = std::make_shared<detail::DeviceClientCore>(std::move(substream), clock, options);
  auto on_end = [core](std::exception_ptr e) {
    if (e) core->finish(CallError::Kind::channel_failed);
  };
  asio::co_spawn(ex, [core]() -> asio::awaitable<void> { co_await core->writer(); }, on_end);
  asio::co_spawn(ex, [core]() -> asio::awaitable<void> { co_await core->watcher(); }, on_end);
  asio::co_spawn(ex, [core]() -> asio::awaitable<void> { co_await core->reader(); },
                 asio::bind_cancellation_slot(core->reader_stop.slot(), on_end));
  return DeviceServiceClient(std::make_shared<detail::DeviceClientHandle>(std::move(core)));
}

namespace detail {
namespace {

asio::awaitable<Outcome> await_call(std::shared_ptr<DeviceClientHandle> handle, CallPtr call) {
  auto core = handle->core;
  const CallContext& ctx = call->context;
  std::optional<Completion<bool>> writer, watcher;
  {
    std::lock_guard l(core->m);
    if (core->ended) co_return std::unexpected(CallError::of(CallError::Kind::shut_down));
    call->queued = true;
    if (core->overflow.empty() && core->queue.size() < core->options.queue_capacity) {
      core->queue.push_back(call);
      writer = core->writer_wake.signal();
    } else {
      core->overflow.push_back(call);
    }
    if (!core->armed || ctx.deadline < *core->armed) {
      core->armed = ctx.deadline;
      watcher = core->watcher_wake.signal();
    }
  }
  detail::DeviceClientCore::wake(std::move(writer));
  detail::DeviceClientCore::wake(std::move(watcher));

  auto enqueue = [core, call](std::uint64_t id, Completion<bool> c) {
    std::unique_lock l(core->m);
    if (call->outcome) {
      l.unlock();
      c(true);
      return;
    }
    call->waiter_id = id;
    call->waiter.emplace(std::move(c));
  };
  auto cancel = [core, call](std::uint64_t id) {
    std::optional<Completion<bool>> w;
    {
      std::lock_guard l(core->m);
      if (call->waiter && call->waiter_id == id) w = std::exchange(call->waiter, std::nullopt);
    }
    if (w) (*w)(std::nullopt);
  };
  std::exception_ptr stopped;
  std::optional<bool> woken;
  try {
    // The reply resumes the caller on the reader's stack where its executor allows. Parked
    // here as an operation, not in a coroutine of its own: no frame for the wait.
    co_await asio::async_initiate<decltype(asio::deferred), void()>(
        corvane::detail::park_initiation<bool, Resumption::dispatched>(woken, enqueue, cancel), asio::deferred);
  } catch (...) {
    stopped = std::current_exception();
  }
  if (!stopped && !woken) stopped = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  if (stopped) {
    // The caller was stopped: withdraw the call, and tell the device if it has it.
    if (core->withdraw(call))
      core->queue_cancel(call->context.trace, call->request_id);
    else
      core->finish_if_idle();
    std::rethrow_exception(stopped);
  }
  // Set once before the wake, and never again: it is read without the lock.
  co_return std::move(*call->outcome);
}

}  // namespace
}  // namespace detail

asio::awaitable<std::expected<DeviceServiceResponse, CallError>> DeviceServiceClient::call_raw(
    CallContext ctx, DeviceServiceRequest request) const {
  auto call = std::make_shared<detail::PendingCall>();
  call->request_id = handle_->next_request_id.fetch_add(1);
  call->context = ctx;
  call->context.trace.span_id = random_span_id();
  call->request = std::move(request);
  // The request waits in the call, not in a coroutine frame: a small frame stays in Asio's
  // per-thread cache of frames.
  return detail::await_call(handle_, std::move(call));
}

bool DeviceServiceClient::is_shut_down() const {
  std::lock_guard l(handle_->core->m);
  return handle_->core->ended;
}

std::size_t DeviceServiceClient::in_flight() const {
  std::lock_guard l(handle_->core->m);
  return handle_->core->in_flight.size();
}

}  // namespace corvane::shared
