#include "shared/messages.hpp"

#include <array>

namespace corvane::shared {

namespace {

template <class... Ms>
constexpr std::array<std::string_view, sizeof...(Ms)> names_of(std::variant<Ms...>*) {
  return {Ms::full_name...};
}

constexpr auto device_method_names = names_of(static_cast<DeviceServiceRequest*>(nullptr));

}  // namespace

std::string_view device_method_name(std::size_t index) noexcept {
  return index < device_method_names.size() ? device_method_names[index] : std::string_view{};
}

std::string_view device_method_name(const DeviceServiceRequest& request) noexcept {
  return device_method_name(request.index());
}

std::string reverse_code(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  std::size_t end = code.size();
  while (end > 0) {
    // Step back over continuation bytes to the start of the character.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(code[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    out.append(code.substr(start, end - start));
    end = start;
  }
  return out;
}

}  // namespace corvane::shared
