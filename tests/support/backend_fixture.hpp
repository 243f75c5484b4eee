#pragma once
// A fixture the front end's readers are tested against: what the back end writes now must be
// what the file holds. UPDATE_BACKEND_FIXTURE=1 writes the file again first, so a change of
// shape fails here until it is written, and then fails there if a reader no longer takes it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/json.hpp"

namespace corvane::test_support {

inline void expect_backend_fixture(const std::string& file, const Json& now) {
  const char* update = std::getenv("UPDATE_BACKEND_FIXTURE");
  if (update && std::string(update) == "1") std::ofstream(file, std::ios::binary) << now.dump(2) << "\n";
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << "cannot open " << file;
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(parse_json(text.str()).value_or(Json()), now) << file << ": write it again with UPDATE_BACKEND_FIXTURE=1";
}

}  // namespace corvane::test_support
