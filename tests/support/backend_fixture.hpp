#pragma once
// A fixture the front end's readers are tested against: what the back end writes now must be
// what the file holds. UPDATE_BACKEND_FIXTURE=1 writes the file again first, so a change of
// shape fails here until it is written, and then fails there if a reader no longer takes it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "foundation/json.hpp"

namespace corvane::test_support {

// The file as it stands (none when it can't be read or parsed, which fails the test), written
// from `now` first when asked to.
inline std::optional<Json> read_backend_fixture(const std::string& file, const Json& now) {
  const char* update = std::getenv("UPDATE_BACKEND_FIXTURE");
  if (update && std::string(update) == "1") {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << dump_pretty(now) << "\n";
    EXPECT_TRUE(out.good()) << "cannot write " << file;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot open " << file;
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto stored = parse_json(text.str());
  if (!stored) {
    ADD_FAILURE() << file << ": " << stored.error();
    return std::nullopt;
  }
  return *stored;
}

inline void expect_backend_fixture(const std::string& file, const Json& now) {
  auto stored = read_backend_fixture(file, now);
  if (stored) {
    EXPECT_EQ(*stored, now) << file << ": write it again with UPDATE_BACKEND_FIXTURE=1";
  }
}

// The same, named payload by named payload, so that a failure names the one that changed.
inline void expect_backend_fixture_by_name(const std::string& file, const Json& now) {
  auto stored = read_backend_fixture(file, now);
  if (!stored) return;
  for (const auto& [name, payload] : now.items()) {
    ASSERT_TRUE(stored->contains(name)) << file << " has no " << name;
    EXPECT_TRUE(json_equal((*stored)[name], payload))
        << name << " differs from " << file << " (write it again with UPDATE_BACKEND_FIXTURE=1); written now:\n"
        << dump_pretty(payload);
  }
  EXPECT_EQ(stored->size(), now.size()) << file << " holds payloads the back end no longer writes";
}

}  // namespace corvane::test_support
