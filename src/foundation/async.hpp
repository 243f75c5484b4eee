#pragma once
// Asynchronous primitives for Asio C++20 coroutines. All are thread-safe. Every waiting
// operation can be cancelled through Asio cancellation (awaitable operators, TaskGroup,
// cancellation slots): a cancelled wait throws system_error(operation_aborted), as Asio's
// own waits do, and leaves nothing behind in the primitive. The `_unless_cancelled` forms give
// none instead, for a wait that loses a race.
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "foundation/wait_queue.hpp"

namespace corvane {

// ---------------------------------------------------------------------------------------------
// AsyncMutex: fair (FIFO) mutual exclusion for coroutines. Copies share one mutex.

class AsyncMutex {
  struct State;

 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    // Releases early; the next waiter in line gets the lock.
    void unlock() noexcept;
    bool owns_lock() const noexcept { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) noexcept : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  boost::asio::awaitable<Guard> lock() const;
  std::optional<Guard> try_lock() const;
  bool is_locked() const;
  std::size_t waiter_count() const;

 private:
  struct State {
    std::mutex m;
    bool locked = false;
    detail::WaitQueue<Guard> waiters;
  };
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Semaphore: counting permits, served first come, first served. Copies share one semaphore.

struct SemaphoreClosed {};

class Semaphore {
  struct State;

 public:
  class Permit {
   public:
    Permit(Permit&& o) noexcept : state_(std::move(o.state_)), count_(std::exchange(o.count_, 0)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
        count_ = std::exchange(o.count_, 0);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() noexcept;
    // Keeps the permits out of the semaphore for good.
    void forget() noexcept { state_.reset(); count_ = 0; }
    std::size_t count() const noexcept { return count_; }

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<State> s, std::size_t n) noexcept : state_(std::move(s)), count_(n) {}
    std::shared_ptr<State> state_;
    std::size_t count_ = 0;
  };

  explicit Semaphore(std::size_t permits);
  boost::asio::awaitable<std::expected<Permit, SemaphoreClosed>> acquire(std::size_t n = 1) const;
  std::optional<Permit> try_acquire(std::size_t n = 1) const;
  void add_permits(std::size_t n) const;
  // Waiters and later acquisitions fail with SemaphoreClosed.
  void close() const;
  bool is_closed() const;
  std::size_t available() const;
  std::size_t waiter_count() const;

 private:
  struct Request {
    std::size_t n = 0;
  };
  struct State {
    std::mutex m;
    std::size_t permits = 0;
    bool closed = false;
    detail::WaitQueue<std::expected<Permit, SemaphoreClosed>, Request> waiters;
    // Grants permits to waiters at the head of the line; returns completions to run unlocked.
    std::vector<std::pair<detail::Completion<std::expected<Permit, SemaphoreClosed>>, std::size_t>> grant(
        const std::shared_ptr<State>& self);
  };
  static void release_permits(const std::shared_ptr<State>& s, std::size_t n) noexcept;
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// CancellationSignal: a shared, thread-safe cancellation flag for loops. Children are cancelled
// with their parent; cancelling a child leaves the parent alone.

class CancellationSignal {
  struct State;

 public:
  CancellationSignal();
  void cancel() const;
  bool is_cancelled() const;
  // Completes once cancelled (at once if already).
  boost::asio::awaitable<void> cancelled() const;
  // As cancelled, but false when the wait itself is cancelled: the form for a race.
  boost::asio::awaitable<bool> cancelled_unless_cancelled() const;
  CancellationSignal child() const;
  // Runs `fn` once on cancellation (at once if already cancelled), on the cancelling thread.
  void on_cancel(std::function<void()> fn) const;

 private:
  struct State {
    std::mutex m;
    bool cancelled = false;
    detail::WaitQueue<bool> waiters;
    std::vector<std::weak_ptr<State>> children;
    std::vector<std::function<void()>> callbacks;
  };
  explicit CancellationSignal(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static void cancel_state(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};
using CancellationToken = CancellationSignal;

// ---------------------------------------------------------------------------------------------
// BroadcastChannel: every receiver sees every message sent after it subscribed. send() never
// blocks; a receiver that fell more than `capacity` messages behind is told how many it lost
// and continues from the oldest kept. Copies of the channel are senders; the channel closes
// when close() is called or the last sender copy goes. Receivers still drain what is kept.

struct RecvError {
  enum class Kind { lagged, closed, empty };
  Kind kind = Kind::closed;
  std::uint64_t skipped = 0;  // for lagged
  static RecvError lagged(std::uint64_t n) { return {Kind::lagged, n}; }
  static RecvError closed() { return {Kind::closed, 0}; }
  static RecvError empty() { return {Kind::empty, 0}; }
  bool is_lagged() const { return kind == Kind::lagged; }
  bool is_closed() const { return kind == Kind::closed; }
  bool is_empty() const { return kind == Kind::empty; }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

template <class T>
class BroadcastChannel {
  struct State {
    std::mutex m;
    std::size_t capacity;
    // Made by the first send: most channels of a run (a branch's stop signal) never carry a
    // message, and an empty deque already holds a block.
    std::unique_ptr<std::deque<T>> buffer;
    std::uint64_t head_seq = 0;  // sequence number of buffer.front()
    std::uint64_t next_seq = 0;  // sequence number of the next message sent
    std::size_t receivers = 0;
    bool closed = false;
    // next_seq and closed as last published under the lock: a receiver with nothing new sees
    // so without taking the lock.
    std::atomic<std::uint64_t> published_seq{0};
    std::atomic<bool> published_closed{false};
    detail::WaitQueue<bool> waiters;
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::expected<T, RecvError> try_take(std::uint64_t& cursor) {
      if (cursor < head_seq) {
        const auto lost = head_seq - cursor;
        cursor = head_seq;
        return std::unexpected(RecvError::lagged(lost));
      }
      if (cursor < next_seq) {
        T value = (*buffer)[static_cast<std::size_t>(cursor - head_seq)];
        ++cursor;
        return value;
      }
      if (closed) return std::unexpected(RecvError::closed());
      return std::unexpected(RecvError::empty());
    }
    void close() {
      typename detail::WaitQueue<bool>::Entries woken;
      {
        std::lock_guard l(m);
        if (closed) return;
        closed = true;
        published_closed.store(true, std::memory_order_release);
        woken = waiters.take_all();
      }
      for (auto& e : woken) e.complete(true);
    }
  };
  struct SenderToken {
    explicit SenderToken(std::shared_ptr<State> s) : state(std::move(s)) {}
    SenderToken(const SenderToken&) = delete;
    ~SenderToken() { state->close(); }
    std::shared_ptr<State> state;
  };

 public:
  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), cursor_(o.cursor_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        detach();
        state_ = std::move(o.state_);
        cursor_ = o.cursor_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { detach(); }

    // The next message, a lag report, or closed once the channel is closed and drained.
    boost::asio::awaitable<std::expected<T, RecvError>> recv() {
      auto r = co_await recv_unless_cancelled();
      if (!r) throw boost::system::system_error(boost::asio::error::operation_aborted);
      co_return std::move(*r);
    }
    // As recv, none when the wait is cancelled (see detail::park_unless_cancelled).
    boost::asio::awaitable<std::optional<std::expected<T, RecvError>>> recv_unless_cancelled() {
      for (;;) {
        // A wait that lost its race takes nothing: the message stays for the next receive.
        const auto cs = co_await boost::asio::this_coro::cancellation_state;
        if (cs.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
        {
          std::lock_guard l(state_->m);
          auto r = state_->try_take(cursor_);
          if (r || !r.error().is_empty()) co_return r;
        }
        auto s = state_;
        std::weak_ptr<State> weak = s;
        const auto cursor = cursor_;
        auto park_enqueue = [s, cursor](std::uint64_t id, detail::Completion<bool> c) {
              std::unique_lock l(s->m);
              // A message or the close may have come between the check and parking.
              if (s->closed || s->next_seq != cursor) {
                l.unlock();
                c(true);
                return;
              }
              s->waiters.push(id, std::move(c));
            };
        auto park_cancel = [weak](std::uint64_t id) {
              if (auto st = weak.lock()) {
                std::unique_lock l(st->m);
                auto e = st->waiters.remove(id);
                l.unlock();
                if (e) e->complete(std::nullopt);
              }
            };
        const auto woken = co_await detail::park_unless_cancelled<bool>(std::move(park_enqueue), std::move(park_cancel));
        if (!woken) co_return std::nullopt;
      }
    }
    // Never waits: RecvError::empty when nothing new is there.
    std::expected<T, RecvError> try_recv() {
      if (state_->published_seq.load(std::memory_order_acquire) == cursor_ &&
          !state_->published_closed.load(std::memory_order_acquire))
        return std::unexpected(RecvError::empty());
      std::lock_guard l(state_->m);
      return state_->try_take(cursor_);
    }
    // For a wait on several sources: calls `c` once a message, a lag report or the close is
    // there (at once when one already is). forget_waiter takes a call that has not come back.
    void when_ready(std::uint64_t id, detail::Completion<bool> c) {
      std::unique_lock l(state_->m);
      if (state_->closed || state_->next_seq != cursor_) {
        l.unlock();
        c(true);
        return;
      }
      state_->waiters.push(id, std::move(c));
    }
    void forget_waiter(std::uint64_t id) {
      std::unique_lock l(state_->m);
      auto e = state_->waiters.remove(id);
      l.unlock();
    }
    // A new receiver of the same channel starting at the next message sent.
    Receiver resubscribe() const { return Receiver(state_); }

   private:
    friend class BroadcastChannel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {
      std::lock_guard l(state_->m);
      cursor_ = state_->next_seq;
      ++state_->receivers;
    }
    void detach() noexcept {
      if (!state_) return;
      auto s = std::move(state_);  // released only after the lock below
      std::lock_guard l(s->m);
      --s->receivers;
    }
    std::shared_ptr<State> state_;
    std::uint64_t cursor_ = 0;
  };

  explicit BroadcastChannel(std::size_t capacity)
      : state_(std::make_shared<State>(capacity)), token_(std::make_shared<SenderToken>(state_)) {}

  Receiver subscribe() const { return Receiver(state_); }

  // Returns the number of receivers that will see the message (0: nobody listens; the
  // message is dropped). After close() nothing is sent and 0 is returned.
  std::size_t send(T value) const {
    typename detail::WaitQueue<bool>::Entries woken;
    std::size_t receivers = 0;
    {
      std::lock_guard l(state_->m);
      if (state_->closed || state_->receivers == 0) return 0;
      receivers = state_->receivers;
      if (!state_->buffer) state_->buffer = std::make_unique<std::deque<T>>();
      state_->buffer->push_back(std::move(value));
      ++state_->next_seq;
      state_->published_seq.store(state_->next_seq, std::memory_order_release);
      while (state_->buffer->size() > state_->capacity) {
        state_->buffer->pop_front();
        ++state_->head_seq;
      }
      woken = state_->waiters.take_all();
    }
    for (auto& e : woken) e.complete(true);
    return receivers;
  }
  void close() const { state_->close(); }
  bool is_closed() const {
    std::lock_guard l(state_->m);
    return state_->closed;
  }
  std::size_t receiver_count() const {
    std::lock_guard l(state_->m);
    return state_->receivers;
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<SenderToken> token_;
};

// ---------------------------------------------------------------------------------------------
// WatchChannel: holds the latest value. Receivers wait for a value newer than the one they saw.
// Copies of the channel are senders; it closes when the last copy goes or close() is called.

struct WatchClosed {};

template <class T>
class WatchChannel {
  struct State {
    std::mutex m;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    detail::WaitQueue<bool> waiters;
    std::size_t receivers = 0;
    explicit State(T v) : value(std::move(v)) {}
    void wake_all(std::unique_lock<std::mutex>& l) {
      auto woken = waiters.take_all();
      l.unlock();
      for (auto& e : woken) e.complete(true);
    }
  };
  struct SenderToken {
    explicit SenderToken(std::shared_ptr<State> s) : state(std::move(s)) {}
    SenderToken(const SenderToken&) = delete;
    std::shared_ptr<State> state;
    ~SenderToken() {
      std::unique_lock l(state->m);
      state->closed = true;
      state->wake_all(l);
    }
  };

 public:
  class Receiver {
   public:
    Receiver(const Receiver& o) : state_(o.state_), seen_(o.seen_) { attach(); }
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
    Receiver& operator=(Receiver o) noexcept {
      std::swap(state_, o.state_);
      std::swap(seen_, o.seen_);
      return *this;
    }
    ~Receiver() {
      if (!state_) return;
      std::lock_guard l(state_->m);
      --state_->receivers;
    }

    // Waits until a value newer than the last one seen is there and marks it seen.
    // WatchClosed when the senders are gone and nothing newer is left.
    boost::asio::awaitable<std::expected<void, WatchClosed>> changed() {
      for (;;) {
        {
          std::lock_guard l(state_->m);
          if (state_->version != seen_) {
            seen_ = state_->version;
            co_return std::expected<void, WatchClosed>{};
          }
          if (state_->closed) co_return std::unexpected(WatchClosed{});
        }
        auto s = state_;
        std::weak_ptr<State> weak = s;
        const auto seen = seen_;
        auto park_enqueue = [s, seen](std::uint64_t id, detail::Completion<bool> c) {
              std::unique_lock l(s->m);
              if (s->version != seen || s->closed) {
                l.unlock();
                c(true);
                return;
              }
              s->waiters.push(id, std::move(c));
            };
        auto park_cancel = [weak](std::uint64_t id) {
              if (auto st = weak.lock()) {
                std::unique_lock l(st->m);
                auto e = st->waiters.remove(id);
                l.unlock();
                if (e) e->complete(std::nullopt);
              }
            };
        (void)co_await detail::park<bool>(std::move(park_enqueue), std::move(park_cancel));
      }
    }
    T borrow() const {
      std::lock_guard l(state_->m);
      return state_->value;
    }
    T borrow_and_update() {
      std::lock_guard l(state_->m);
      seen_ = state_->version;
      return state_->value;
    }
    bool has_changed() const {
      std::lock_guard l(state_->m);
      return state_->version != seen_;
    }

   private:
    friend class WatchChannel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {
      std::lock_guard l(state_->m);
      seen_ = state_->version;
      ++state_->receivers;
    }
    void attach() {
      std::lock_guard l(state_->m);
      ++state_->receivers;
    }
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
  };

  explicit WatchChannel(T initial = T{})
      : state_(std::make_shared<State>(std::move(initial))),
        token_(std::make_shared<SenderToken>(state_)) {}

  Receiver subscribe() const { return Receiver(state_); }
  // Replaces the value and wakes the receivers. Returns false (value still stored) when there
  // are no receivers.
  bool send(T value) const {
    std::unique_lock l(state_->m);
    state_->value = std::move(value);
    ++state_->version;
    const bool any = state_->receivers > 0;
    state_->wake_all(l);
    return any;
  }
  // Changes the value in place; receivers are woken only when `modify` returns true.
  template <class F>
  bool send_if_modified(F&& modify) const {
    std::unique_lock l(state_->m);
    if (!std::forward<F>(modify)(state_->value)) return false;
    ++state_->version;
    state_->wake_all(l);
    return true;
  }
  T borrow() const {
    std::lock_guard l(state_->m);
    return state_->value;
  }
  void close() const {
    std::unique_lock l(state_->m);
    state_->closed = true;
    state_->wake_all(l);
  }
  std::size_t receiver_count() const {
    std::lock_guard l(state_->m);
    return state_->receivers;
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<SenderToken> token_;
};

// ---------------------------------------------------------------------------------------------
// OneShot: a single reply. The receiver gets OneShotClosed when the sender goes unsent.

struct OneShotClosed {};

template <class T>
struct OneShot {
  struct State {
    std::mutex m;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    detail::WaitQueue<bool> waiters;
  };

  class Sender {
   public:
    Sender() = default;  // empty: send() fails
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        drop();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Sender() { drop(); }
    // False (value dropped) when the receiver is gone or a value was sent already.
    bool send(T value) {
      if (!state_) return false;
      std::unique_lock l(state_->m);
      if (state_->receiver_gone || state_->value) return false;
      state_->value.emplace(std::move(value));
      state_->sender_gone = true;
      auto woken = state_->waiters.take_all();
      l.unlock();
      for (auto& e : woken) e.complete(true);
      state_.reset();
      return true;
    }
    bool is_closed() const {
      if (!state_) return true;
      std::lock_guard l(state_->m);
      return state_->receiver_gone;
    }

   private:
    friend struct OneShot;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void drop() noexcept {
      if (!state_) return;
      std::unique_lock l(state_->m);
      state_->sender_gone = true;
      auto woken = state_->waiters.take_all();
      l.unlock();
      for (auto& e : woken) e.complete(true);
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;  // empty: reports closed
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        drop();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Receiver() { drop(); }

    boost::asio::awaitable<std::expected<T, OneShotClosed>> recv() {
      auto r = co_await recv_unless_cancelled();
      if (!r) throw boost::system::system_error(boost::asio::error::operation_aborted);
      co_return std::move(*r);
    }
    // As recv, none when the wait is cancelled (see detail::park_unless_cancelled).
    boost::asio::awaitable<std::optional<std::expected<T, OneShotClosed>>> recv_unless_cancelled() {
      if (!state_) co_return std::unexpected(OneShotClosed{});
      auto s = state_;
      std::weak_ptr<State> weak = s;
      auto park_enqueue = [s](std::uint64_t id, detail::Completion<bool> c) {
            std::unique_lock l(s->m);
            if (s->value || s->sender_gone) {
              l.unlock();
              c(true);
              return;
            }
            s->waiters.push(id, std::move(c));
          };
      auto park_cancel = [weak](std::uint64_t id) {
            if (auto st = weak.lock()) {
              std::unique_lock l(st->m);
              auto e = st->waiters.remove(id);
              l.unlock();
              if (e) e->complete(std::nullopt);
            }
          };
      const auto woken = co_await detail::park_unless_cancelled<bool>(std::move(park_enqueue), std::move(park_cancel));
      // Woken, then cancelled by the race it lost: the value stays for the next receive.
      const auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (!woken || cs.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
      co_return take();
    }
    // Empty optional while nothing was sent and the sender is still there.
    std::optional<std::expected<T, OneShotClosed>> try_recv() {
      if (!state_) return std::unexpected(OneShotClosed{});
      {
        std::lock_guard l(state_->m);
        if (!state_->value && !state_->sender_gone) return std::nullopt;
      }
      return take();
    }

   private:
    friend struct OneShot;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::expected<T, OneShotClosed> take() {
      std::lock_guard l(state_->m);
      if (!state_->value) return std::unexpected(OneShotClosed{});
      T v = std::move(*state_->value);
      state_->value.reset();
      return v;
    }
    void drop() noexcept {
      if (!state_) return;
      std::lock_guard l(state_->m);
      state_->receiver_gone = true;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

template <class T>
std::pair<typename OneShot<T>::Sender, typename OneShot<T>::Receiver> make_oneshot() {
  return OneShot<T>::make();
}

// ---------------------------------------------------------------------------------------------
// BoundedQueue: multi-producer, single-consumer, at most `capacity` queued values. Senders wait
// for room in FIFO order. recv() yields nullopt once the queue is closed (by the receiver, or
// by the last sender going) and drained.

template <class T>
struct QueueClosed {
  T value;  // the value that was not queued
};
template <class T>
struct QueueFull {
  T value;
};

template <class T>
class BoundedQueue {
  struct PendingSend {
    std::shared_ptr<std::optional<T>> holder;  // emptied when the value is queued
  };
  struct State {
    std::mutex m;
    std::size_t capacity;
    std::deque<T> items;
    std::size_t senders = 0;
    bool closed = false;
    detail::WaitQueue<bool, PendingSend> send_waiters;  // true: the value was queued
    detail::WaitQueue<bool> recv_waiters;
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  };
  using SendEntry = typename detail::WaitQueue<bool, PendingSend>::Entry;
  using RecvEntry = typename detail::WaitQueue<bool>::Entry;

  static void close_state(const std::shared_ptr<State>& s) {
    typename detail::WaitQueue<bool, PendingSend>::Entries senders;
    typename detail::WaitQueue<bool>::Entries receivers;
    {
      std::lock_guard l(s->m);
      if (s->closed) return;
      s->closed = true;
      senders = s->send_waiters.take_all();
      receivers = s->recv_waiters.take_all();
    }
    for (auto& e : senders) e.complete(false);
    for (auto& e : receivers) e.complete(true);
  }

 public:
  class Sender {
   public:
    Sender(const Sender& o) : state_(o.state_) {
      std::lock_guard l(state_->m);
      ++state_->senders;
    }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(state_, o.state_);
      return *this;
    }
    ~Sender() {
      if (!state_) return;
      bool last = false;
      {
        std::lock_guard l(state_->m);
        last = --state_->senders == 0;
      }
      if (last) close_state(state_);
    }

    // Waits for room; QueueClosed gives the value back when the queue is closed.
    boost::asio::awaitable<std::expected<void, QueueClosed<T>>> send(T value) {
      {
        std::unique_lock l(state_->m);
        if (state_->closed) co_return std::unexpected(QueueClosed<T>{std::move(value)});
        if (state_->send_waiters.empty() && state_->items.size() < state_->capacity) {
          push_locked(l, std::move(value));
          co_return std::expected<void, QueueClosed<T>>{};
        }
      }
      auto s = state_;
      std::weak_ptr<State> weak = s;
      // The value waits in the queue's line; on close or cancel it comes back here.
      auto holder = std::make_shared<std::optional<T>>(std::move(value));
      auto park_enqueue = [s, holder](std::uint64_t id, detail::Completion<bool> c) {
            std::unique_lock l(s->m);
            if (s->closed) {
              l.unlock();
              c(false);
              return;
            }
            if (s->send_waiters.empty() && s->items.size() < s->capacity) {
              s->items.push_back(std::move(**holder));
              holder->reset();
              auto r = s->recv_waiters.pop_front();
              l.unlock();
              if (r) r->complete(true);
              c(true);
              return;
            }
            s->send_waiters.push(id, std::move(c), PendingSend{holder});
          };
      auto park_cancel = [weak](std::uint64_t id) {
            if (auto st = weak.lock()) {
              std::unique_lock l(st->m);
              auto e = st->send_waiters.remove(id);
              l.unlock();
              if (e) e->complete(std::nullopt);
            }
          };
      const bool queued = co_await detail::park<bool>(std::move(park_enqueue), std::move(park_cancel));
      if (queued) co_return std::expected<void, QueueClosed<T>>{};
      // Closed while waiting: the value is still in the holder.
      co_return std::unexpected(QueueClosed<T>{std::move(**holder)});
    }
    std::expected<void, std::variant<QueueFull<T>, QueueClosed<T>>> try_send(T value) {
      std::unique_lock l(state_->m);
      if (state_->closed) return std::unexpected(QueueClosed<T>{std::move(value)});
      if (!state_->send_waiters.empty() || state_->items.size() >= state_->capacity)
        return std::unexpected(QueueFull<T>{std::move(value)});
      push_locked(l, std::move(value));
      return {};
    }
    bool is_closed() const {
      std::lock_guard l(state_->m);
      return state_->closed;
    }

   private:
    friend class BoundedQueue;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { ++state_->senders; }
    void push_locked(std::unique_lock<std::mutex>& l, T value) {
      state_->items.push_back(std::move(value));
      auto r = state_->recv_waiters.pop_front();
      l.unlock();
      if (r) r->complete(true);
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        drop();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Receiver() { drop(); }

    boost::asio::awaitable<std::optional<T>> recv() {
      auto r = co_await recv_unless_cancelled();
      if (!r) throw boost::system::system_error(boost::asio::error::operation_aborted);
      co_return std::move(*r);
    }
    // As recv, none when the wait is cancelled (see detail::park_unless_cancelled).
    boost::asio::awaitable<std::optional<std::optional<T>>> recv_unless_cancelled() {
      using Received = std::optional<std::optional<T>>;
      for (;;) {
        // A wait that lost its race takes nothing: the value stays for the next receive.
        const auto cs = co_await boost::asio::this_coro::cancellation_state;
        if (cs.cancelled() != boost::asio::cancellation_type::none) co_return Received();
        if (auto v = try_recv()) co_return Received(std::move(v));
        {
          std::lock_guard l(state_->m);
          if (state_->closed && state_->items.empty()) co_return Received(std::optional<T>());
        }
        auto s = state_;
        std::weak_ptr<State> weak = s;
        auto park_enqueue = [s](std::uint64_t id, detail::Completion<bool> c) {
              std::unique_lock l(s->m);
              if (!s->items.empty() || s->closed) {
                l.unlock();
                c(true);
                return;
              }
              s->recv_waiters.push(id, std::move(c));
            };
        auto park_cancel = [weak](std::uint64_t id) {
              if (auto st = weak.lock()) {
                std::unique_lock l(st->m);
                auto e = st->recv_waiters.remove(id);
                l.unlock();
                if (e) e->complete(std::nullopt);
              }
            };
        const auto woken = co_await detail::park_unless_cancelled<bool>(std::move(park_enqueue), std::move(park_cancel));
        if (!woken) co_return Received();
      }
    }
    std::optional<T> try_recv() {
      std::unique_lock l(state_->m);
      if (state_->items.empty()) return std::nullopt;
      T v = std::move(state_->items.front());
      state_->items.pop_front();
      // Room for the first waiting sender.
      std::optional<SendEntry> admitted;
      if (!state_->send_waiters.empty() && state_->items.size() < state_->capacity) {
        admitted = state_->send_waiters.pop_front();
        state_->items.push_back(std::move(**admitted->extra.holder));
        admitted->extra.holder->reset();
      }
      l.unlock();
      if (admitted) admitted->complete(true);
      return v;
    }
    // For a wait on several sources: calls `c` once a value or the close is there (at once
    // when one already is). forget_waiter takes a call that has not come back.
    void when_ready(std::uint64_t id, detail::Completion<bool> c) {
      std::unique_lock l(state_->m);
      if (!state_->items.empty() || state_->closed) {
        l.unlock();
        c(true);
        return;
      }
      state_->recv_waiters.push(id, std::move(c));
    }
    void forget_waiter(std::uint64_t id) {
      std::unique_lock l(state_->m);
      auto e = state_->recv_waiters.remove(id);
      l.unlock();
    }
    // True once the queue is closed and nothing is left in it.
    bool is_closed_and_drained() const {
      std::lock_guard l(state_->m);
      return state_->closed && state_->items.empty();
    }
    // Refuses further sends; queued values can still be received.
    void close() { close_state(state_); }
    std::size_t size() const {
      std::lock_guard l(state_->m);
      return state_->items.size();
    }

   private:
    friend class BoundedQueue;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void drop() noexcept {
      if (state_) close_state(state_);
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto s = std::make_shared<State>(capacity);
    return {Sender(s), Receiver(s)};
  }
};

template <class T>
std::pair<typename BoundedQueue<T>::Sender, typename BoundedQueue<T>::Receiver> make_bounded_queue(
    std::size_t capacity) {
  return BoundedQueue<T>::make(capacity);
}

// ---------------------------------------------------------------------------------------------
// Tasks. Each task runs on a strand of its own over the given executor, so cancellation is
// delivered on the task's own executor. Stopping never waits: abort()/cancel_all() signal and
// return, so they are safe to call from inside the task they stop.

class TaskHandle {
 public:
  struct State;
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

  // Asks the task to stop at its next cancellable wait; returns at once.
  void abort() const;
  bool is_finished() const;
  // Waits until the task has ended (normally, by cancellation or by an exception). Must not be
  // awaited from the task itself.
  boost::asio::awaitable<void> join() const;
  // The exception that ended the task, if any (cancellation counts as operation_aborted).
  std::exception_ptr error() const;
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend class TaskGroup;
  std::shared_ptr<State> state_;
};

using TaskErrorHandler = std::function<void(std::exception_ptr)>;

// Starts `task` detached on a fresh strand over `ex`.
TaskHandle spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                      TaskErrorHandler on_error = {});

class DeferredJson;
// The same with `context` as the task's own diagnostic context for its whole life, as if its
// body ran under with_diagnostic_scope, without a second task for the scope.
TaskHandle spawn_task_in_context(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                                 std::shared_ptr<const DeferredJson> context);

namespace detail {
// Keeps a coroutine lambda (and its captures) alive for as long as its coroutine runs.
template <class F>
boost::asio::awaitable<void> call_owned(F f) {
  co_await f();
}
}  // namespace detail

// Same for a callable returning awaitable<void>; the callable lives as long as the task.
template <class F>
  requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&>
TaskHandle spawn_task(const boost::asio::any_io_executor& ex, F f, TaskErrorHandler on_error = {}) {
  return spawn_task(ex, detail::call_owned(std::move(f)), std::move(on_error));
}

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor ex);
  ~TaskGroup();  // cancels what still runs; does not wait
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  TaskHandle spawn(boost::asio::awaitable<void> task);
  // With `context` as the task's own diagnostic context (see spawn_task_in_context).
  TaskHandle spawn_in_context(boost::asio::awaitable<void> task, std::shared_ptr<const DeferredJson> context);
  // A callable returning awaitable<void>; it lives as long as its task.
  template <class F>
    requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&>
  TaskHandle spawn(F f) {
    return spawn(detail::call_owned(std::move(f)));
  }
  // Emits cancellation to every running task and returns at once.
  void cancel_all();
  // Completes once every task spawned so far has ended.
  boost::asio::awaitable<void> wait_all();
  std::size_t running() const;
  // Exceptions that end tasks (other than cancellation) go here; dropped when unset.
  void set_error_handler(TaskErrorHandler handler);

  struct Shared;

 private:
  TaskHandle spawn_with(boost::asio::awaitable<void> task, std::optional<std::shared_ptr<const DeferredJson>> context);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane
