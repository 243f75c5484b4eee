/*
 * Turns JSON literals and reading results into values that table tests can compare.
 */
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "foundation/json.hpp"

namespace corvane::experience::test {

inline Json parse(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) {
    // ADD_FAILURE marks the test as failed without stopping it, so a null stands in for the value.
    ADD_FAILURE() << "bad test JSON: " << text << ": " << parsed.error();
    return Json(nullptr);
  }
  return std::move(*parsed);
}

// "ok" for a success, else the error text.
template <class T>
std::string outcome(const std::expected<T, std::string>& r) {
  return r ? std::string("ok") : r.error();
}

}  // namespace corvane::experience::test
