#include "foundation/hand_off.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/post.hpp>

namespace corvane {
namespace {

thread_local HandOff::Slot* tl_slot = nullptr;

void set_timer(int fd, std::chrono::microseconds after) noexcept {
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(after.count() / 1'000'000);
  spec.it_value.tv_nsec = static_cast<long>(after.count() % 1'000'000) * 1000;
  (void)timerfd_settime(fd, 0, &spec, nullptr);
}

void clear_timer(int fd) noexcept {
  const itimerspec off{};
  (void)timerfd_settime(fd, 0, &off, nullptr);
}

}  // namespace

HandOff::HandOff(std::chrono::microseconds grace) : grace_(grace) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  stop_event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ >= 0 && stop_event_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_event_, &ev) == 0) watcher_ = std::thread([this] { watch(); });
  }
}

HandOff::~HandOff() {
  stop();
  slots_.clear();
  if (stop_event_ >= 0) ::close(stop_event_);
  if (epoll_ >= 0) ::close(epoll_);
}

void HandOff::stop() {
  if (!watcher_.joinable()) return;
  const std::uint64_t one = 1;
  (void)::write(stop_event_, &one, sizeof one);
  watcher_.join();
}

HandOff::Slot::~Slot() { ::close(timer); }

bool HandOff::enter_thread(boost::asio::io_context& io) {
  // Without the watcher nothing kept could be rescued: the thread then keeps nothing.
  if (!watcher_.joinable()) return false;
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) return false;
  auto slot = std::make_unique<Slot>(*this, io, fd);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = slot.get();
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  std::lock_guard l(m_);
  slots_.push_back(std::move(slot));
  tl_slot = slots_.back().get();
  set_outer_run_calls({&Slot::run_begins, &Slot::run_ended, tl_slot});
  return true;
}

void HandOff::leave_thread() noexcept {
  set_outer_run_calls({});
  tl_slot = nullptr;
}

void HandOff::Slot::run_begins(void* self) noexcept {
  auto& slot = *static_cast<Slot*>(self);
  set_timer(slot.timer, slot.owner.grace_);
}

void HandOff::Slot::run_ended(void* self) noexcept {
  auto& slot = *static_cast<Slot*>(self);
  std::lock_guard l(slot.m);
  slot.rescued = false;
  clear_timer(slot.timer);
}

HandOff::Slot* HandOff::keeping_slot(const boost::asio::execution_context& io) noexcept {
  Slot* slot = tl_slot;
  if (!slot || slot->io != &io || !can_call_at_run_end()) return nullptr;
  return slot;
}

void HandOff::keep(Slot& slot, Start start) {
  {
    std::lock_guard l(slot.m);
    if (slot.rescued && slot.kept.empty()) set_timer(slot.timer, slot.owner.grace_);
    slot.kept.push_back(std::move(start));
  }
  slot.end.call_at_run_end();
}

void HandOff::Slot::flush(void* self) noexcept {
  auto& slot = *static_cast<Slot*>(self);
  std::vector<Start> kept;
  {
    std::lock_guard l(slot.m);
    if (slot.kept.empty()) return;
    kept.swap(slot.kept);
  }
  // From a runtime thread these go to its own queue: it runs them next.
  for (auto& start : kept) start();
}

void HandOff::rescue(Slot& slot) {
  std::vector<Start> kept;
  {
    std::lock_guard l(slot.m);
    kept.swap(slot.kept);
    slot.rescued = true;
  }
  // From this thread they go to the shared queue and wake a free runtime thread, which also
  // takes what waits there: the socket and timer wait the busy thread left, what it queued.
  if (kept.empty()) boost::asio::post(*slot.io, [] {});
  for (auto& start : kept) start();
}

void HandOff::watch() {
  epoll_event events[16];
  for (;;) {
    const int n = epoll_wait(epoll_, events, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      auto* slot = static_cast<Slot*>(events[i].data.ptr);
      if (!slot) return;
      std::uint64_t expirations = 0;
      // Read first: a run that ended meanwhile cleared the timer, and rescue then finds nothing.
      if (::read(slot->timer, &expirations, sizeof expirations) > 0) rescue(*slot);
    }
  }
}

}  // namespace corvane
