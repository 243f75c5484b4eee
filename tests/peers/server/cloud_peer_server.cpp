// The simulated cloud service as a process of its own, for the window tests of the real program.
// It prints one JSON line with its address, authority and grant key, then takes one JSON command
// a line on standard input and answers each with one JSON line. It ends when its input closes.
#include <argon2.h>
#include <openssl/rand.h>

#include <chrono>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "peers/cloud_peer.hpp"

namespace {

using corvane::test_peers::CloudAccount;
using corvane::test_peers::CloudPeer;
using corvane::test_peers::CloudReply;
using nlohmann::json;

// A tail of one byte gives two characters and a tail of two gives three, with no "=" added, as the
// PHC string format wants it. A 16-byte salt becomes 22 characters and a 32-byte hash 43.
std::string base64_unpadded(const unsigned char* data, std::size_t size) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size is unsigned: size - 2 would wrap around for inputs of
  // zero or one byte.
  for (; i + 2 < size; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int shift : {18, 12, 6, 0}) out += abc[(v >> shift) & 63];
  }
  if (i + 1 == size) {
    // The one byte left fills six bits of the first character and two of the second, the rest
    // being zero: 0xFF gives the indexes 63 and 48, so "/w".
    unsigned v = data[i] << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
  } else if (i + 2 == size) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    for (int shift : {18, 12, 6}) out += abc[(v >> shift) & 63];
  }
  return out;
}

// The verifier a grant carries for accounts that unlock offline with their password.
std::string argon2id_phc(const std::string& password) {
  // A fresh salt on each call, so the same password yields a different verifier every time.
  unsigned char salt[16];
  unsigned char hash[32];
  RAND_bytes(salt, sizeof salt);
  // Three passes, 65536 KiB and four lanes. The prefix below spells out the same numbers, and a
  // verifier recomputes the hash from that text, so both must change together.
  argon2id_hash_raw(3, 65536, 4, password.data(), password.size(), salt, sizeof salt, hash, sizeof hash);
  return "$argon2id$v=19$m=65536,t=3,p=4$" + base64_unpadded(salt, sizeof salt) + "$" +
         base64_unpadded(hash, sizeof hash);
}

// Shared by add_account and update_account: a key that is absent leaves its field as it was. A
// text of the wrong type is skipped too, while a wrong type for a flag throws and ends up as the
// command's error answer.
void apply_account_fields(CloudAccount& a, const json& j) {
  auto text = [&](const char* key, std::string& into) {
    if (j.contains(key) && j[key].is_string()) into = j[key].get<std::string>();
  };
  text("user_id", a.user_id);
  text("email", a.email);
  text("password", a.password);
  text("first_name", a.first_name);
  text("last_name", a.last_name);
  text("user_type", a.user_type);
  text("location_id", a.location_id);
  text("location_name", a.location_name);
  text("location_alias", a.location_alias);
  text("status", a.status);
  if (j.contains("created_at") && j["created_at"].is_number_integer()) a.created_at = j["created_at"].get<std::int64_t>();
  if (j.contains("email_verified")) a.email_verified = j["email_verified"].get<bool>();
  if (j.contains("grant_revoked")) a.grant_revoked = j["grant_revoked"].get<bool>();
  if (j.contains("offline_valid_until")) a.offline_valid_until = j["offline_valid_until"].get<std::uint64_t>();
  // Comes after the password is applied, so a command that sets both hashes the new password.
  // False or absent keeps the verifier already there.
  if (j.value("password_verifier", false)) a.password_verifier = argon2id_phc(a.password);
}

// The kind picks the starting reply, and the other members then adjust it. "respond", like any
// unknown kind, starts from a default CloudReply.
CloudReply reply_from(const json& j) {
  CloudReply r;
  const std::string kind = j.value("kind", "respond");
  if (kind == "normal") r = CloudReply::normal();
  else if (kind == "silence") r = CloudReply::silence();
  else if (kind == "close") r = CloudReply::close_connection();
  r.status = j.value("status", r.status);
  r.body = j.value("body", r.body);
  // Each header is a two-element array, [name, value]; at() throws on a shorter one.
  if (j.contains("headers"))
    for (const auto& h : j["headers"]) r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  // Unlike status and body, delay and hold don't fall back to what the kind set: absent means no
  // delay and no hold.
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  r.hold = j.value("hold", false);
  return r;
}

// Required members are read with at(), whose exception main turns into an error answer. Commands
// with nothing to return fall through to the plain ok at the end.
json run(CloudPeer& peer, const json& cmd) {
  const std::string name = cmd.at("cmd").get<std::string>();
  const std::string path = cmd.value("path", "");
  if (name == "add_account") {
    CloudAccount a;
    apply_account_fields(a, cmd.at("account"));
    peer.add_account(a);
  } else if (name == "update_account") {
    const json changes = cmd.at("changes");
    peer.update_account(cmd.at("user_id").get<std::string>(),
                        [&](CloudAccount& a) { apply_account_fields(a, changes); });
  } else if (name == "script") {
    peer.script(path, reply_from(cmd.at("reply")));
  } else if (name == "set_default") {
    peer.set_default(path, reply_from(cmd.at("reply")));
  } else if (name == "clear_default") {
    peer.clear_default(path);
  } else if (name == "release") {
    peer.release(path);
  } else if (name == "listening") {
    peer.set_listening(cmd.at("on").get<bool>());
  } else if (name == "add_location_accounts") {
    peer.add_location_accounts(cmd.at("location_id").get<std::string>(), cmd.at("count").get<int>(),
                               cmd.value("prefix", std::string("member")));
  } else if (name == "expire_access_tokens") {
    peer.expire_access_tokens();
  } else if (name == "requests") {
    json out = json::array();
    for (const auto& r : peer.requests()) out.push_back({{"method", r.method}, {"path", r.path}, {"body", r.body}});
    return {{"ok", true}, {"requests", out}};
  } else if (name == "put_experience_revision") {
    json answer = peer.put_experience_revision(cmd.at("location_id").get<std::string>(), cmd.at("revision"),
                                               cmd.value("user_id", std::string("user-1")));
    // Here ok says only that the command ran; the peer's verdict on the revision is inside answer.
    return {{"ok", true}, {"answer", answer}};
  } else if (name == "experience_head") {
    auto head = peer.experience_head(cmd.at("location_id").get<std::string>(), cmd.at("experience_id").get<std::string>());
    // A missing head is a null with ok true, so the caller can tell it from a failed command.
    return {{"ok", true}, {"head", head ? *head : json(nullptr)}};
  } else if (name == "issued_tokens") {
    return {{"ok", true}, {"tokens", peer.issued_tokens()}};
  } else {
    return {{"ok", false}, {"error", "unknown command " + name}};
  }
  return {{"ok", true}};
}

}  // namespace

int main() {
  CloudPeer peer;
  std::cout << json{{"base_url", peer.base_url()},
                    {"port", peer.port()},
                    {"ca_pem", peer.ca_pem()},
                    {"public_keys", peer.public_keys_setting()}}
                   .dump()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    // A blank line gets no answer, so a caller that counts answers must not expect one.
    if (line.empty()) continue;
    json answer;
    // Covers parsing as well as running, so a malformed line or a failed command is answered and
    // the loop goes on with the next one.
    try {
      answer = run(peer, json::parse(line));
    } catch (const std::exception& e) {
      answer = {{"ok", false}, {"error", e.what()}};
    }
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
