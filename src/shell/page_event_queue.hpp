#pragma once
// The events on their way to the page, let out in one batch a window frame: a burst of device
// reports wakes the window's thread once and is broadcast once, not once a report.
// While a batch waits, a state snapshot takes the place of the one of the same event already
// waiting (or is dropped when that one carries a higher version), so the page gets the newest
// state no later than it would have got the older one. Every other event is kept, in order.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace corvane::shell {

// A payload whose text is already written.
class TextPayload final : public platform::EventPayload {
 public:
  explicit TextPayload(std::string text) : text_(std::move(text)) {}
  std::string json() const override { return text_; }

 private:
  std::string text_;
};

class PageEventQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // One frame of a 60 Hz display.
  static constexpr Clock::duration kFrame = std::chrono::microseconds(16'667);

  struct Event {
    std::string name;
    std::shared_ptr<const platform::EventPayload> payload;
  };

  // True when nothing was waiting: the window's thread is to be woken for this one.
  bool push(std::string name, std::shared_ptr<const platform::EventPayload> payload);

  // The place in the queue of the last event pushed so far (an answer posted now goes after it).
  std::uint64_t mark() const;

  // How long the waiting events are to wait: none when the last batch left a frame ago.
  Clock::duration wait(Clock::time_point now) const;

  // The waiting events in their order, up to `up_to` (a mark); `now` is when they leave.
  std::vector<Event> take(Clock::time_point now, std::optional<std::uint64_t> up_to = std::nullopt);

  bool empty() const;

 private:
  struct Waiting {
    std::uint64_t place;
    Event event;
  };

  mutable std::mutex m_;
  std::vector<Waiting> waiting_;
  std::uint64_t pushed_ = 0;
  std::optional<Clock::time_point> last_batch_;
};

}  // namespace corvane::shell
