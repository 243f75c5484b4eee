#include "peers/cloud_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <future>
#include <atomic>
#include <cctype>
#include <stdexcept>
#include <thread>

namespace corvane::test_peers {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

std::string b64(const std::string& in, bool url) {
  static const char* std_abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char* url_abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* abc = url ? url_abc : std_abc;
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = byte(i) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    if (!url) out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    if (!url) out += "=";
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

json error_body(const std::string& code) { return json{{"error", code}}; }

}  // namespace

json SeenRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

struct CloudPeer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  EVP_PKEY* signing_key = nullptr;
  std::string key_id;

  mutable std::mutex m;
  std::vector<CloudAccount> accounts;
  std::map<std::string, std::deque<CloudReply>> scripted;
  std::map<std::string, CloudReply> defaults;
  std::map<std::string, std::shared_ptr<asio::steady_timer>> holds;  // per path, released when cancelled
  std::map<std::string, std::size_t> held;
  std::vector<SeenRequest> seen;
  std::map<std::string, std::string> access_tokens;   // token -> user id
  std::map<std::string, std::string> refresh_tokens;
  std::map<std::string, std::string> session_tokens;
  std::vector<std::string> issued;
  std::map<std::string, std::string> grants;  // grant -> user id
  std::map<std::string, std::chrono::steady_clock::time_point> last_verification_mail;
  std::uint64_t issued_at = 0;
  std::uint64_t counter = 0;
  std::map<std::string, std::size_t> admin_mails;  // account id -> verification mails sent

  ~Impl() {
    if (signing_key) EVP_PKEY_free(signing_key);
  }

  std::string sign(const std::string& payload, const std::string& kid) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, signing_key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    EVP_MD_CTX_free(ctx);
    return kid + "." + b64(payload, true) + "." + b64(sig, true);
  }

  json claims_of(const CloudAccount& a) const {
    json c = json::object();
    c["version"] = 1;
    c["key_id"] = key_id;
    c["user_id"] = a.user_id;
    c["email"] = a.email;
    c["email_fingerprint"] = "fp-" + a.email;
    c["first_name"] = a.first_name;
    c["last_name"] = a.last_name;
    c["email_verified"] = a.email_verified;
    c["user_type"] = a.user_type;
    c["location"] = json{{"id", a.location_id}, {"name", a.location_name}, {"alias", a.location_alias}};
    c["unlock_mode"] = a.unlock_mode;
    c["password_fingerprint"] = "pw-fp";
    c["password_verifier"] =
        a.unlock_mode == "password" && a.password_verifier ? json(*a.password_verifier) : json(nullptr);
    c["issued_at"] = issued_at ? issued_at
                               : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                                std::chrono::system_clock::now().time_since_epoch())
                                                                .count());
    c["offline_valid_until"] = a.offline_valid_until;
    return c;
  }

  std::string new_grant(const CloudAccount& a) {
    std::string g = sign(claims_of(a).dump(), key_id);
    grants[g] = a.user_id;
    return g;
  }

  std::string token(const std::string& kind) {
    std::string t = kind + "-" + std::to_string(++counter) + "-secret";
    issued.push_back(t);
    return t;
  }

  CloudAccount* account_by_id(const std::string& id) {
    for (auto& a : accounts)
      if (a.user_id == id) return &a;
    return nullptr;
  }

  Answer login_answer(CloudAccount& a, bool with_session) {
    std::string at = token("access");
    std::string rt = token("refresh");
    access_tokens[at] = a.user_id;
    refresh_tokens[rt] = a.user_id;
    json out = json::object();
    out["access_token"] = at;
    out["refresh_token"] = rt;
    if (with_session) {
      std::string st = token("session");
      session_tokens[st] = a.user_id;
      out["session_token"] = st;
    } else {
      out["session_token"] = nullptr;
    }
    out["email_verified"] = a.email_verified;
    out["offline_grant"] = new_grant(a);
    out["offline_valid_until"] = a.offline_valid_until;
    return Answer{200, out.dump(), {}};
  }

  // --- account administration: /locations/{location}/accounts[...] and /me/password -----

  static std::string percent_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  // The decoded segments of a target's path; the query is split off.
  static std::vector<std::string> segments_of(const std::string& target, std::string& query) {
    const auto q = target.find('?');
    query = q == std::string::npos ? std::string() : target.substr(q + 1);
    const std::string path = target.substr(0, q);
    std::vector<std::string> out;
    std::size_t start = 1;
    while (start <= path.size()) {
      auto end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      out.push_back(percent_decode(path.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }

  static std::optional<std::uint64_t> query_number(const std::string& query, const std::string& name) {
    std::size_t pos = 0;
    while (pos <= query.size()) {
      auto end = query.find('&', pos);
      if (end == std::string::npos) end = query.size();
      const std::string part = query.substr(pos, end - pos);
      if (part.rfind(name + "=", 0) == 0) {
        const std::string v = part.substr(name.size() + 1);
        if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        return std::stoull(v);
      }
      pos = end + 1;
    }
    return std::nullopt;
  }

  static json managed_json(const CloudAccount& a) {
    return json{{"id", a.user_id},       {"email", a.email},   {"first_name", a.first_name},
                {"last_name", a.last_name}, {"role", a.user_type}, {"status", a.status},
                {"created_at", a.created_at ? json(*a.created_at) : json(nullptr)}};
  }

  static Answer fail(int status, const std::string& code) { return Answer{status, error_body(code).dump(), {}}; }

  // The administration endpoints; none for any other target.
  std::optional<Answer> serve_admin(const SeenRequest& r, const json& body, const std::string& caller_id) {
    std::string query;
    const auto seg = segments_of(r.path, query);
    const bool own_password = seg.size() == 2 && seg[0] == "me" && seg[1] == "password";
    const bool location = seg.size() >= 3 && seg[0] == "locations" && seg[2] == "accounts";
    if (!own_password && !location) return std::nullopt;
    auto text = [&](const char* k) -> std::optional<std::string> {
      if (body.is_object() && body.contains(k) && body[k].is_string()) return body[k].get<std::string>();
      return std::nullopt;
    };
    CloudAccount* caller = account_by_id(caller_id);
    if (!caller) return fail(401, "unauthorized");
    if (own_password) {
      if (r.method != "PUT") return fail(405, "method_not_allowed");
      auto current = text("current_password");
      auto next = text("new_password");
      if (!current || !next) return fail(400, "invalid_request");
      if (*current != caller->password) return fail(400, "current_password_incorrect");
      if (*next == *current) return fail(400, "password_unchanged");
      if (next->size() < 12) return fail(400, "password_too_short");
      caller->password = *next;
      return Answer{204, "", {}};
    }
    if (seg[1] != caller->location_id) return fail(403, "cross_location_access_denied");
    if (caller->user_type != "owner" && caller->user_type != "admin") return fail(403, "account_management_forbidden");
    if (seg.size() == 3) {
      if (r.method == "GET") {
        auto offset = query_number(query, "offset");
        auto limit = query_number(query, "limit");
        if (!offset || !limit) return fail(400, "invalid_request");
        json list = json::array();
        std::uint64_t index = 0;
        for (const auto& a : accounts) {
          if (a.location_id != seg[1]) continue;
          if (index >= *offset && index - *offset < *limit) list.push_back(managed_json(a));
          ++index;
        }
        return Answer{200, json{{"accounts", list}, {"offset", *offset}, {"limit", *limit}}.dump(), {}};
      }
      if (r.method != "POST") return fail(405, "method_not_allowed");
      auto email = text("email");
      auto first = text("first_name");
      auto last = text("last_name");
      auto password = text("password");
      if (!email || email->find('@') == std::string::npos) return fail(400, "email_invalid");
      if (!first || first->empty()) return fail(400, "first_name_invalid");
      if (!last || last->empty()) return fail(400, "last_name_invalid");
      if (!password || password->size() < 12) return fail(400, "password_too_short");
      for (const auto& a : accounts)
        if (a.email == *email) return fail(409, "account_conflict");
      CloudAccount created;
      created.user_id = "acct-" + std::to_string(++counter);
      created.email = *email;
      created.password = *password;
      created.first_name = *first;
      created.last_name = *last;
      created.email_verified = false;
      created.user_type = "user";
      created.status = "pending_verification";
      created.location_id = caller->location_id;
      created.location_name = caller->location_name;
      created.location_alias = caller->location_alias;
      created.created_at = 1767225600000 + static_cast<std::int64_t>(counter);
      accounts.push_back(created);
      return Answer{201, managed_json(created).dump(), {}};
    }
    if (seg.size() != 5) return fail(404, "not_found");
    CloudAccount* target = account_by_id(seg[3]);
    if (!target || target->location_id != seg[1]) return fail(404, "account_not_found");
    if (target->user_id == caller->user_id) return fail(403, "self_management_forbidden");
    const std::string& action = seg[4];
    const bool put = r.method == "PUT";
    if (action == "retire" && r.method == "POST") {
      if (target->status == "retired") return fail(409, "account_already_retired");
      target->status = "retired";
      return Answer{204, "", {}};
    }
    if (target->status == "retired") return fail(409, "account_retired");
    if (action == "password" && put) {
      auto password = text("password");
      if (!password || password->size() < 12) return fail(400, "password_too_short");
      target->password = *password;
      return Answer{204, "", {}};
    }
    if (action == "role" && put) {
      if (caller->user_type != "owner") return fail(403, "owner_required");
      auto role = text("role");
      if (!role || (*role != "admin" && *role != "user" && *role != "owner")) return fail(400, "role_invalid");
      target->user_type = *role;
      return Answer{204, "", {}};
    }
    if (action == "verification-email" && r.method == "POST") {
      if (target->status != "pending_verification") return fail(409, "email_already_verified");
      ++admin_mails[target->user_id];
      return Answer{204, "", {}};
    }
    return fail(405, "method_not_allowed");
  }

  // The service's own behaviour; called under the lock.
  Answer serve(const SeenRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    auto text = [&](const char* k) -> std::string {
      if (body.is_object() && body.contains(k) && body[k].is_string()) return body[k].get<std::string>();
      return {};
    };
    auto bearer = [&]() -> std::string {
      auto it = r.headers.find("authorization");
      if (it == r.headers.end() || it->second.rfind("Bearer ", 0) != 0) return {};
      return it->second.substr(7);
    };
    if (r.path == "/health/live" && r.method == "GET") return Answer{200, "", {}};
    if (r.path.rfind("/locations/", 0) == 0 || r.path == "/me/password") {
      auto it = access_tokens.find(bearer());
      if (auto admin = serve_admin(r, body, it == access_tokens.end() ? std::string() : it->second)) return *admin;
    }
    if (r.method != "POST" && r.path != "/me") return Answer{405, error_body("method_not_allowed").dump(), {}};
    if (r.path == "/login") {
      std::string user = text("username");
      for (auto& a : accounts) {
        if (a.email == user && a.password == text("password")) {
          // The account unlocks offline the way this sign-in asked for.
          const bool stay = body.is_object() && body.value("stay_signed_in", false);
          a.unlock_mode = stay ? "automatic" : "password";
          return login_answer(a, a.issue_session_token);
        }
      }
      return Answer{401, error_body("invalid_credentials").dump(), {}};
    }
    if (r.path == "/session/refresh" || r.path == "/token/refresh") {
      const bool session = r.path == "/session/refresh";
      auto& table = session ? session_tokens : refresh_tokens;
      auto it = table.find(text(session ? "session_token" : "refresh_token"));
      if (it == table.end()) return Answer{401, error_body("invalid_session").dump(), {}};
      CloudAccount* a = account_by_id(it->second);
      if (!a) return Answer{401, error_body("invalid_session").dump(), {}};
      table.erase(it);
      return login_answer(*a, a->issue_session_token);
    }
    if (r.path == "/offline-grant/validate") {
      auto it = grants.find(text("offline_grant"));
      if (it == grants.end()) return Answer{401, error_body("offline_authorization_invalid").dump(), {}};
      CloudAccount* a = account_by_id(it->second);
      if (!a || a->grant_revoked) return Answer{401, error_body("offline_authorization_revoked").dump(), {}};
      json out{{"offline_grant", new_grant(*a)}, {"offline_valid_until", a->offline_valid_until}};
      return Answer{200, out.dump(), {}};
    }
    if (r.path == "/me/verification-email") {
      auto it = access_tokens.find(bearer());
      if (it == access_tokens.end()) return Answer{401, error_body("unauthorized").dump(), {}};
      auto now = std::chrono::steady_clock::now();
      auto last = last_verification_mail.find(it->second);
      if (last != last_verification_mail.end() && now - last->second < std::chrono::seconds(60))
        return Answer{429, error_body("verification_email_recently_sent").dump(), {{"Retry-After", "60"}}};
      last_verification_mail[it->second] = now;
      return Answer{204, "", {}};
    }
    if (r.path == "/password-recovery") return Answer{202, "", {}};
    if (r.path == "/logout") {
      session_tokens.erase(text("session_token"));
      refresh_tokens.erase(text("refresh_token"));
      return Answer{204, "", {}};
    }
    if (r.path == "/me") {
      auto it = access_tokens.find(bearer());
      if (it == access_tokens.end()) return Answer{401, error_body("unauthorized").dump(), {}};
      return Answer{200, json{{"user_id", it->second}}.dump(), {}};
    }
    return Answer{404, error_body("not_found").dump(), {}};
  }

  asio::awaitable<void> session(tcp::socket socket) {
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    co_await stream.async_handshake(asio::ssl::stream_base::server, token);
    if (ec) co_return;
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    co_await http::async_read(stream, buffer, parser, token);
    if (ec) co_return;
    auto& req = parser.get();
    SeenRequest seen_request;
    seen_request.method = std::string(req.method_string());
    seen_request.path = std::string(req.target());
    for (const auto& f : req) seen_request.headers[lower(std::string(f.name_string()))] = std::string(f.value());
    seen_request.body = req.body();

    CloudReply reply;
    std::shared_ptr<asio::steady_timer> hold;
    {
      std::lock_guard lock(m);
      seen.push_back(seen_request);
      auto q = scripted.find(seen_request.path);
      if (q != scripted.end() && !q->second.empty()) {
        reply = q->second.front();
        q->second.pop_front();
      } else if (auto d = defaults.find(seen_request.path); d != defaults.end()) {
        reply = d->second;
      } else {
        reply = CloudReply::normal();
      }
      if (reply.hold) {
        auto& h = holds[seen_request.path];
        if (!h) {
          h = std::make_shared<asio::steady_timer>(io);
          h->expires_at(asio::steady_timer::time_point::max());
        }
        hold = h;
        ++held[seen_request.path];
      }
    }
    if (hold) {
      co_await hold->async_wait(token);
      std::lock_guard lock(m);
      --held[seen_request.path];
    }
    if (reply.delay.count() > 0) {
      asio::steady_timer t(io, reply.delay);
      co_await t.async_wait(token);
    }
    if (reply.kind == CloudReply::Kind::silence) {
      // Keep the connection open without answering until the client gives up.
      char byte;
      co_await stream.next_layer().async_read_some(asio::buffer(&byte, 1), token);
      co_return;
    }
    if (reply.kind == CloudReply::Kind::close) {
      stream.next_layer().close(ec);
      co_return;
    }
    Answer answer;
    if (reply.kind == CloudReply::Kind::normal) {
      std::lock_guard lock(m);
      answer = serve(seen_request);
    } else {
      answer = Answer{reply.status, reply.body, reply.headers};
    }
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(answer.status));
    res.set(http::field::connection, "close");
    if (!answer.body.empty()) res.set(http::field::content_type, "application/json");
    for (const auto& [k, v] : answer.headers) res.set(k, v);
    res.body() = answer.body;
    res.prepare_payload();
    co_await http::async_write(stream, res, token);
    co_await stream.async_shutdown(token);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(s)), asio::detached);
    }
  }
};

CloudPeer::CloudPeer() : CloudPeer(make_test_authority(), TestCertificate{}) {}

CloudPeer::CloudPeer(TestAuthority authority, TestCertificate certificate)
    : authority_(std::move(authority)), impl_(std::make_shared<Impl>()) {
  if (certificate.cert_pem.empty()) certificate = issue_server_certificate(authority_, {"localhost"}, {"127.0.0.1"});
  impl_->key_id = key_id_;
  impl_->signing_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!impl_->signing_key) throw std::runtime_error("ed25519 keygen failed");
  impl_->tls.use_certificate_chain(asio::buffer(certificate.cert_pem));
  impl_->tls.use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

CloudPeer::~CloudPeer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t CloudPeer::port() const { return port_; }
std::string CloudPeer::base_url() const { return "https://127.0.0.1:" + std::to_string(port()); }

std::string CloudPeer::public_keys_setting() const {
  std::string raw(32, '\0');
  std::size_t len = raw.size();
  EVP_PKEY_get_raw_public_key(impl_->signing_key, reinterpret_cast<unsigned char*>(raw.data()), &len);
  return key_id_ + ":" + b64(raw, false);
}

void CloudPeer::add_account(CloudAccount account) {
  std::lock_guard lock(impl_->m);
  impl_->accounts.push_back(std::move(account));
}

void CloudPeer::update_account(const std::string& user_id, const std::function<void(CloudAccount&)>& change) {
  std::lock_guard lock(impl_->m);
  if (auto* a = impl_->account_by_id(user_id)) change(*a);
}

void CloudPeer::script(const std::string& path, CloudReply reply) {
  std::lock_guard lock(impl_->m);
  impl_->scripted[path].push_back(std::move(reply));
}

void CloudPeer::set_default(const std::string& path, CloudReply reply) {
  std::lock_guard lock(impl_->m);
  impl_->defaults[path] = std::move(reply);
}

void CloudPeer::clear_default(const std::string& path) {
  std::lock_guard lock(impl_->m);
  impl_->defaults.erase(path);
}

void CloudPeer::release(const std::string& path) {
  std::shared_ptr<asio::steady_timer> h;
  {
    std::lock_guard lock(impl_->m);
    auto it = impl_->holds.find(path);
    if (it == impl_->holds.end()) return;
    h = it->second;
    impl_->holds.erase(it);
  }
  asio::post(impl_->io, [h] { h->cancel(); });
}

std::size_t CloudPeer::held_count(const std::string& path) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->held.find(path);
  return it == impl_->held.end() ? 0 : it->second;
}

std::vector<CloudAccount> CloudPeer::location_accounts(const std::string& location_id) const {
  std::lock_guard lock(impl_->m);
  std::vector<CloudAccount> out;
  for (const auto& a : impl_->accounts)
    if (a.location_id == location_id) out.push_back(a);
  return out;
}

void CloudPeer::add_location_accounts(const std::string& location_id, int count, const std::string& prefix) {
  std::lock_guard lock(impl_->m);
  for (int i = 1; i <= count; ++i) {
    CloudAccount a;
    a.user_id = prefix + "-" + std::to_string(i);
    a.email = prefix + "-" + std::to_string(i) + "@example.com";
    a.first_name = "Member";
    a.last_name = std::to_string(i);
    a.user_type = "user";
    a.location_id = location_id;
    a.created_at = 1767225600000 + i;
    impl_->accounts.push_back(std::move(a));
  }
}

std::size_t CloudPeer::verification_mails(const std::string& account_id) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->admin_mails.find(account_id);
  return it == impl_->admin_mails.end() ? 0 : it->second;
}

std::vector<SeenRequest> CloudPeer::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->seen;
}

std::vector<SeenRequest> CloudPeer::requests_to(const std::string& path) const {
  std::lock_guard lock(impl_->m);
  std::vector<SeenRequest> out;
  for (const auto& r : impl_->seen)
    if (r.path == path) out.push_back(r);
  return out;
}

void CloudPeer::clear_requests() {
  std::lock_guard lock(impl_->m);
  impl_->seen.clear();
}

std::string CloudPeer::issue_grant(const CloudAccount& account, const std::function<void(json&)>& change) const {
  std::lock_guard lock(impl_->m);
  json claims = impl_->claims_of(account);
  if (change) change(claims);
  std::string g = impl_->sign(claims.dump(), key_id_);
  impl_->grants[g] = account.user_id;
  return g;
}

std::string CloudPeer::sign_grant(const std::string& payload, const std::string& key_id) const {
  std::lock_guard lock(impl_->m);
  return impl_->sign(payload, key_id);
}

void CloudPeer::set_issued_at(std::uint64_t seconds) {
  std::lock_guard lock(impl_->m);
  impl_->issued_at = seconds;
}

bool CloudPeer::access_token_valid(const std::string& token) const {
  std::lock_guard lock(impl_->m);
  return impl_->access_tokens.count(token) > 0;
}

std::vector<std::string> CloudPeer::issued_tokens() const {
  std::lock_guard lock(impl_->m);
  return impl_->issued;
}

void CloudPeer::expire_access_tokens() {
  std::lock_guard lock(impl_->m);
  impl_->access_tokens.clear();
}

void CloudPeer::set_listening(bool listening) {
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(impl_->io, [impl = impl_, listening, port = port_, &done] {
    boost::system::error_code ec;
    if (!listening) {
      impl->acceptor.close(ec);
    } else if (!impl->acceptor.is_open()) {
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
      impl->acceptor.open(ep.protocol(), ec);
      if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) impl->acceptor.bind(ep, ec);
      if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
    }
    done.set_value();
  });
  finished.wait();
}

}  // namespace corvane::test_peers
