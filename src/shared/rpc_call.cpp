#include "shared/rpc_call.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "diagnostics/log.hpp"
#include "foundation/json.hpp"

#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::shared {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kRpcTarget = "tamberlo_lib::rpc";

void log_unknown_reply(std::uint64_t request_id) {
  using diagnostics::Level;
  if (!diagnostics::enabled(Level::debug, kRpcTarget)) return;
  Json fields = Json::object();
  fields["request_id"] = request_id;
  diagnostics::log_event(Level::debug, kRpcTarget, "rpc.device_service_client",
                         "No in-flight request found for request_id = " + std::to_string(request_id), fields);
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

using Outcome = std::expected<DeviceServiceResponse, CallError>;

struct PendingCall {
  std::uint64_t request_id = 0;
  CallContext context;
  DeviceServiceRequest request;
  std::optional<OneShot<Outcome>::Sender> answer;
  std::optional<Semaphore::Permit> permit;  // held while in flight
  bool abandoned = false;                   // the caller stopped waiting
  bool written = false;
};
using CallPtr = std::shared_ptr<PendingCall>;

struct DeviceClientCore : std::enable_shared_from_this<DeviceClientCore> {
  DeviceClientCore(YamuxStream s, Clock& c, DeviceServiceClient::Options o, BoundedQueue<CallPtr>::Receiver r)
      : stream(std::move(s)), clock(c), options(o), rx(std::move(r)), permits(o.max_in_flight) {}

  YamuxStream stream;
  Clock& clock;
  DeviceServiceClient::Options options;
  BoundedQueue<CallPtr>::Receiver rx;
  Semaphore permits;
  AsyncMutex write_lock;
  CancellationSignal stop;

  mutable std::mutex m;
  std::unordered_map<std::uint64_t, CallPtr> in_flight;
  bool ended = false;
  bool handles_gone = false;

  // Ends the dispatcher; every call still pending gets `kind`.
  void finish(CallError::Kind kind) {
    std::vector<CallPtr> pending;
    {
      std::lock_guard l(m);
      if (ended) return;
      ended = true;
      for (auto& [id, c] : in_flight) pending.push_back(c);
      in_flight.clear();
    }
    permits.close();
    stop.cancel();
    for (auto& c : pending) {
      c->permit.reset();
      c->answer->send(std::unexpected(CallError::of(kind)));
    }
  }

  void finish_if_idle() {
    bool idle = false;
    {
      std::lock_guard l(m);
      idle = handles_gone && in_flight.empty();
    }
    if (idle) finish(CallError::Kind::shut_down);
  }

  // Removes a call the caller gave up on; returns true when its request was on the wire.
  bool withdraw(const CallPtr& call) {
    std::lock_guard l(m);
    call->abandoned = true;
    auto it = in_flight.find(call->request_id);
    if (it == in_flight.end() || it->second != call) return false;
    in_flight.erase(it);
    call->permit.reset();
    return call->written;
  }

  asio::awaitable<bool> write_frame(const DeviceCallMessage& message) {
    auto frame = encode_frame(message, clock.steady_now());
    if (!frame) co_return false;
    auto guard = co_await write_lock.lock();
    auto written = co_await stream.write_all(asio::buffer(*frame));
    co_return written.has_value();
  }

  asio::awaitable<void> send_cancel(CallTrace trace, std::uint64_t request_id) {
    {
      std::lock_guard l(m);
      if (ended) co_return;
    }
    const bool ok = co_await write_frame(DeviceCallMessage{CallCancel{trace, request_id}});
    if (!ok) finish(CallError::Kind::channel_failed);
    finish_if_idle();
  }

  asio::awaitable<void> writer() {
    for (;;) {
      auto next = co_await (rx.recv() || stop.cancelled());
      if (next.index() == 1) break;
      auto& item = std::get<0>(next);
      if (!item) {
        // Every handle is gone: run on until the calls in flight are answered.
        {
          std::lock_guard l(m);
          handles_gone = true;
        }
        finish_if_idle();
        break;
      }
      CallPtr call = std::move(*item);
      auto permit = co_await permits.acquire();
      if (!permit) {
        call->answer->send(std::unexpected(CallError::of(CallError::Kind::shut_down)));
        continue;
      }
      {
        std::lock_guard l(m);
        if (ended) {
          call->answer->send(std::unexpected(CallError::of(CallError::Kind::shut_down)));
          continue;
        }
        if (call->abandoned) continue;  // the caller stopped waiting while it was queued
        call->permit.emplace(std::move(*permit));
        in_flight.emplace(call->request_id, call);
      }
      DeviceCallMessage message{
          CallRequest<DeviceServiceRequest>{call->context, call->request_id, std::move(call->request)}};
      const bool ok = co_await write_frame(message);
      if (!ok) {
        withdraw(call);
        call->answer->send(std::unexpected(CallError::of(CallError::Kind::not_written)));
        finish(CallError::Kind::channel_failed);
        break;
      }
      bool cancel = false;
      {
        std::lock_guard l(m);
        call->written = true;
        cancel = call->abandoned;  // given up while its frame was being written
      }
      if (cancel) co_await send_cancel(call->context.trace, call->request_id);
    }
    // Calls queued but never taken learn that the client is gone.
    while (auto left = rx.try_recv()) {
      (*left)->answer->send(std::unexpected(CallError::of(CallError::Kind::shut_down)));
    }
  }

  void complete(DeviceCallReply reply) {
    CallPtr call;
    {
      std::lock_guard l(m);
      auto it = in_flight.find(reply.request_id);
      if (it != in_flight.end()) {
        call = std::move(it->second);
        in_flight.erase(it);
      }
    }
    if (!call) {
      // Late (its caller's deadline passed) or never ours: dropped.
      log_unknown_reply(reply.request_id);
      return;
    }
    call->permit.reset();
    if (reply.outcome) {
      call->answer->send(std::move(*reply.outcome));
    } else {
      CallError e = CallError::of(CallError::Kind::device_failure);
      e.failure = std::move(reply.outcome.error());
      call->answer->send(std::unexpected(std::move(e)));
    }
    finish_if_idle();
  }

  asio::awaitable<void> reader() {
    FrameDecoder decoder;
    std::vector<std::uint8_t> buffer(frame_buffer_initial);
    for (;;) {
      auto got = co_await (stream.read_some(asio::buffer(buffer)) || stop.cancelled());
      if (got.index() == 1) co_return;
      auto& n = std::get<0>(got);
      if (!n) {
        finish(CallError::Kind::channel_failed);
        co_return;
      }
      if (*n == 0) {
        finish(decoder.buffered() == 0 ? CallError::Kind::shut_down : CallError::Kind::channel_failed);
        co_return;
      }
      decoder.feed(std::span<const std::uint8_t>(buffer.data(), *n));
      for (;;) {
        auto payload = decoder.next();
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
  BoundedQueue<CallPtr>::Sender tx;
  std::shared_ptr<DeviceClientCore> core;
  std::atomic<std::uint64_t> next_request_id{0};
};

}  // namespace detail

DeviceServiceClient DeviceServiceClient::start(YamuxStream substream, Clock& clock, Options options) {
  auto [tx, rx] = BoundedQueue<detail::CallPtr>::make(options.queue_capacity);
  auto ex = substream.get_executor();
  auto core = std::make_shared<detail::DeviceClientCore>(std::move(substream), clock, options, std::move(rx));
  auto on_end = [core](std::exception_ptr e) {
    if (e) core->finish(CallError::Kind::channel_failed);
  };
  asio::co_spawn(ex, [core]() -> asio::awaitable<void> { co_await core->writer(); }, on_end);
  asio::co_spawn(ex, [core]() -> asio::awaitable<void> { co_await core->reader(); }, on_end);
  auto handle = std::make_shared<detail::DeviceClientHandle>(std::move(tx), std::move(core));
  return DeviceServiceClient(std::move(handle));
}

asio::awaitable<std::expected<DeviceServiceResponse, CallError>> DeviceServiceClient::call_raw(
    CallContext ctx, DeviceServiceRequest request) const {
  using Outcome = detail::Outcome;
  auto handle = handle_;
  auto& core = *handle->core;
  {
    std::lock_guard l(core.m);
    if (core.ended) co_return std::unexpected(CallError::of(CallError::Kind::shut_down));
  }
  auto [answer_tx, answer_rx] = OneShot<Outcome>::make();
  auto call = std::make_shared<detail::PendingCall>();
  call->request_id = handle->next_request_id.fetch_add(1);
  call->context = ctx;
  call->context.trace.span_id = random_span_id();
  call->request = std::move(request);
  call->answer.emplace(std::move(answer_tx));
  const auto deadline = ctx.deadline;
  Clock& clock = core.clock;

  try {
    auto sent = co_await (handle->tx.send(call) || clock.sleep_until(deadline));
    if (sent.index() == 1) {
      core.withdraw(call);
      co_return std::unexpected(CallError::of(CallError::Kind::deadline));
    }
    if (!std::get<0>(sent)) co_return std::unexpected(CallError::of(CallError::Kind::shut_down));
    {
      std::lock_guard l(core.m);
      // Queued after the dispatcher ended: nobody will take it.
      if (core.ended && !call->written && !core.in_flight.contains(call->request_id)) {
        call->abandoned = true;
        co_return std::unexpected(CallError::of(CallError::Kind::shut_down));
      }
    }
    auto got = co_await (answer_rx.recv() || clock.sleep_until(deadline));
    if (got.index() == 1) {
      // Expired: removed without a cancellation; a late reply is dropped.
      core.withdraw(call);
      core.finish_if_idle();
      co_return std::unexpected(CallError::of(CallError::Kind::deadline));
    }
    auto& outcome = std::get<0>(got);
    if (!outcome) co_return std::unexpected(CallError::of(CallError::Kind::shut_down));
    co_return std::move(*outcome);
  } catch (...) {
    // The caller was stopped: withdraw the call, and tell the device if it has it.
    auto core_ptr = handle->core;
    if (core_ptr->withdraw(call)) {
      asio::co_spawn(core_ptr->stream.get_executor(),
                     [core_ptr, trace = call->context.trace, id = call->request_id]() -> asio::awaitable<void> {
                       co_await core_ptr->send_cancel(trace, id);
                     },
                     asio::detached);
    } else {
      core_ptr->finish_if_idle();
    }
    throw;
  }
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
