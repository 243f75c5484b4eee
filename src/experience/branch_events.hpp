#pragma once
// The runtime event channel: unbounded, many senders (one per branch task), one reader (the run
// task). The reader takes everything queued in one go, so a step's several reports cost one lock
// on each side and no copy; both sides reuse their buffers.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "experience/engine_types.hpp"
#include "foundation/wait_queue.hpp"

namespace corvane::experience {

class BranchEventChannel {
  struct State {
    std::mutex m;
    std::vector<BranchEvent> items;
    std::size_t senders = 0;
    bool closed = false;
    // The task (branch and generation) all queued events come from, while they come from one.
    BranchIndex sole_branch = 0;
    std::uint64_t sole_generation = 0;
    bool mixed = false;
    std::optional<std::pair<std::uint64_t, detail::Completion<bool>>> waiter;
  };

  static constexpr std::size_t kSwapLimit = 64;

  // Notes the sender of events about to be queued; true while everything queued is its own.
  static bool note_sender(State& s, const BranchEvent& first) {
    if (s.items.empty()) {
      s.sole_branch = first.branch;
      s.sole_generation = first.generation;
      s.mixed = false;
    } else if (s.sole_branch != first.branch || s.sole_generation != first.generation) {
      s.mixed = true;
    }
    return !s.mixed;
  }

  static void close_state(State& s) {
    std::optional<detail::Completion<bool>> woken;
    {
      std::lock_guard l(s.m);
      if (s.closed) return;
      s.closed = true;
      if (s.waiter) woken = std::move(std::exchange(s.waiter, std::nullopt)->second);
    }
    if (woken) (*woken)(true);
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
      if (last) close_state(*state_);
    }

    // False when the reader is gone (the event is dropped); never waits.
    bool try_send(BranchEvent&& event) {
      std::optional<detail::Completion<bool>> woken;
      {
        std::lock_guard l(state_->m);
        if (state_->closed) return false;
        note_sender(*state_, event);
        state_->items.push_back(std::move(event));
        if (state_->waiter) woken = std::move(std::exchange(state_->waiter, std::nullopt)->second);
      }
      if (woken) (*woken)(true);
      return true;
    }
    // Sends every event of `events` (all of one task) in order under one lock and empties it
    // (its storage is kept); false when the reader is gone (the events are dropped). Never
    // waits. `only_own`, when given, tells whether the channel then holds that task's events
    // alone.
    bool try_send_all(std::vector<BranchEvent>& events, bool* only_own = nullptr) {
      if (events.empty()) {
        if (only_own) {
          std::lock_guard l(state_->m);
          *only_own = state_->items.empty() || !state_->mixed;
        }
        return true;
      }
      std::optional<detail::Completion<bool>> woken;
      bool sent = false;
      {
        std::lock_guard l(state_->m);
        if (!state_->closed) {
          sent = true;
          const bool own = note_sender(*state_, events.front());
          if (only_own) *only_own = own;
          // Swapped when the reader has taken everything, unless the channel's storage has
          // grown large: a sender never leaves with the run's big buffer (freeing it would
          // hand its pages back to the system, to be faulted in again as the channel grows).
          if (state_->items.empty() && state_->items.capacity() <= std::max(events.capacity(), kSwapLimit))
            state_->items.swap(events);
          else
            for (auto& e : events) state_->items.push_back(std::move(e));
          if (state_->waiter) woken = std::move(std::exchange(state_->waiter, std::nullopt)->second);
        }
      }
      events.clear();
      if (woken) (*woken)(true);
      return sent;
    }

   private:
    friend class BranchEventChannel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) { ++state_->senders; }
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

    // Appends everything queued, in sending order, to `out`.
    void take_all(std::vector<BranchEvent>& out) {
      std::lock_guard l(state_->m);
      if (out.empty()) {
        out.swap(state_->items);
        return;
      }
      for (auto& e : state_->items) out.push_back(std::move(e));
      state_->items.clear();
    }
    std::optional<BranchEvent> try_recv() {
      std::lock_guard l(state_->m);
      if (state_->items.empty()) return std::nullopt;
      BranchEvent e = std::move(state_->items.front());
      state_->items.erase(state_->items.begin());
      return e;
    }
    // For a wait on several sources: calls `c` once an event or the close is there (at once
    // when one already is). forget_waiter takes a call that has not come back.
    void when_ready(std::uint64_t id, detail::Completion<bool> c) {
      std::unique_lock l(state_->m);
      if (!state_->items.empty() || state_->closed) {
        l.unlock();
        c(true);
        return;
      }
      state_->waiter.emplace(id, std::move(c));
    }
    void forget_waiter(std::uint64_t id) {
      std::optional<detail::Completion<bool>> dropped;  // destroyed outside the lock
      std::lock_guard l(state_->m);
      if (state_->waiter && state_->waiter->first == id)
        dropped = std::move(std::exchange(state_->waiter, std::nullopt)->second);
    }
    bool is_closed_and_drained() const {
      std::lock_guard l(state_->m);
      return state_->closed && state_->items.empty();
    }
    // Refuses further sends; queued events can still be taken.
    void close() { close_state(*state_); }

   private:
    friend class BranchEventChannel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void drop() noexcept {
      if (state_) close_state(*state_);
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace corvane::experience
