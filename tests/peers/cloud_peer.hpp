#pragma once
// A simulated cloud account service: HTTPS on 127.0.0.1 with a certificate of a test
// authority, accounts with passwords, tokens and signed offline grants, the administration of
// each location's accounts, and replies that a test can script per path (status, body,
// Retry-After, malformed JSON, a delay, a hold until released, or no answer at all). Paths are
// the raw request targets, query included.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/test_authority.hpp"

namespace corvane::test_peers {

struct CloudAccount {
  std::string user_id = "user-1";
  std::string email = "ada@example.com";
  std::string password = "correct horse";
  std::string first_name = "Ada";
  std::string last_name = "Lovelace";
  bool email_verified = true;
  std::string user_type = "owner";
  std::string location_id = "loc-1";
  std::string location_name = "Main Hall";
  std::string location_alias = "main";
  std::string unlock_mode = "automatic";  // set by each "/login" from its stay_signed_in
  std::uint64_t offline_valid_until = 4102444800;  // 2100-01-01
  bool grant_revoked = false;
  bool issue_session_token = true;  // false: answers carry only access and refresh tokens
  // The grant's `password_verifier` (a PHC string) for accounts that unlock with a password.
  std::optional<std::string> password_verifier;
  // Administration: "pending_verification", "active" or "retired"; creation in Unix ms.
  std::string status = "active";
  std::optional<std::int64_t> created_at;
};

struct CloudReply {
  // wire: `wire` written as it is (a head and body made by hand), then closed, or left open
  // until the client gives up when `stall` is set. applied_then_dropped: the service's own
  // answer is applied, then the connection closes unanswered.
  enum class Kind { normal, respond, silence, close, wire, applied_then_dropped };
  Kind kind = Kind::respond;
  int status = 200;
  std::string body;  // sent as it is (malformed JSON too)
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // real time, before answering
  bool hold = false;                   // wait until release(path)
  std::string wire;                    // Kind::wire
  bool stall = false;                  // Kind::wire

  // The service's own answer, after the delay or hold.
  static CloudReply normal(std::chrono::milliseconds delay = {}) {
    CloudReply r;
    r.kind = Kind::normal;
    r.delay = delay;
    return r;
  }
  static CloudReply held() {
    CloudReply r = normal();
    r.hold = true;
    return r;
  }
  static CloudReply error(int status, std::string code, std::optional<std::string> retry_after = std::nullopt) {
    CloudReply r;
    r.status = status;
    r.body = nlohmann::json{{"error", code}}.dump();
    if (retry_after) r.headers.emplace_back("Retry-After", *retry_after);
    return r;
  }
  static CloudReply raw(int status, std::string body) {
    CloudReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static CloudReply silence() {
    CloudReply r;
    r.kind = Kind::silence;
    return r;
  }
  static CloudReply close_connection() {
    CloudReply r;
    r.kind = Kind::close;
    return r;
  }
  static CloudReply raw_wire(std::string bytes, bool stall_after = false) {
    CloudReply r;
    r.kind = Kind::wire;
    r.wire = std::move(bytes);
    r.stall = stall_after;
    return r;
  }
  static CloudReply applied_then_dropped() {
    CloudReply r;
    r.kind = Kind::applied_then_dropped;
    return r;
  }
  static CloudReply with_headers(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    CloudReply r = raw(status, std::move(body));
    r.headers = std::move(headers);
    return r;
  }
};

struct SeenRequest {
  std::string method;
  std::string path;  // the raw request target, query included
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  int key_exchange_group = 0;  // the OpenSSL id of the group the connection's handshake settled on
  nlohmann::json json() const;
};

class CloudPeer {
 public:
  // Serves on 127.0.0.1 with a certificate for 127.0.0.1 and "localhost" from its own authority.
  CloudPeer();
  // Serves with the given certificate (for name-check tests).
  CloudPeer(TestAuthority authority, TestCertificate certificate);
  ~CloudPeer();
  CloudPeer(const CloudPeer&) = delete;
  CloudPeer& operator=(const CloudPeer&) = delete;

  std::string base_url() const;  // "https://127.0.0.1:<port>"
  std::uint16_t port() const;
  const std::string& ca_pem() const { return authority_.cert_pem; }
  // "<key id>:<standard base64 public key>" for the offline-grant key setting.
  std::string public_keys_setting() const;
  const std::string& key_id() const { return key_id_; }

  void add_account(CloudAccount account);
  void update_account(const std::string& user_id, const std::function<void(CloudAccount&)>& change);
  // The next request to `path` gets `reply` (queued, first in first out). A request whose
  // target has a query takes what is scripted for the whole target, else for its path.
  void script(const std::string& path, CloudReply reply);
  // Every request to `path` gets `reply` until cleared.
  void set_default(const std::string& path, CloudReply reply);
  void clear_default(const std::string& path);
  // Lets held requests to `path` go on.
  void release(const std::string& path);
  // Requests of `path` currently waiting on a hold.
  std::size_t held_count(const std::string& path) const;

  // --- account administration --------------------------------------------------------
  // The accounts of a location in the order they were added (every field as kept).
  std::vector<CloudAccount> location_accounts(const std::string& location_id) const;
  // Adds `count` user accounts "<prefix>-<n>@example.com" to the location.
  void add_location_accounts(const std::string& location_id, int count, const std::string& prefix = "member");
  // Verification mails sent per account id.
  std::size_t verification_mails(const std::string& account_id) const;

  std::vector<SeenRequest> requests() const;
  std::vector<SeenRequest> requests_to(const std::string& path) const;
  void clear_requests();

  // --- the experience service (targets under "/locations/") -------------------------------
  // Per location: experiences with their revisions and head, a catalog with an entity tag
  // that changes with every head, history pages with opaque cursors, uploads kept as
  // "advanced" (no head yet, or the parent is the head) or "backup_only", and promotions
  // applied only onto the expected head. Requests need a valid bearer token of an account of
  // that location.

  // Stores an upload body as an upload by `user_id` would; returns the answer body.
  nlohmann::json put_experience_revision(const std::string& location_id, const nlohmann::json& revision,
                                         const std::string& user_id = "user-1");
  // After the next promotion of the experience that succeeds, `revision` (an upload body) is
  // stored on top of the promoted head before the promotion is answered.
  void move_head_after_promotion(const std::string& location_id, const std::string& experience_id,
                                 const nlohmann::json& revision);
  // The head summary of an experience, as the catalog lists it.
  std::optional<nlohmann::json> experience_head(const std::string& location_id,
                                                const std::string& experience_id) const;
  // The revision as GET answers it ({"metadata", "content"}).
  std::optional<nlohmann::json> experience_revision(const std::string& location_id, const std::string& experience_id,
                                                    const std::string& revision_id) const;
  std::string catalog_etag(const std::string& location_id) const;

  // A grant for the account, signed with the peer's key; claims may be changed first.
  std::string issue_grant(const CloudAccount& account,
                          const std::function<void(nlohmann::json&)>& change = {}) const;
  // Signs any payload with the peer's key under `key_id`.
  std::string sign_grant(const std::string& payload, const std::string& key_id) const;
  // Unix seconds written into new grants as `issued_at`.
  void set_issued_at(std::uint64_t seconds);

  // Tokens currently valid.
  bool access_token_valid(const std::string& token) const;
  bool session_token_valid(const std::string& token) const;
  // Tokens issued so far (every access, refresh and session token).
  std::vector<std::string> issued_tokens() const;
  // Invalidate every access token (the next authorised request gets 401).
  void expire_access_tokens();

  // Stops or resumes listening on the same port: a stopped service refuses connections.
  void set_listening(bool listening);

  struct Impl;

 private:
  TestAuthority authority_;
  std::string key_id_ = "test-key";
  std::uint16_t port_ = 0;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::test_peers
