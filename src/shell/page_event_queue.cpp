/*
 * Holds named events between the threads that emit them and the one that hands them to the page.
 * Each push takes a rising number under the mutex, mark() reads the latest number, and take()
 * removes the leading events up to such a mark.
 */
#include "shell/page_event_queue.hpp"

#include <algorithm>

#include "app/page_events.hpp"

namespace corvane::shell {

bool PageEventQueue::push(std::string name, std::shared_ptr<const platform::EventPayload> payload) {
  std::lock_guard l(m_);
  // Counted even when the snapshot is merged below: the entry keeps its older, lower place, so a
  // mark taken now still covers it.
  const std::uint64_t place = ++pushed_;
  if (page_events::is_state_snapshot(name)) {
    auto held = std::ranges::find_if(waiting_, [&](const Waiting& w) { return w.event.name == name; });
    if (held != waiting_.end()) {
      // Publishers write outside their lock, so a lower version can come second; the page
      // would drop it after the higher one anyway.
      const auto kept = held->event.payload->snapshot_version();
      const auto offered = payload->snapshot_version();
      // With version 7 waiting, 6 is dropped while 7 or 8 replaces it; if either has no version,
      // the later push wins.
      if (!kept || !offered || *offered >= *kept) held->event.payload = std::move(payload);
      return false;
    }
  }
  const bool was_empty = waiting_.empty();
  waiting_.push_back(Waiting{place, Event{std::move(name), std::move(payload)}});
  return was_empty;
}

std::uint64_t PageEventQueue::mark() const {
  std::lock_guard l(m_);
  return pushed_;
}

PageEventQueue::Clock::duration PageEventQueue::wait(Clock::time_point now) const {
  std::lock_guard l(m_);
  if (!last_batch_ || now >= *last_batch_ + kFrame) return Clock::duration::zero();
  return *last_batch_ + kFrame - now;
}

std::vector<PageEventQueue::Event> PageEventQueue::take(Clock::time_point now, std::optional<std::uint64_t> up_to) {
  std::lock_guard l(m_);
  std::vector<Event> out;
  // Places rise along the vector: 3, 5, 6 with mark 5 gives the first two.
  auto end = waiting_.begin();
  while (end != waiting_.end() && (!up_to || end->place <= *up_to)) ++end;
  out.reserve(static_cast<std::size_t>(end - waiting_.begin()));
  for (auto it = waiting_.begin(); it != end; ++it) out.push_back(std::move(it->event));
  waiting_.erase(waiting_.begin(), end);
  // An empty take must not delay the next batch.
  if (!out.empty()) last_batch_ = now;
  return out;
}

bool PageEventQueue::empty() const {
  std::lock_guard l(m_);
  return waiting_.empty();
}

}  // namespace corvane::shell
