#pragma once
// Fuzz entry of what the account service answers to sign-in, refresh and the offline-grant
// request, shared by the libFuzzer program and the bounded random-input test in test_auth: the
// success bodies, an error answer's status, headers and body, and Retry-After. Traps on a broken
// invariant.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/account_requests.hpp"
#include "auth/offline_grant.hpp"
#include "foundation/record_reader.hpp"

namespace corvane::fuzz {

inline void expect_answer(bool ok) {
  if (!ok) __builtin_trap();
}

// The input: two bytes of status, then header lines ("name: value\n") up to an empty line,
// then the body. The body is also read as each success answer.
inline int fuzz_account_answers(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto login = read_json_text<auth::ApiLoginResponse>(text);
  if (!login) expect_answer(!login.error().empty());
  const auto grant = read_json_text<auth::ApiOfflineGrantResponse>(text);
  if (!grant) expect_answer(!grant.error().empty());

  auth::HttpResponse response;
  std::string_view rest = text;
  if (rest.size() >= 2) {
    response.status = 100u + (static_cast<unsigned>(static_cast<std::uint8_t>(rest[0])) << 8 |
                              static_cast<std::uint8_t>(rest[1])) % 500u;
    rest.remove_prefix(2);
  }
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  response.body = std::string(rest);
  const SystemTime now{std::chrono::seconds(1'767'225'600)};
  const auto failure = auth::read_api_error(response, now);
  expect_answer(failure.status == response.status);
  const bool server_side = response.status >= 500 && response.status <= 599;
  expect_answer(failure.kind == (server_side ? auth::AccountRequestError::Kind::ServiceUnavailable
                                             : auth::AccountRequestError::Kind::Rejected));
  (void)failure.text();
  const auto delay = auth::backoff_delay(3, failure.retry_after);
  expect_answer(delay.count() >= 60 && delay.count() <= 4294967295LL);
  const auto command = auth::AccountCommandError::from(failure);
  expect_answer(command.code == failure.code);
  (void)auth::parse_http_date(text);
  return 0;
}

}  // namespace corvane::fuzz
