#pragma once
// Fuzz entry point of the readers of the cloud experience service's answers, shared by the
// libFuzzer program and by the bounded random-input test in test_sync. Traps on a broken
// invariant: a refusal must carry a text, and what is read must read back the same once
// written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sync/experience_api.hpp"
#include "sync/experience_records.hpp"

namespace corvane::fuzz {

inline void expect_cloud(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
void read_and_rewrite(std::string_view text) {
  auto read = sync::read_answer<T>(text);
  if (!read) {
    expect_cloud(!read.error().empty());
    return;
  }
  const std::string written = sync::to_json_text(*read);
  auto again = sync::read_answer<T>(written);
  expect_cloud(again.has_value());
  if (again) expect_cloud(sync::to_json_text(*again) == written);
}

inline int fuzz_cloud_answers(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_and_rewrite<sync::CatalogResponse>(text);
  read_and_rewrite<sync::ExperienceRevisionResponse>(text);
  read_and_rewrite<sync::ExperienceHistoryPage>(text);
  read_and_rewrite<sync::UploadRevisionResult>(text);
  read_and_rewrite<sync::PromotionResult>(text);
  // The service's code is taken as sent, even an empty one.
  auto error = sync::status_error(409, text, std::nullopt);
  expect_cloud(error.status == 409 && !error.retryable);
  return 0;
}

}  // namespace corvane::fuzz
