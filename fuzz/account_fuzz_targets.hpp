#pragma once
// Fuzz entry point of the account administration readers (`AccountsPage`, `ManagedAccount`),
// shared by the libFuzzer program and the bounded random-input test in test_auth. Traps on a
// broken invariant; every refusal must come back as a non-empty message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/account_admin.hpp"
#include "foundation/json.hpp"

namespace corvane::fuzz {

inline void expect_account(bool ok) {
  if (!ok) __builtin_trap();
}

// What was read is written back in full and reads again as the same record.
template <class T, class Read>
void check_account_reader(std::string_view text, Read read) {
  auto record = read(text);
  if (!record) {
    expect_account(!record.error().empty());
    return;
  }
  const std::string written = dump_compact(auth::to_json(*record));
  auto again = read(written);
  expect_account(again.has_value());
  if (again) expect_account(*again == *record);
}

inline int fuzz_account_readers(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_account_reader<auth::AccountsPage>(text, [](std::string_view t) { return auth::read_accounts_page_text(t); });
  check_account_reader<auth::ManagedAccount>(text,
                                             [](std::string_view t) { return auth::read_managed_account_text(t); });
  return 0;
}

}  // namespace corvane::fuzz
