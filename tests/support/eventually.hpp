#pragma once
// Polls (real time) until `done` holds; false when it never did within `limit`. The waiting
// itself asserts nothing about timing, and virtual time does not move.
#include <chrono>
#include <thread>

namespace corvane::test_support {

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace corvane::test_support
