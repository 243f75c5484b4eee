/*
 * Plays the cloud service as an HTTPS server on the loopback address, inside the test process. One
 * thread runs the io_context: accept_loop() spawns a session() per connection, which reads a
 * single request, records it, picks a scripted, default or normal reply, answers and ends. Normal
 * replies come from serve(), which routes to the experience service, the account administration or
 * the sign-in endpoints. Tests reach the same state from their own threads through the CloudPeer
 * methods, so both sides lock Impl::m, and no coroutine holds it across a co_await. The acceptor
 * and the hold timers are instead touched on the loop thread once it runs.
 */
#include "peers/cloud_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <future>
#include <atomic>
#include <cstdio>
#include <cctype>
#include <stdexcept>
#include <thread>

namespace corvane::test_peers {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// Base64 in the standard or the URL alphabet, the latter without padding. Three bytes make four
// characters; a single left-over byte makes two. "A" (0x41) gives "QQ==", or "QQ" for URLs.
std::string b64(const std::string& in, bool url) {
  static const char* std_abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char* url_abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* abc = url ? url_abc : std_abc;
  std::string out;
  std::size_t i = 0;
  // Without the cast a byte from 0x80 up could be negative, and its sign bits would spill over the
  // other two bytes in `v`.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  // Zero, one or two bytes are left here. With none, neither branch runs, so empty input gives
  // empty output.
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
  // tolower() is undefined for negative values other than EOF, hence the cast.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A reply before it becomes HTTP; session() adds the version, the connection header, the content
// type and the length.
struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

json error_body(const std::string& code) { return json{{"error", code}}; }

}  // namespace

// Parsing does not throw: a body that is not JSON gives a discarded value, which is_discarded()
// tells apart. The type is spelled in full because inside the class `json` names this method.
json SeenRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }


// --- the experience service ----------------------------------------------------------------

namespace {

// '+' means a space in a query but stands for itself in a path, so the caller chooses. "a%2Fb+c"
// becomes "a/b c" for a query and "a/b+c" for a path. A '%' without two hex digits after it is
// copied unchanged.
std::string decode_percent_text(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Empty parts are kept, so "a//b" gives "a", "" and "b". An empty text gives one empty part, so
// the result has at least one element.
std::vector<std::string> split(std::string_view text, char by) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(by, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Without a '?' find() gives npos, and substr() then takes the whole target.
std::string target_path(const std::string& target) { return target.substr(0, target.find('?')); }

// "/locations/{location}/experiences" and below.
bool is_experience_target(const std::string& target) {
  if (target.rfind("/locations/", 0) != 0) return false;
  // 11 is the length of "/locations/", so this finds the slash that ends the location.
  const auto after = target.find('/', 11);
  // 12 is the length of "/experiences". The name has to end there or be followed by '/' or '?', so
  // "/locations/L1/experiencesX" does not match. The size test comes first and guards the index.
  return after != std::string::npos && target.compare(after, 12, "/experiences") == 0 &&
         (target.size() == after + 12 || target[after + 12] == '/' || target[after + 12] == '?');
}

// contains() has to come before the index: operator[] on a const object is undefined for a missing
// key.
bool has_text(const json& j, const char* key) { return j.is_object() && j.contains(key) && j[key].is_string(); }

// Serves nodes and edges alike. A missing or mistyped list becomes an empty array, so the
// comparison can loop without further checks.
json nodes_of(const json& content, const char* key) {
  if (content.is_object() && content.contains(key) && content[key].is_array()) return content[key];
  return json::array();
}

// What changed against the parent, as far as the peer itemises it.
json summarize_change(const json& parent_content, const json& content) {
  // Items without a text id are skipped, so they count neither as added nor as removed.
  auto ids = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& item : list)
      if (item.is_object() && item.contains("id") && item["id"].is_string()) out.push_back(item["id"]);
    return out;
  };
  auto node_summary = [](const json& list, const std::string& id) {
    for (const auto& item : list)
      if (item.is_object() && item.value("id", std::string()) == id) {
        json s{{"id", id}, {"type", item.contains("type") ? item["type"] : json(nullptr)}, {"display_label", ""}};
        if (item.contains("data") && item["data"].is_object() && item["data"].contains("label") &&
            item["data"]["label"].is_string())
          s["display_label"] = item["data"]["label"];
        return s;
      }
    return json{{"id", id}, {"type", nullptr}, {"display_label", ""}};
  };
  const json old_nodes = nodes_of(parent_content, "nodes"), new_nodes = nodes_of(content, "nodes");
  const json old_edges = nodes_of(parent_content, "edges"), new_edges = nodes_of(content, "edges");
  const auto old_ids = ids(old_nodes), new_ids = ids(new_nodes);
  // Nodes are compared by id alone. From [a, b] to [b, c], c is added and a is removed; a changed
  // b goes unnoticed, and changed_nodes stays empty. Added nodes are described from the new
  // content, removed ones from the old, where they still exist.
  json added = json::array(), removed = json::array();
  for (const auto& id : new_ids)
    if (std::find(old_ids.begin(), old_ids.end(), id) == old_ids.end()) added.push_back(node_summary(new_nodes, id));
  for (const auto& id : old_ids)
    if (std::find(new_ids.begin(), new_ids.end(), id) == new_ids.end()) removed.push_back(node_summary(old_nodes, id));
  const auto old_edge_ids = ids(old_edges), new_edge_ids = ids(new_edges);
  json added_edges = json::array(), removed_edges = json::array();
  for (const auto& id : new_edge_ids)
    if (std::find(old_edge_ids.begin(), old_edge_ids.end(), id) == old_edge_ids.end()) added_edges.push_back(id);
  for (const auto& id : old_edge_ids)
    if (std::find(new_edge_ids.begin(), new_edge_ids.end(), id) == new_edge_ids.end()) removed_edges.push_back(id);
  json changed_fields = json::array();
  for (const char* field : {"name", "start_message", "archived", "label"}) {
    // A missing field counts as null, so a field absent on both sides is no change, and neither is
    // one that goes from missing to null.
    const json a = parent_content.is_object() && parent_content.contains(field) ? parent_content[field] : json();
    const json b = content.is_object() && content.contains(field) ? content[field] : json();
    if (a != b) changed_fields.push_back(field);
  }
  json edges{{"added_count", added_edges.size()}, {"removed_count", removed_edges.size()},
             {"added_ids", added_edges}, {"removed_ids", removed_edges}};
  return json{{"marker", nullptr},         {"changed_fields", changed_fields}, {"added_nodes", added},
              {"removed_nodes", removed}, {"changed_nodes", json::array()},   {"edges", edges},
              {"fallback", false}};
}

// History pages serve the metadata alone; reading a single revision gives both parts.
struct StoredRevision {
  json metadata;
  json content;
};

struct StoredExperience {
  std::vector<StoredRevision> revisions;  // in the order received
  // An index and not a pointer, since appending may move the revisions. It is empty until the
  // first upload is stored, and that upload sets it.
  std::optional<std::size_t> head;
  json advanced_by;
};

// Keeps the revisions of the experiences per location and decides which one is the head. It has no
// lock of its own: callers hold Impl::m. Revisions are appended and not removed, and a stored one
// is not altered; what moves is the head.
struct ExperienceService {
  std::map<std::string, std::map<std::string, StoredExperience>> locations;
  std::map<std::string, std::uint64_t> catalog_versions;
  std::uint64_t received = 0;

  // The quotes are part of the tag. A location without changes has version 0, so its tag is
  // "catalog-0" in quotes. The version rises just when a head moves, so a backup-only upload
  // leaves a client's tag current.
  std::string etag(const std::string& location) const {
    auto it = catalog_versions.find(location);
    return "\"catalog-" + std::to_string(it == catalog_versions.end() ? 0 : it->second) + "\"";
  }

  // The pointer leads into the vector of revisions and holds until the next one is appended.
  static const StoredRevision* find_revision(const StoredExperience& e, const std::string& id) {
    for (const auto& r : e.revisions)
      if (r.metadata["revision_id"] == id) return &r;
    return nullptr;
  }

  // The experience must have a head: dereferencing an empty optional is undefined, so callers
  // check first. A missing or mistyped name becomes "", and archived becomes false.
  static json head_summary(const std::string& id, const StoredExperience& e) {
    const StoredRevision& head = e.revisions[*e.head];
    const json& c = head.content;
    json s = json::object();
    s["experience_id"] = id;
    s["current_revision_id"] = head.metadata["revision_id"];
    s["current_content_hash"] = head.metadata["content_hash"];
    s["name"] = c.is_object() && c.contains("name") && c["name"].is_string() ? c["name"] : json("");
    s["archived"] = c.is_object() && c.contains("archived") && c["archived"].is_boolean() ? c["archived"] : json(false);
    s["schema_version"] = head.metadata["schema_version"];
    s["modified_at"] = head.metadata["client_edited_at"];
    s["modified_by"] = head.metadata["editor"];
    s["advanced_by"] = e.advanced_by;
    return s;
  }

  json catalog(const std::string& location) const {
    json list = json::array();
    auto it = locations.find(location);
    if (it != locations.end())
      for (const auto& [id, e] : it->second)
        if (e.head) list.push_back(head_summary(id, e));
    return json{{"experiences", list}};
  }

  // The time is made from a counter and not from the clock, one second per stored revision, which
  // gives repeatable and rising values. The 61st revision gets 00:01:01; after 3599 the minutes
  // and seconds start over.
  std::string received_at() {
    ++received;
    char buf[32];
    std::snprintf(buf, sizeof buf, "2026-01-01T00:%02u:%02uZ", static_cast<unsigned>((received / 60) % 60),
                  static_cast<unsigned>(received % 60));
    return buf;
  }

  // An upload: (status, body).
  std::pair<int, json> upload(const std::string& location, const std::string& path_experience, const json& rev,
                              const json& uploader) {
    // The checks all run before operator[] below creates an entry, so a refused upload leaves no
    // empty experience behind.
    for (const char* k : {"revision_id", "experience_id", "lineage_id", "source_device_id", "kind", "edited_at",
                          "content_hash"})
      if (!has_text(rev, k)) return {400, error_body("invalid_revision")};
    if (!rev.contains("content") || !rev["content"].is_object()) return {400, error_body("invalid_revision")};
    if (rev["experience_id"] != path_experience) return {400, error_body("experience_id_mismatch")};
    StoredExperience& e = locations[location][path_experience];
    const std::string revision_id = rev["revision_id"];
    // The disposition is the revision's own, decided when it was stored, while the head is read at
    // the time of the call. For a repeated upload the two can belong to different moments.
    auto answer = [&](const json& metadata) {
      const StoredRevision& head = e.revisions[*e.head];
      return json{{"revision_id", metadata["revision_id"]},
                  {"stored", true},
                  {"head_disposition", metadata["head_disposition"]},
                  {"current_head_revision_id", head.metadata["revision_id"]},
                  {"current_head_content_hash", head.metadata["content_hash"]}};
    };
    // A repeated upload is recognised by its id alone and stores nothing, so a client may retry
    // after a lost answer. The head is set here, because the first stored revision always becomes
    // the head.
    if (const StoredRevision* known = find_revision(e, revision_id)) return {200, answer(known->metadata)};
    const json parent = rev.contains("parent_revision_id") ? rev["parent_revision_id"] : json(nullptr);
    // The head moves if there is none yet or if the parent names the current one. With head r1, r2
    // on parent r1 advances; a later r3, also on r1, is kept as backup_only and r2 stays the head.
    const bool advances = !e.head || (parent.is_string() && e.revisions[*e.head].metadata["revision_id"] == parent);
    const StoredRevision* parent_revision = parent.is_string() ? find_revision(e, parent) : nullptr;
    json m = json::object();
    m["revision_id"] = revision_id;
    m["experience_id"] = path_experience;
    m["lineage_id"] = rev["lineage_id"];
    m["parent_revision_id"] = parent;
    m["source_revision_id"] = nullptr;
    m["source_device_id"] = rev["source_device_id"];
    m["kind"] = rev["kind"];
    m["schema_version"] = rev.value("schema_version", json(1));
    m["content_hash"] = rev["content_hash"];
    m["editor"] = json{{"user_id", rev.value("editor_user_id", json(nullptr))},
                       {"display_name", rev.value("editor_name", json(nullptr))}};
    m["uploaded_by"] = uploader;
    m["client_edited_at"] = rev["edited_at"];
    m["server_received_at"] = received_at();
    m["head_disposition"] = advances ? "advanced" : "backup_only";
    // Without a known parent the comparison runs against an empty object, so the nodes and edges
    // of the upload show up as added. The parent pointer is last used here, before the append can
    // move what it points to.
    m["change_summary"] = summarize_change(parent_revision ? parent_revision->content : json::object(), rev["content"]);
    m["pinned"] = false;
    e.revisions.push_back(StoredRevision{m, rev["content"]});
    if (advances) {
      // The head is set before the answer is built, since answer() reports whatever is the head by
      // then.
      e.head = e.revisions.size() - 1;
      e.advanced_by = uploader;
      ++catalog_versions[location];
    }
    return {200, answer(m)};
  }

  // Makes a copy of an older or side revision the new head, provided the head is still the one the
  // client expects. The copy gets a new id and the old head as its parent, so the history keeps
  // both lines.
  std::pair<int, json> promote(const std::string& location, const std::string& experience, const json& req,
                               const json& actor) {
    for (const char* k : {"resolution_revision_id", "expected_current_revision_id", "source_revision_id",
                          "source_device_id", "kind"})
      if (!has_text(req, k)) return {400, error_body("invalid_promotion")};
    auto loc = locations.find(location);
    // count() comes before operator[], so asking for an unknown experience does not create it.
    if (loc == locations.end() || !loc->second.count(experience) || !loc->second[experience].head)
      return {404, error_body("experience_not_found")};
    StoredExperience& e = loc->second[experience];
    // Copied, because the append below may move the revision it comes from.
    const json head = e.revisions[*e.head].metadata;
    auto result = [&]() {
      const json& now = e.revisions[*e.head].metadata;
      return json{{"revision_id", req["resolution_revision_id"]},
                  {"current_head_revision_id", now["revision_id"]},
                  {"current_head_content_hash", now["content_hash"]}};
    };
    // This test has to come before the comparison with the expected head. After a successful
    // promotion the head is the resolution itself, so a retry would otherwise be refused with 409.
    if (head["revision_id"] == req["resolution_revision_id"]) return {200, result()};
    if (head["revision_id"] != req["expected_current_revision_id"]) {
      // The conflict names the current head, so the client can fetch it and decide anew without
      // asking for the catalog.
      json body = error_body("current_head_changed");
      body["current_head_revision_id"] = head["revision_id"];
      body["current_head_content_hash"] = head["content_hash"];
      return {409, body};
    }
    const StoredRevision* source = find_revision(e, req["source_revision_id"]);
    if (!source) return {404, error_body("revision_not_found")};
    // What is not overwritten below stays the source's: the content hash, the schema version, the
    // editor and the time of the edit. The one who promotes shows up as uploaded_by.
    json m = source->metadata;
    m["revision_id"] = req["resolution_revision_id"];
    m["parent_revision_id"] = head["revision_id"];
    m["source_revision_id"] = req["source_revision_id"];
    m["source_device_id"] = req["source_device_id"];
    m["kind"] = req["kind"];
    m["lineage_id"] = head["lineage_id"];
    m["uploaded_by"] = actor;
    m["server_received_at"] = received_at();
    m["head_disposition"] = "advanced";
    m["change_summary"] = summarize_change(e.revisions[*e.head].content, source->content);
    m["pinned"] = false;
    // The content is copied first: `source` points into the vector that push_back() may
    // reallocate.
    const json content = source->content;
    e.revisions.push_back(StoredRevision{m, content});
    e.head = e.revisions.size() - 1;
    e.advanced_by = actor;
    ++catalog_versions[location];
    return {200, result()};
  }

  // Newest first, metadata only. The cursor is "page:" plus an offset. With 120 revisions and a
  // limit of 50 the pages end with page:50, page:100 and null, the last one holding 20 entries.
  std::pair<int, json> history(const std::string& location, const std::string& experience,
                               const std::map<std::string, std::string>& query) {
    auto loc = locations.find(location);
    if (loc == locations.end() || !loc->second.count(experience)) return {404, error_body("experience_not_found")};
    const StoredExperience& e = loc->second.at(experience);
    std::size_t limit = 50, offset = 0;
    if (auto l = query.find("limit"); l != query.end()) {
      // stoul() throws for text that does not start with a number and for values that are too
      // large; both become a 400.
      try {
        limit = std::stoul(l->second);
      } catch (...) {
        return {400, error_body("invalid_limit")};
      }
    }
    if (auto c = query.find("cursor"); c != query.end()) {
      if (c->second.rfind("page:", 0) != 0) return {400, error_body("invalid_cursor")};
      try {
        offset = std::stoul(c->second.substr(5));
      } catch (...) {
        return {400, error_body("invalid_cursor")};
      }
    }
    std::vector<const StoredRevision*> matching;
    const auto lineage = query.find("lineage_id");
    // The filter runs before the paging, so offsets count matching revisions. A cursor therefore
    // makes sense just with the lineage it was issued for.
    for (auto it = e.revisions.rbegin(); it != e.revisions.rend(); ++it)
      if (lineage == query.end() || it->metadata["lineage_id"] == lineage->second) matching.push_back(&*it);
    json revisions = json::array();
    for (std::size_t i = offset; i < matching.size() && i < offset + limit; ++i) revisions.push_back(matching[i]->metadata);
    json page{{"revisions", revisions}, {"next_cursor", nullptr}};
    if (offset + limit < matching.size()) page["next_cursor"] = "page:" + std::to_string(offset + limit);
    return {200, page};
  }
};

}  // namespace

struct CloudPeer::Impl {
  // Declared first, since the work guard and the acceptor are built on it and have to be destroyed
  // before it.
  asio::io_context io;
  // The loop keeps running while the service is not listening.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(io);
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  EVP_PKEY* signing_key = nullptr;
  std::string key_id;

  // Guards the members that follow. It is mutable so that const queries can lock it.
  mutable std::mutex m;
  std::vector<CloudAccount> accounts;
  // Scripted replies are used up, one per request and in order; an entry in `defaults` answers
  // until it is replaced or cleared.
  std::map<std::string, std::deque<CloudReply>> scripted;
  std::map<std::string, CloudReply> defaults;
  std::map<std::string, std::shared_ptr<asio::steady_timer>> holds;  // per path, released when cancelled
  // Counts the sessions now waiting, under the full request target like `holds`.
  std::map<std::string, std::size_t> held;
  std::vector<SeenRequest> seen;
  ExperienceService experience_service;
  std::map<std::string, std::string> access_tokens;   // token -> user id
  std::map<std::string, std::string> refresh_tokens;
  std::map<std::string, std::string> session_tokens;
  std::vector<std::string> issued;
  std::map<std::string, std::string> grants;  // grant -> user id
  std::map<std::string, std::chrono::steady_clock::time_point> last_verification_mail;
  // 0 means that grants carry the current time.
  std::uint64_t issued_at = 0;
  // Shared by tokens and created account ids, so no number is handed out twice.
  std::uint64_t counter = 0;
  std::map<std::string, std::size_t> admin_mails;  // account id -> verification mails sent
  std::map<std::pair<std::string, std::string>, json> after_promotion;  // (location, experience) -> upload

  ~Impl() {
    if (signing_key) EVP_PKEY_free(signing_key);
  }

  // The experience service: GET and POST under "/locations/{location}/experiences".
  Answer serve_experiences(const SeenRequest& r) {
    // Leads from the header to the token, the user id and the account; a gap anywhere gives null
    // and thus a 401. 7 is the length of "Bearer ".
    auto bearer_user = [&]() -> const CloudAccount* {
      auto it = r.headers.find("authorization");
      if (it == r.headers.end() || it->second.rfind("Bearer ", 0) != 0) return nullptr;
      auto token = access_tokens.find(it->second.substr(7));
      return token == access_tokens.end() ? nullptr : account_by_id(token->second);
    };
    const CloudAccount* user = bearer_user();
    if (!user) return Answer{401, error_body("unauthorized").dump(), {}};
    const auto question = r.path.find('?');
    std::vector<std::string> segments;
    // The path is split before it is decoded, so an encoded slash inside an id does not start a
    // new segment. substr(1) drops the leading slash, which is why the length is question - 1.
    // "/locations/L1/experiences/e1?x=1" gives locations, L1, experiences and e1.
    for (auto& raw : split(std::string_view(r.path).substr(1, question == std::string::npos ? std::string::npos : question - 1), '/'))
      segments.push_back(decode_percent_text(raw, false));
    std::map<std::string, std::string> query;
    if (question != std::string::npos)
      for (auto& pair : split(std::string_view(r.path).substr(question + 1), '&')) {
        const auto eq = pair.find('=');
        // A repeated parameter keeps its last value; one without '=' gets an empty one.
        query[decode_percent_text(pair.substr(0, eq), true)] =
            eq == std::string::npos ? std::string() : decode_percent_text(pair.substr(eq + 1), true);
      }
    if (segments.size() < 3 || segments[2] != "experiences") return Answer{404, error_body("not_found").dump(), {}};
    const std::string& location = segments[1];
    // An account reaches just the experiences of its own location, even with a valid token.
    if (user->location_id != location) return Answer{403, error_body("location_forbidden").dump(), {}};
    const json actor{{"user_id", user->user_id}, {"display_name", user->first_name + " " + user->last_name}};
    ExperienceService& svc = experience_service;
    auto reply = [](std::pair<int, json> a) { return Answer{a.first, a.second.dump(), {}}; };
    // No revision id means the current head.
    auto revision_answer = [&](const std::string& experience, const std::optional<std::string>& revision) {
      auto loc = svc.locations.find(location);
      if (loc == svc.locations.end() || !loc->second.count(experience) || !loc->second[experience].head)
        return Answer{404, error_body("experience_not_found").dump(), {}};
      const StoredExperience& e = loc->second[experience];
      const StoredRevision* found = revision ? ExperienceService::find_revision(e, *revision) : &e.revisions[*e.head];
      if (!found) return Answer{404, error_body("revision_not_found").dump(), {}};
      return Answer{200, json{{"metadata", found->metadata}, {"content", found->content}}.dump(), {}};
    };
    if (segments.size() == 3 && r.method == "GET") {
      const std::string tag = svc.etag(location);
      auto match = r.headers.find("if-none-match");
      // Matches just when the header equals the tag, quotes included. The 304 has no body but
      // repeats the tag.
      if (match != r.headers.end() && match->second == tag) return Answer{304, "", {{"ETag", tag}}};
      return Answer{200, svc.catalog(location).dump(), {{"ETag", tag}}};
    }
    if (segments.size() == 4 && r.method == "GET") return revision_answer(segments[3], std::nullopt);
    if (segments.size() == 6 && segments[4] == "revisions" && r.method == "GET")
      return revision_answer(segments[3], segments[5]);
    if (segments.size() == 5 && segments[4] == "revisions" && r.method == "GET")
      return reply(svc.history(location, segments[3], query));
    // A body that is not JSON becomes a discarded value, which the field checks of upload() and
    // promote() turn into a 400.
    json body = json::parse(r.body, nullptr, false);
    if (segments.size() == 5 && segments[4] == "revisions" && r.method == "POST")
      return reply(svc.upload(location, segments[3], body, actor));
    if (segments.size() == 5 && segments[4] == "current" && r.method == "POST") {
      auto promoted = svc.promote(location, segments[3], body, actor);
      auto next = after_promotion.find({location, segments[3]});
      if (promoted.first == 200 && next != after_promotion.end()) {
        // Another console moves the head on right after this promotion took effect.
        json revision = next->second;
        // Used once. The revision was copied before, since the erase destroys the entry.
        after_promotion.erase(next);
        // The promoted revision becomes the parent, so this upload advances the head. `promoted`
        // was built earlier and still names the client's own revision as the current one.
        revision["parent_revision_id"] = promoted.second["current_head_revision_id"];
        (void)svc.upload(location, segments[3], revision, actor);
      }
      return reply(promoted);
    }
    return Answer{404, error_body("not_found").dump(), {}};
  }

  // The token is the key id, the payload and the signature, joined by dots, the last two in URL
  // base64. The signature covers the raw payload, not its encoded form. The id is plain text from
  // the caller, so it may name a key other than the one that signs.
  std::string sign(const std::string& payload, const std::string& kid) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // An Ed25519 signature is 64 bytes long. The scheme has its hash built in, so no digest is
    // passed, and it signs in a single call.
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
    // The verifier is given out just in password mode, and is null if the account has none.
    c["password_verifier"] =
        a.unlock_mode == "password" && a.password_verifier ? json(*a.password_verifier) : json(nullptr);
    c["issued_at"] = issued_at ? issued_at
                               : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                                std::chrono::system_clock::now().time_since_epoch())
                                                                .count());
    c["offline_valid_until"] = a.offline_valid_until;
    return c;
  }

  // Remembers the grant so that /offline-grant/validate can find its user. Issuing a new one does
  // not withdraw the earlier ones.
  std::string new_grant(const CloudAccount& a) {
    std::string g = sign(claims_of(a).dump(), key_id);
    grants[g] = a.user_id;
    return g;
  }

  // The running number makes each token unique, as in "access-1-secret" followed by
  // "refresh-2-secret". The list of issued tokens keeps them after they are used up or expired.
  std::string token(const std::string& kind) {
    std::string t = kind + "-" + std::to_string(++counter) + "-secret";
    issued.push_back(t);
    return t;
  }

  // The pointer leads into the vector of accounts: use it under the lock and not past an append.
  CloudAccount* account_by_id(const std::string& id) {
    for (auto& a : accounts)
      if (a.user_id == id) return &a;
    return nullptr;
  }

  // Issues a fresh set of tokens and a new grant; earlier tokens are not touched here. Without a
  // session the key is still present, as null. Changes to the account that the grant should carry
  // have to be made before the call.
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
    // Starts behind the leading slash. A trailing slash adds an empty segment, so
    // "/locations/L1/accounts/" has four and is not taken for the account list.
    std::size_t start = 1;
    while (start <= path.size()) {
      auto end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      out.push_back(percent_decode(path.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }

  // A missing, empty or non-numeric value gives none, so "-1" is refused too. If the name occurs
  // twice, the first one decides.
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

  // The form in which administrators see an account; neither the password nor its verifier is part
  // of it.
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
    // None tells serve() that the target is not an administration endpoint, and it goes on with
    // its other routes.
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
      // The current password is tested before the new one is judged, so a wrong one is reported
      // even if the new one is too short as well.
      if (*current != caller->password) return fail(400, "current_password_incorrect");
      if (*next == *current) return fail(400, "password_unchanged");
      if (next->size() < 12) return fail(400, "password_too_short");
      caller->password = *next;
      return Answer{204, "", {}};
    }
    // The location is tested before the role: a plain user asking for another location hears of
    // the location, not of missing rights.
    if (seg[1] != caller->location_id) return fail(403, "cross_location_access_denied");
    if (caller->user_type != "owner" && caller->user_type != "admin") return fail(403, "account_management_forbidden");
    if (seg.size() == 3) {
      if (r.method == "GET") {
        auto offset = query_number(query, "offset");
        auto limit = query_number(query, "limit");
        // Both numbers are required; the listing has no defaults.
        if (!offset || !limit) return fail(400, "invalid_request");
        json list = json::array();
        std::uint64_t index = 0;
        for (const auto& a : accounts) {
          if (a.location_id != seg[1]) continue;
          // The index counts the accounts of this location alone, so offset 2 with limit 2 gives
          // its third and fourth. Subtracting, after the first test has ruled out a negative
          // result, avoids the overflow that offset + limit could have.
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
      // The address has to be unique across locations, not just within this one, and is compared
      // exactly, including case.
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
      // A new account joins the caller's location; the request has no say in it. The values are
      // copied before push_back(), which may move the account `caller` points to.
      created.location_id = caller->location_id;
      created.location_name = caller->location_name;
      created.location_alias = caller->location_alias;
      // A fixed base plus the counter, so later accounts have later creation times whatever the
      // clock says.
      created.created_at = 1767225600000 + static_cast<std::int64_t>(counter);
      accounts.push_back(created);
      return Answer{201, managed_json(created).dump(), {}};
    }
    // What remains are the actions on one account: locations, the location, accounts, the account
    // id and the action.
    if (seg.size() != 5) return fail(404, "not_found");
    CloudAccount* target = account_by_id(seg[3]);
    // An account of another location gets the same answer as one that does not exist.
    if (!target || target->location_id != seg[1]) return fail(404, "account_not_found");
    // Callers cannot retire or demote themselves here; their own password goes through
    // /me/password, which asks for the current one.
    if (target->user_id == caller->user_id) return fail(403, "self_management_forbidden");
    const std::string& action = seg[4];
    const bool put = r.method == "PUT";
    // Retiring comes before the general test below so that a second attempt gets its own error
    // code. The other actions on a retired account end there.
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
      // Admins may set passwords and retire accounts, but changing a role takes an owner.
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
    if (is_experience_target(r.path)) return serve_experiences(r);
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
      // An unknown token passes an empty id on, which serve_admin() answers with 401 as it finds
      // no such account. Targets that are not its own come back empty and fall through.
      if (auto admin = serve_admin(r, body, it == access_tokens.end() ? std::string() : it->second)) return *admin;
    }
    // The routes below are POST except /me. An unknown path asked with GET therefore gets 405, not
    // 404.
    if (r.method != "POST" && r.path != "/me") return Answer{405, error_body("method_not_allowed").dump(), {}};
    if (r.path == "/login") {
      std::string user = text("username");
      for (auto& a : accounts) {
        if (a.email == user && a.password == text("password")) {
          // The account unlocks offline the way this sign-in asked for.
          const bool stay = body.is_object() && body.value("stay_signed_in", false);
          a.unlock_mode = stay ? "automatic" : "password";
          // The unlock mode is set before this call, because the new grant carries it in its
          // claims.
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
      // A token works once: it is removed and login_answer() issues its successor, so a second use
      // gets 401. The erase comes after the account lookup, which still reads the user id from the
      // entry.
      table.erase(it);
      return login_answer(*a, a->issue_session_token);
    }
    if (r.path == "/offline-grant/validate") {
      auto it = grants.find(text("offline_grant"));
      // An unknown grant is "invalid". A known one whose account is gone or has its grants revoked
      // is "revoked", so a client can tell the two apart.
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
      // The 60 s are real time and count per user. A refused request does not store a new time, so
      // asking again does not extend the wait.
      if (last != last_verification_mail.end() && now - last->second < std::chrono::seconds(60))
        return Answer{429, error_body("verification_email_recently_sent").dump(), {{"Retry-After", "60"}}};
      last_verification_mail[it->second] = now;
      return Answer{204, "", {}};
    }
    // The same answer for any address, so it does not reveal whether an account exists.
    if (r.path == "/password-recovery") return Answer{202, "", {}};
    if (r.path == "/logout") {
      // Unknown tokens still get 204. The access token is not touched and goes on working.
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
    // Errors land in `ec` instead of being thrown. Each operation overwrites it, so it has to be
    // read before the next one.
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    co_await stream.async_handshake(asio::ssl::stream_base::server, token);
    if (ec) co_return;
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(32 << 20);  // uploads carry whole experiences
    co_await http::async_read(stream, buffer, parser, token);
    if (ec) co_return;
    auto& req = parser.get();
    SeenRequest seen_request;
    seen_request.method = std::string(req.method_string());
    seen_request.path = std::string(req.target());
    // Names are lowered because HTTP does not care about their case and the lookups here use lower
    // case. Of a repeated field the last value is kept.
    for (const auto& f : req) seen_request.headers[lower(std::string(f.name_string()))] = std::string(f.value());
    seen_request.body = req.body();
    seen_request.key_exchange_group = SSL_get_negotiated_group(stream.native_handle());

    CloudReply reply;
    std::shared_ptr<asio::steady_timer> hold;
    {
      std::lock_guard lock(m);
      // Recorded before the reply is chosen, so a test can see a request that is still held or
      // will never be answered.
      seen.push_back(seen_request);
      auto q = scripted.find(seen_request.path);
      // The full target is tried first, then the path without its query. A reply scripted for
      // "/locations/L1/accounts" thus also serves "/locations/L1/accounts?offset=0&limit=50". A
      // queue that has run empty counts as no script.
      if (q == scripted.end() || q->second.empty()) q = scripted.find(target_path(seen_request.path));
      auto d = defaults.find(seen_request.path);
      if (d == defaults.end()) d = defaults.find(target_path(seen_request.path));
      if (q != scripted.end() && !q->second.empty()) {
        reply = q->second.front();
        q->second.pop_front();
      } else if (d != defaults.end()) {
        reply = d->second;
      } else {
        reply = CloudReply::normal();
      }
      if (reply.hold) {
        // One timer serves all sessions held on the same full target. It never expires by itself;
        // release() cancels it and wakes them together. The key includes the query, even when the
        // reply was scripted for the bare path.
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
      // Cancelling ends the wait with an error, which is the expected way out and is not checked.
      // The lock is taken only after the coroutine has resumed.
      co_await hold->async_wait(token);
      std::lock_guard lock(m);
      --held[seen_request.path];
    }
    // Runs after the hold, so a reply with both waits first for release() and then for the delay.
    if (reply.delay.count() > 0) {
      asio::steady_timer t(io, reply.delay);
      co_await t.async_wait(token);
    }
    if (reply.kind == CloudReply::Kind::silence) {
      // Keep the connection open without answering until the client gives up.
      char byte;
      // Reads one byte from the TCP socket beneath TLS. This ends when the client sends something
      // more or closes.
      co_await stream.next_layer().async_read_some(asio::buffer(&byte, 1), token);
      co_return;
    }
    if (reply.kind == CloudReply::Kind::close) {
      // Closes the TCP connection without the TLS goodbye, so the client sees it break off.
      stream.next_layer().close(ec);
      co_return;
    }
    if (reply.kind == CloudReply::Kind::wire) {
      // The bytes go out as given, just encrypted, so a test can send a malformed or cut-off
      // response. With `stall` the connection stays open afterwards and the client has to notice
      // for itself.
      co_await asio::async_write(stream, asio::buffer(reply.wire), token);
      if (reply.stall) {
        char byte;
        co_await stream.next_layer().async_read_some(asio::buffer(&byte, 1), token);
        co_return;
      }
      co_await stream.async_shutdown(token);
      co_return;
    }
    if (reply.kind == CloudReply::Kind::applied_then_dropped) {
      {
        // The request takes full effect and just its answer is lost. An upload sent again then
        // meets the known-revision case and gets its stored result.
        std::lock_guard lock(m);
        (void)serve(seen_request);
      }
      stream.next_layer().close(ec);
      co_return;
    }
    Answer answer;
    if (reply.kind == CloudReply::Kind::normal) {
      // The answer is worked out after any hold or delay, so it reflects the state at that time.
      // The lock ends before the response is written.
      std::lock_guard lock(m);
      answer = serve(seen_request);
    } else {
      answer = Answer{reply.status, reply.body, reply.headers};
    }
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(answer.status));
    // The session ends after one response, and the client is told not to reuse the connection.
    res.set(http::field::connection, "close");
    if (!answer.body.empty()) res.set(http::field::content_type, "application/json");
    // Set after the content type, so a scripted header may replace it.
    for (const auto& [k, v] : answer.headers) res.set(k, v);
    res.body() = answer.body;
    // Derives Content-Length from the body and so has to follow its assignment.
    res.prepare_payload();
    co_await http::async_write(stream, res, token);
    co_await stream.async_shutdown(token);
  }

  // Ends at the first accept error. That is how closing the acceptor stops it; sessions already
  // running are separate coroutines and go on.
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
  // Port 0 lets the system choose a free one. The number is read back after the bind and kept, so
  // that set_listening() can return to the same port.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  // The socket listens before the constructor returns, so a client may connect at once; the system
  // queues it until the loop accepts.
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The thread holds its own reference, so the state outlives the loop that uses it.
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

CloudPeer::~CloudPeer() {
  // run() returns without finishing the open sessions, held ones included. The join has to follow,
  // since destroying a thread that is still joinable ends the program.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t CloudPeer::port() const { return port_; }
std::string CloudPeer::base_url() const { return "https://127.0.0.1:" + std::to_string(port()); }

// A raw Ed25519 public key has 32 bytes. It is written in standard base64 with padding, unlike the
// parts of a grant, behind the key id and a colon.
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

// The change runs under the lock, so it must not call other CloudPeer methods: the mutex is not
// recursive and the thread would block itself. An unknown id does nothing.
void CloudPeer::update_account(const std::string& user_id, const std::function<void(CloudAccount&)>& change) {
  std::lock_guard lock(impl_->m);
  if (auto* a = impl_->account_by_id(user_id)) change(*a);
}

void CloudPeer::script(const std::string& path, CloudReply reply) {
  std::lock_guard lock(impl_->m);
  impl_->scripted[path].push_back(std::move(reply));
}

// Answers for as long as it is set, but scripted replies for a path go first.
void CloudPeer::set_default(const std::string& path, CloudReply reply) {
  std::lock_guard lock(impl_->m);
  impl_->defaults[path] = std::move(reply);
}

void CloudPeer::clear_default(const std::string& path) {
  std::lock_guard lock(impl_->m);
  impl_->defaults.erase(path);
}

// The path has to be the full target, query included. If no request is held there yet nothing
// happens, and one that arrives later waits, so check held_count() first.
void CloudPeer::release(const std::string& path) {
  std::shared_ptr<asio::steady_timer> h;
  {
    std::lock_guard lock(impl_->m);
    auto it = impl_->holds.find(path);
    if (it == impl_->holds.end()) return;
    h = it->second;
    // With the entry gone, the next held request gets a timer of its own instead of the cancelled
    // one.
    impl_->holds.erase(it);
  }
  // A timer may not be used from two threads at once, so the cancel runs on the loop. A session
  // does not suspend between being counted and starting its wait, so a cancel posted after the
  // count finds it waiting. The captured pointer keeps the timer alive until then.
  asio::post(impl_->io, [h] { h->cancel(); });
}

// Falls when a session has resumed, so it may still be above 0 just after release().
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

// Numbers start at 1, giving ids such as "prefix-1". Using a prefix twice repeats the ids, and
// lookups then find the earlier account. The creation times rise with the number.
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

// Counts the mails an administrator asked for; those requested through /me/verification-email are
// not included.
std::size_t CloudPeer::verification_mails(const std::string& account_id) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->admin_mails.find(account_id);
  return it == impl_->admin_mails.end() ? 0 : it->second;
}

std::vector<SeenRequest> CloudPeer::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->seen;
}

// Compares the whole target, query included, unlike script() and set_default(), which also match
// the bare path.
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

// The claims are changed before they are signed, so the signature fits the altered grant. It is
// also registered, so the online validation accepts it for this account.
std::string CloudPeer::issue_grant(const CloudAccount& account, const std::function<void(json&)>& change) const {
  std::lock_guard lock(impl_->m);
  json claims = impl_->claims_of(account);
  if (change) change(claims);
  std::string g = impl_->sign(claims.dump(), key_id_);
  impl_->grants[g] = account.user_id;
  return g;
}

// Signs any payload, well-formed or not, under any key id. The result is not registered, so the
// online validation rejects it unless the very same grant was issued before.
std::string CloudPeer::sign_grant(const std::string& payload, const std::string& key_id) const {
  std::lock_guard lock(impl_->m);
  return impl_->sign(payload, key_id);
}

void CloudPeer::set_issued_at(std::uint64_t seconds) {
  std::lock_guard lock(impl_->m);
  impl_->issued_at = seconds;
}

// Uses the same path as an upload over the network, with the same checks and head rules. The
// status is dropped: a refused revision shows by its "error" key. The user need not exist; the id
// then serves as the display name.
json CloudPeer::put_experience_revision(const std::string& location_id, const json& revision,
                                        const std::string& user_id) {
  std::lock_guard lock(impl_->m);
  const CloudAccount* a = impl_->account_by_id(user_id);
  const json actor{{"user_id", user_id}, {"display_name", a ? a->first_name + " " + a->last_name : user_id}};
  const std::string experience = revision.value("experience_id", std::string());
  return impl_->experience_service.upload(location_id, experience, revision, actor).second;
}

void CloudPeer::move_head_after_promotion(const std::string& location_id, const std::string& experience_id,
                                         const json& revision) {
  std::lock_guard lock(impl_->m);
  // One revision per experience can wait; a second call replaces the first. Its parent is filled
  // in when the promotion happens.
  impl_->after_promotion[{location_id, experience_id}] = revision;
}

std::optional<json> CloudPeer::experience_head(const std::string& location_id, const std::string& experience_id) const {
  std::lock_guard lock(impl_->m);
  const auto& svc = impl_->experience_service;
  auto loc = svc.locations.find(location_id);
  if (loc == svc.locations.end()) return std::nullopt;
  auto e = loc->second.find(experience_id);
  if (e == loc->second.end() || !e->second.head) return std::nullopt;
  return ExperienceService::head_summary(experience_id, e->second);
}

std::optional<json> CloudPeer::experience_revision(const std::string& location_id, const std::string& experience_id,
                                                   const std::string& revision_id) const {
  std::lock_guard lock(impl_->m);
  const auto& svc = impl_->experience_service;
  auto loc = svc.locations.find(location_id);
  if (loc == svc.locations.end()) return std::nullopt;
  auto e = loc->second.find(experience_id);
  if (e == loc->second.end()) return std::nullopt;
  const StoredRevision* r = ExperienceService::find_revision(e->second, revision_id);
  if (!r) return std::nullopt;
  return json{{"metadata", r->metadata}, {"content", r->content}};
}

std::string CloudPeer::catalog_etag(const std::string& location_id) const {
  std::lock_guard lock(impl_->m);
  return impl_->experience_service.etag(location_id);
}

bool CloudPeer::access_token_valid(const std::string& token) const {
  std::lock_guard lock(impl_->m);
  return impl_->access_tokens.count(token) > 0;
}

bool CloudPeer::session_token_valid(const std::string& token) const {
  std::lock_guard lock(impl_->m);
  return impl_->session_tokens.count(token) > 0;
}

// Holds each token handed out so far, including expired and used ones, so a test can search logs
// or files for them.
std::vector<std::string> CloudPeer::issued_tokens() const {
  std::lock_guard lock(impl_->m);
  return impl_->issued;
}

// Refresh and session tokens stay valid, so a client that meets the 401 can still renew its
// sign-in.
void CloudPeer::expire_access_tokens() {
  std::lock_guard lock(impl_->m);
  impl_->access_tokens.clear();
}

// The acceptor belongs to the loop thread, so the work is posted there and the caller waits for
// it. That wait is why `done` can be captured by reference, and why a call from the loop thread
// itself would block for good.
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
      // The earlier loop ended when its acceptor was closed, so listening again needs a new one.
      if (!ec) asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
    }
    done.set_value();
  });
  finished.wait();
}

}  // namespace corvane::test_peers
