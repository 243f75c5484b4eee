/*
 * Gives tests of the experience API a signed-in starting point and the JSON they feed to the
 * simulated service. The builders nest: a revision carries a content object, and a test either
 * stores the result in the service or compares against it. The fixture signs in during SetUp, then
 * drives each API task to its result on the runtime. Its other helpers read back what the service
 * saw and whether requests can still be made.
 */
#pragma once
// A signed-in application against the simulated cloud service over real TLS, in virtual
// time, with helpers that build the service's records.
#include <string>

#include <nlohmann/json.hpp>

#include "app/account_scope.hpp"
#include "auth/signin_support.hpp"
#include "sync/experience_api.hpp"

namespace corvane::sync::api_test {

using nlohmann::json;
using test_peers::CloudReply;

inline const std::string kLocation = "loc-1";
// Spells out the value of kLocation, so the two must change together.
inline const std::string kPrefix = "/locations/loc-1/experiences";

inline json content_json(const std::string& name = "Demo") {
  return json{{"name", name},
              {"start_message", ""},
              {"initialized", true},
              {"archived", false},
              {"viewport", {{"x", 0.0}, {"y", 0.0}, {"zoom", 1.0}}},
              {"nodes", json::array({{{"id", "n1"}, {"type", "story"}, {"position", {{"x", 1.5}, {"y", 2.0}}}}})},
              {"edges", json::array()},
              {"label", nullptr}};
}

// An upload body (the local revision's form).
inline json revision_json(const std::string& experience_id, const std::string& revision_id,
                          std::optional<std::string> parent = std::nullopt, const std::string& lineage = "lin-1") {
  json r = json::object();
  r["format_version"] = 1;
  r["revision_id"] = revision_id;
  r["experience_id"] = experience_id;
  r["lineage_id"] = lineage;
  r["parent_revision_id"] = parent ? json(*parent) : json(nullptr);
  r["source_device_id"] = "Controller-0123456789ab";
  r["kind"] = "automatic";
  r["edited_at"] = "2026-01-01T10:00:00Z";
  r["editor_user_id"] = "user-1";
  r["editor_name"] = "Ada Lovelace";
  // Derived from the identifier, not from the content: r1 gives hash-r1 whatever the content
  // holds.
  r["content_hash"] = "hash-" + revision_id;
  r["schema_version"] = 1;
  r["content"] = content_json();
  return r;
}

class ExperienceApi : public auth::signin_test::AuthSignIn {
 protected:
  template <class T>
  T run(Task<T> task) {
    return auth::signin_test::run_task(*runtime, std::move(task));
  }
  void SetUp() override {
    AuthSignIn::SetUp();
    login_quiet();
  }
  std::vector<test_peers::SeenRequest> experience_requests() {
    std::vector<test_peers::SeenRequest> out;
    for (auto& r : peer.requests())
      if (r.path.rfind("/locations/", 0) == 0) out.push_back(r);
    return out;
  }
  // Judged by whether a request context can be had, the same thing a fetch needs, rather than by a
  // stored flag.
  bool online() {
    auto context = run(experience_request_context(*app));
    return context.has_value();
  }
  storage::StorageScope scope() {
    auto s = app->state<storage::StorageManager>().current_scope(app::scope_storage_host(*app));
    // EXPECT does not stop the test, hence the empty scope returned on failure.
    EXPECT_TRUE(s.has_value());
    return s ? *s : storage::StorageScope{};
  }
};

}  // namespace corvane::sync::api_test
