/*
 * Answers a device's requests on one substream: a reader loop decodes frames and starts a task per
 * accepted request, and a writer loop sends the replies the tasks put on a bounded queue. Both
 * loops share a table of request ids, which decides whether a reply may still go out. An id enters
 * the table before its task starts and leaves it through the writer, the deadline, a cancellation
 * or the shutdown, whichever comes first. When either loop ends, the other is cancelled and the
 * tasks still in the table are aborted.
 */
#include "shared/rpc_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "diagnostics/log.hpp"
#include "foundation/json.hpp"
#include "shared/frame.hpp"
#include "shared/rpc_call.hpp"

namespace corvane::shared {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kServerEvent = "rpc.controller_server_task";

void log_server_call(std::string_view text, std::uint64_t request_id) {
  diagnostics::log_lazy(diagnostics::Level::debug, kRpcTarget, kServerEvent, text, [&] {
    Json f = Json::object();
    f["request_id"] = request_id;
    return f;
  });
}

// Counts a request task for as long as it lives.
struct LiveRequest {
  // Tied to the object's lifetime, so a task that is aborted or late is counted down just like one
  // that replies.
  explicit LiveRequest(std::atomic<std::int64_t>& c) : counter(&c) { counter->fetch_add(1); }
  LiveRequest(const LiveRequest&) = delete;
  ~LiveRequest() { counter->fetch_sub(1); }
  std::atomic<std::int64_t>* counter;
};

using ReplyQueue = BoundedQueue<ControllerCallReply>;

// The two loops own the channel and request tasks hold weak pointers, so a running task does not
// keep the substream open. The mutex guards the table only; tasks are aborted after it is
// released.
struct ServerChannel {
  explicit ServerChannel(YamuxStream s) : stream(std::move(s)) {}
  ~ServerChannel() { abort_all(); }
  YamuxStream stream;
  std::mutex m;
  // An empty handle marks an id that is reserved but whose task is not attached yet.
  std::map<std::uint64_t, TaskHandle> in_flight;

  // False for an id already in the table, whose entry stays untouched: if 7 arrives again while 7
  // is running, the first task keeps its handle.
  bool reserve(std::uint64_t id) {
    std::lock_guard l(m);
    return in_flight.try_emplace(id).second;
  }
  void attach(std::uint64_t id, const TaskHandle& task) {
    std::lock_guard l(m);
    auto it = in_flight.find(id);
    if (it != in_flight.end()) {
      it->second = task;
      return;
    }
    task.abort();  // cancelled before it could be attached
  }
  // Only one caller gets true for an entry, and that caller settles the request.
  bool take(std::uint64_t id) {
    std::lock_guard l(m);
    return in_flight.erase(id) > 0;
  }
  // Erasing the id also stops a reply that is already queued, because the writer's take() then
  // fails.
  void cancel(std::uint64_t id) {
    TaskHandle task;
    {
      std::lock_guard l(m);
      auto it = in_flight.find(id);
      if (it != in_flight.end()) {
        task = it->second;
        in_flight.erase(it);
      }
    }
    if (!task) {
      log_server_call("Received cancellation, but response handler is already complete.", id);
      return;
    }
    task.abort();
  }
  // Swapping leaves the table empty, so the second call, from the destructor, finds nothing left
  // to abort.
  void abort_all() {
    std::map<std::uint64_t, TaskHandle> tasks;
    {
      std::lock_guard l(m);
      tasks.swap(in_flight);
    }
    for (auto& [id, task] : tasks) task.abort();
  }
};

// The response in a wrapper: a bare variant would be flattened into the race's result.
struct HandledResponse {
  ControllerServiceResponse value;
};
asio::awaitable<HandledResponse> handle_one(asio::awaitable<ControllerServiceResponse> work) {
  HandledResponse out;
  out.value = co_await std::move(work);
  co_return out;
}

using SharedHandler = std::shared_ptr<const ControllerRequestHandler>;

// Races the handler against the deadline: outcome index 0 is the handler's response, index 1 the
// timer, and the loser is cancelled.
asio::awaitable<void> serve_request(std::weak_ptr<ServerChannel> weak, ReplyQueue::Sender replies,
                                    SharedHandler handler, Clock& clock, std::atomic<std::int64_t>& live_tasks,
                                    std::uint64_t request_id, CallContext context, ControllerServiceRequest request) {
  LiveRequest live(live_tasks);
  auto work = handle_one((*handler)(context, std::move(request)));
  auto timer = clock.sleep_until_unless_cancelled(context.deadline);
  auto outcome = co_await (std::move(work) || std::move(timer));
  // A handler that finished at its deadline is late all the same.
  if (outcome.index() == 1 || clock.steady_now() >= context.deadline) {
    if (auto channel = weak.lock()) (void)channel->take(request_id);
    log_server_call("DeadlineExceeded", request_id);
    co_return;
  }
  // The id stays in the table while the reply is queued, so a cancellation can still reach it.
  ControllerCallReply reply;
  reply.request_id = request_id;
  reply.outcome = std::move(std::get<0>(outcome).value);
  (void)co_await replies.send(std::move(reply));
}

asio::awaitable<void> read_requests(std::shared_ptr<ServerChannel> channel, ReplyQueue::Sender replies,
                                    SharedHandler handler, Clock& clock, asio::any_io_executor executor,
                                    std::atomic<std::int64_t>& live_tasks) {
  FrameDecoder decoder;
  std::vector<std::uint8_t> buf(frame_buffer_initial);
  for (;;) {
    auto n = co_await channel->stream.read_some(asio::buffer(buf));
    if (!n || *n == 0) co_return;
    decoder.feed(std::span<const std::uint8_t>(buf.data(), *n));
    // One read may bring several frames or part of one: an empty result means more bytes are
    // needed, an error ends the loop.
    for (;;) {
      auto payload = decoder.next();
      if (!payload) co_return;
      if (!*payload) break;
      auto message = decode_payload<ControllerCallMessage>(**payload, clock.steady_now());
      if (!message) co_return;
      if (auto* cancel = std::get_if<CallCancel>(&*message)) {
        channel->cancel(cancel->request_id);
        continue;
      }
      auto& call = std::get<0>(*message);
      // Reserved before the task is spawned, so the id is present whenever the task or the writer
      // calls take().
      if (!channel->reserve(call.request_id)) {
        log_server_call("DuplicateRequest", call.request_id);
        continue;
      }
      // Already expired when it arrived: no handler and no reply.
      if (clock.steady_now() >= call.context.deadline) {
        (void)channel->take(call.request_id);
        log_server_call("DeadlineExceeded", call.request_id);
        continue;
      }
      std::weak_ptr<ServerChannel> weak = channel;
      TaskHandle task = spawn_task(executor, serve_request(std::move(weak), replies, handler, clock, live_tasks,
                                                           call.request_id, call.context, std::move(call.message)));
      // The handle exists only after spawning; a task that has already finished by now is simply
      // aborted without effect.
      channel->attach(call.request_id, task);
    }
  }
}

asio::awaitable<void> write_replies(std::shared_ptr<ServerChannel> channel, ReplyQueue::Receiver& queue) {
  for (;;) {
    auto reply = co_await queue.recv();
    if (!reply) co_return;
    // Cancelled or expired meanwhile: the reply is dropped.
    if (!channel->take(reply->request_id)) continue;
    auto frame = encode_frame(*reply);
    if (!frame) continue;
    auto written = co_await channel->stream.write_all(asio::buffer(*frame));
    if (!written) co_return;
  }
}

}  // namespace

asio::awaitable<void> serve_controller_requests(YamuxStream substream, ControllerRequestHandler handler,
                                                Clock& clock, asio::any_io_executor executor,
                                                std::atomic<std::int64_t>& live_tasks) {
  auto channel = std::make_shared<ServerChannel>(std::move(substream));
  auto shared_handler = std::make_shared<const ControllerRequestHandler>(std::move(handler));
  auto queue = ReplyQueue::make(pending_reply_capacity);
  ReplyQueue::Sender replies = std::move(queue.first);
  ReplyQueue::Receiver pending = std::move(queue.second);
  // Runs on a normal return and also when this coroutine is unwound by an exception or destroyed.
  struct AbortOnExit {
    std::shared_ptr<ServerChannel> channel;
    ~AbortOnExit() { channel->abort_all(); }
  } abort_on_exit{channel};
  auto reader = read_requests(channel, std::move(replies), std::move(shared_handler), clock, std::move(executor),
                              live_tasks);
  // The writer holds `pending` by reference, so the receiver must stay in this frame until the
  // race is over.
  auto writer = write_replies(channel, pending);
  (void)co_await (std::move(reader) || std::move(writer));
}

}  // namespace corvane::shared
