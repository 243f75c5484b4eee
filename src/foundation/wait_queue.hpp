#pragma once
// Building blocks of the async primitives: a FIFO of parked coroutines that the owner's mutex
// guards, and a park operation whose waiters can be cancelled through Asio cancellation slots.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace corvane::detail {

// Completes a parked waiter exactly once: with a value, or with nullopt when cancelled.
// Safe to call from any thread; the waiter resumes on its own executor.
template <class T>
using Completion = std::move_only_function<void(std::optional<T>)>;

std::uint64_t next_waiter_id() noexcept;

// True for the operation_aborted error that a cancelled wait throws.
bool is_cancellation(std::exception_ptr error) noexcept;

// Not thread-safe: the owner guards it with its own mutex. Kept in a vector read from a moving
// front: an idle queue holds no memory, which matters for the many small channels of a run.
template <class T, class Extra = std::monostate>
class WaitQueue {
 public:
  struct Entry {
    std::uint64_t id;
    Completion<T> complete;
    Extra extra;
  };
  using Entries = std::vector<Entry>;

  void push(std::uint64_t id, Completion<T> c, Extra extra = {}) {
    entries_.push_back(Entry{id, std::move(c), std::move(extra)});
  }
  // Takes the entry out when it is still parked (the cancel path).
  std::optional<Entry> remove(std::uint64_t id) {
    for (auto it = entries_.begin() + static_cast<std::ptrdiff_t>(head_); it != entries_.end(); ++it) {
      if (it->id == id) {
        Entry e = std::move(*it);
        entries_.erase(it);
        settle();
        return e;
      }
    }
    return std::nullopt;
  }
  std::optional<Entry> pop_front() {
    if (empty()) return std::nullopt;
    Entry e = std::move(entries_[head_++]);
    settle();
    return e;
  }
  Entry& front() { return entries_[head_]; }
  // Everything parked, in order; the queue is left empty.
  Entries take_all() {
    Entries out;
    if (head_ == 0) {
      out.swap(entries_);
    } else {
      out.reserve(size());
      for (std::size_t i = head_; i < entries_.size(); ++i) out.push_back(std::move(entries_[i]));
      entries_.clear();
      head_ = 0;
    }
    return out;
  }
  bool empty() const { return head_ == entries_.size(); }
  std::size_t size() const { return entries_.size() - head_; }

 private:
  // Drops the taken front once it is half the storage, so the front moves in amortised
  // constant time and the storage stays bounded by twice what is parked.
  void settle() {
    if (head_ == entries_.size()) {
      entries_.clear();
      head_ = 0;
    } else if (head_ * 2 >= entries_.size()) {
      entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  Entries entries_;
  std::size_t head_ = 0;
};

// The waiter whose park is being initiated on this thread, 0 when none: a completion during its
// own initiation must not resume it there.
std::uint64_t& initiating_waiter() noexcept;

// How a parked waiter woken with a value resumes. `dispatched`: on the waker's stack when its
// executor allows that (asio::dispatch), saving a trip through the scheduler; during its
// initiation or when cancelled it is posted all the same.
enum class Resumption { posted, dispatched };

// The initiation of a park: `result` holds the value once the handler runs.
template <class T, Resumption How = Resumption::posted, class Enqueue, class Cancel>
auto park_initiation(std::optional<T>& result, Enqueue& enqueue, Cancel& cancel) {
  return [&result, &enqueue, &cancel](auto handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    const std::uint64_t id = next_waiter_id();
    // The slot is set before the waiter becomes visible: once enqueued it may complete on
    // another thread at once.
    if (slot.is_connected()) {
      slot.assign([cancel, id](boost::asio::cancellation_type_t) mutable { cancel(id); });
    }
    Completion<T> c = [&result, id, handler = std::move(handler), work = std::move(work)](std::optional<T> value) mutable {
      auto ex = work.get_executor();
      const bool at_once = How == Resumption::dispatched && value && initiating_waiter() != id;
      auto resume = [&result, handler = std::move(handler), value = std::move(value), work = std::move(work)]() mutable {
        result = std::move(value);
        std::move(handler)();
      };
      if (at_once)
        boost::asio::dispatch(ex, std::move(resume));
      else
        boost::asio::post(ex, std::move(resume));
    };
    if constexpr (How == Resumption::dispatched) {
      auto& current = initiating_waiter();
      const auto outer = std::exchange(current, id);
      enqueue(id, std::move(c));
      current = outer;
    } else {
      enqueue(id, std::move(c));
    }
  };
}

// Parks the calling coroutine. `enqueue(id, completion)` runs during initiation and either
// calls the completion at once or stores it; `cancel(id)` runs when the awaiting operation is
// cancelled and must take the waiter out (completing it with nullopt) if it is still parked.
// Resumes with the value, none when cancelled: the form for a wait that loses a race, which
// must not co_await again once cancelled.
template <class T, class Enqueue, class Cancel>
boost::asio::awaitable<std::optional<T>> park_unless_cancelled(Enqueue enqueue, Cancel cancel) {
  std::optional<T> result;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      park_initiation<T>(result, enqueue, cancel), boost::asio::use_awaitable);
  co_return result;
}

// As park_unless_cancelled, but throws system_error(operation_aborted) when cancelled.
// `Resumption::dispatched`: the waker must hold no lock the waiter takes.
template <class T, Resumption How = Resumption::posted, class Enqueue, class Cancel>
boost::asio::awaitable<T> park(Enqueue enqueue, Cancel cancel) {
  std::optional<T> result;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      park_initiation<T, How>(result, enqueue, cancel), boost::asio::use_awaitable);
  if (!result) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return std::move(*result);
}

}  // namespace corvane::detail
