// The sign-in snapshot as the page receives it in `auth-state-changed`, signed in and signed out,
// checked in as fixtures/auth_page_payloads.json, which the front end's event checks are tested
// against (frontend/src/lib/service/events.test.ts). Its ids and times differ from run to run, so
// what is held here is its shape: every key and the JSON type of every value. A change of shape
// fails here until the file is written again with UPDATE_BACKEND_FIXTURE=1, and then
// fails there until the page's check follows.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/backend_fixture.hpp"
#include "auth/signin_support.hpp"

namespace corvane::auth::signin_test {
namespace {

const std::string kAuthPayloadFixture = std::string(CORVANE_AUTH_FIXTURES) + "/auth_page_payloads.json";

// The keys and value types of a JSON value, all the way down; a list by the shapes of its items.
Json auth_payload_shape(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = auth_payload_shape(item);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(auth_payload_shape(item));
    return out;
  }
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  return "string";
}

TEST_F(AuthSignIn, TheCheckedInSnapshotsHaveTheShapeTheBackEndWrites) {
  Json payloads = Json::object();
  login_quiet();
  payloads["signed_in"] = announced();
  ASSERT_EQ(payloads["signed_in"]["phase"], "authenticated");
  ASSERT_EQ(call_json("auth_logout")["phase"], "signed_out");
  payloads["signed_out"] = announced();
  ASSERT_EQ(payloads["signed_out"]["phase"], "signed_out");
  EXPECT_FALSE(payloads["signed_in"]["accounts"].empty()) << "the saved account is listed";

  auto stored = test_support::read_backend_fixture(kAuthPayloadFixture, payloads);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(json_equal(auth_payload_shape(*stored), auth_payload_shape(payloads)))
      << "the snapshots differ in shape from the checked-in ones; written now:\n" << dump_pretty(payloads);
}

}  // namespace
}  // namespace corvane::auth::signin_test
