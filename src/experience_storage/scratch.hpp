#pragma once
// Per-thread scratch buffers outlive the call that uses them, so that each record does not grow
// a fresh one; one that grew past a bound is let go once its call is over, so a thread does not
// keep its largest record for the life of the process.
#include <cstddef>
#include <deque>
#include <string>
#include <tuple>

namespace corvane::experience_storage {

inline constexpr std::size_t kScratchKeptBytes = std::size_t{1} << 20;

// Any buffer with capacity(): a string or a vector.
template <class Buffer>
void bound_scratch(Buffer& buffer) noexcept {
  if (buffer.capacity() * sizeof(typename Buffer::value_type) > kScratchKeptBytes) Buffer().swap(buffer);
}

inline void bound_scratch(std::deque<std::string>& texts) noexcept {
  std::size_t held = 0;
  for (const auto& text : texts) held += text.capacity();
  if (held > kScratchKeptBytes) std::deque<std::string>().swap(texts);
}

// Bounds its buffers when it goes out of scope, by return or by exception.
template <class... Buffers>
class ScratchScope {
 public:
  explicit ScratchScope(Buffers&... buffers) noexcept : buffers_(buffers...) {}
  ScratchScope(const ScratchScope&) = delete;
  ScratchScope& operator=(const ScratchScope&) = delete;
  ~ScratchScope() {
    std::apply([](auto&... buffer) { (bound_scratch(buffer), ...); }, buffers_);
  }

 private:
  std::tuple<Buffers&...> buffers_;
};

}  // namespace corvane::experience_storage
