/*
 * Wraps a value so that callers reach it through guards that own the lock, one type with an
 * exclusive mutex and the other with shared readers and a single writer. Each acquiring call
 * builds the guard first; the checked ones then test the poison flag and return an error or end
 * the process. A guard that may write sets the flag when it dies during unwinding. The flag stays
 * set, failing checked calls, until clear_poison.
 */
#pragma once
// A value behind a lock that is marked poisoned when an exception unwinds out of a critical
// section, so later users learn the value may be half-updated ("lock poisoned").
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <string_view>
#include <utility>

namespace corvane {

struct Poisoned {
  static constexpr std::string_view message = "lock poisoned";
};

namespace detail {
[[noreturn]] void die_poisoned(std::string_view what) noexcept;
}

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    // The emptied guard has a null owner, so its destructor cannot poison. The exception count is
    // carried over from the acquisition, not taken anew.
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // Comparing with the count at acquisition lets a guard work inside a destructor that runs
      // during unwinding: taken at 1 and released at 1 it leaves the flag alone, while a further
      // exception makes it 2 and poisons. This body runs before lock_ is destroyed, so the next
      // holder already sees the flag.
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }

   private:
    friend class Guarded;
    Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  // Builds the value in place, so T need not be movable.
  template <class... A>
  explicit Guarded(std::in_place_t, A&&... a) : value_(std::forward<A>(a)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  std::expected<Guard, Poisoned> lock() {
    // The flag is read only once the mutex is held, because a failing holder sets it just before
    // unlocking. On the error path g unlocks as it goes out of scope.
    Guard g(this, std::unique_lock(mutex_));
    if (poisoned_.load()) return std::unexpected(Poisoned{});
    return g;
  }
  // For recovery paths that accept a possibly half-updated value.
  Guard lock_ignoring_poison() { return Guard(this, std::unique_lock(mutex_)); }
  // For callers where a poisoned lock is a programming error.
  Guard lock_or_die(std::string_view what = "lock poisoned") {
    Guard g(this, std::unique_lock(mutex_));
    if (poisoned_.load()) detail::die_poisoned(what);
    return g;
  }
  // The lock when it is free at once, poisoned or not; none while another holder has it.
  std::optional<Guard> try_lock_ignoring_poison() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(this, std::move(lock));
  }
  // Runs f(T&) under the lock.
  template <class F>
  auto with(F&& f) -> std::expected<std::invoke_result_t<F, T&>, Poisoned> {
    // g lives until the result has been built, so f's return value is made under the lock. An
    // exception from f unwinds through g and poisons the value.
    auto g = lock();
    if (!g) return std::unexpected(g.error());
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      std::forward<F>(f)(**g);
      return {};
    } else {
      return std::forward<F>(f)(**g);
    }
  }

  // Takes no lock, so the answer may be outdated as soon as it is returned.
  bool is_poisoned() const { return poisoned_.load(); }
  // Resets the flag alone; the value stays as the failed section left it, so repair it first,
  // under a guard that ignores poison.
  void clear_poison() { poisoned_.store(false); }
  void poison_for_test() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

template <class T>
class GuardedRw {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }
    const T& get() const { return *value_; }

   private:
    friend class GuardedRw;
    ReadGuard(const T* v, std::shared_lock<std::shared_mutex> l) : value_(v), lock_(std::move(l)) {}
    // Stays set after a move although the lock has gone, so a moved-from guard must not be read
    // through.
    const T* value_;
    std::shared_lock<std::shared_mutex> lock_;
  };
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      // Same count comparison as in Guarded, made while the exclusive lock is still held.
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }

   private:
    friend class GuardedRw;
    WriteGuard(GuardedRw* owner, std::unique_lock<std::shared_mutex> l)
        : owner_(owner), lock_(std::move(l)), exceptions_(std::uncaught_exceptions()) {}
    GuardedRw* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_;
  };

  GuardedRw() = default;
  explicit GuardedRw(T value) : value_(std::move(value)) {}
  GuardedRw(const GuardedRw&) = delete;
  GuardedRw& operator=(const GuardedRw&) = delete;

  // Readers never poison: they cannot leave the value half-updated.
  std::expected<ReadGuard, Poisoned> read() const {
    // Readers share the lock with each other but wait for a writer, so a flag set by that writer
    // is visible here.
    ReadGuard g(&value_, std::shared_lock(mutex_));
    if (poisoned_.load()) return std::unexpected(Poisoned{});
    return g;
  }
  std::expected<WriteGuard, Poisoned> write() {
    WriteGuard g(this, std::unique_lock(mutex_));
    if (poisoned_.load()) return std::unexpected(Poisoned{});
    return g;
  }
  ReadGuard read_or_die(std::string_view what = "lock poisoned") const {
    ReadGuard g(&value_, std::shared_lock(mutex_));
    if (poisoned_.load()) detail::die_poisoned(what);
    return g;
  }
  WriteGuard write_or_die(std::string_view what = "lock poisoned") {
    WriteGuard g(this, std::unique_lock(mutex_));
    if (poisoned_.load()) detail::die_poisoned(what);
    return g;
  }
  ReadGuard read_ignoring_poison() const { return ReadGuard(&value_, std::shared_lock(mutex_)); }
  WriteGuard write_ignoring_poison() { return WriteGuard(this, std::unique_lock(mutex_)); }

  bool is_poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_.store(false); }
  void poison_for_test() { poisoned_.store(true); }

 private:
  // Mutable so that the const read methods can lock it.
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace corvane
