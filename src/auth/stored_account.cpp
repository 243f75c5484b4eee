/*
 * Converts account records to and from their JSON form, keeps the account list in email order and
 * decides which identifiers are acceptable. The to_json functions and the read_record overloads
 * share their key names, so a key changed on one side has to change on the other. The
 * accounts-file functions run a whole list through the StoredAccount pair. A secret id is checked
 * as an account id, optionally followed by a colon and a UUID.
 */
#include "auth/stored_account.hpp"

#include <algorithm>

#include "foundation/text.hpp"
#include "auth/auth_crypto.hpp"

namespace corvane::auth {

namespace {

// Serves both directions: to_string searches it by value, read_record by name. A role added to the
// enum needs a row here, or it would be written as "user".
constexpr std::pair<std::string_view, AccountRole> kRoles[] = {
    {"owner", AccountRole::owner}, {"admin", AccountRole::admin}, {"user", AccountRole::user}};
constexpr std::pair<std::string_view, UnlockMode> kUnlockModes[] = {{"automatic", UnlockMode::automatic},
                                                                    {"password", UnlockMode::password}};

}  // namespace

std::string_view to_string(AccountRole role) noexcept {
  for (const auto& [name, value] : kRoles)
    if (value == role) return name;
  return "user";
}

ReadResult<AccountRole> read_record(const Json& j, std::type_identity<AccountRole>) {
  return read_unit_enum<AccountRole>(j, kRoles);
}

// Spells the names itself instead of searching kUnlockModes, so the two must agree for a written
// mode to be readable again.
std::string_view to_string(UnlockMode mode) noexcept {
  return mode == UnlockMode::password ? "password" : "automatic";
}

ReadResult<UnlockMode> read_record(const Json& j, std::type_identity<UnlockMode>) {
  return read_unit_enum<UnlockMode>(j, kUnlockModes);
}

Json to_json(const AuthLocation& location) {
  Json j = Json::object();
  j["id"] = location.id;
  j["name"] = location.name;
  j["alias"] = location.alias;
  return j;
}

ReadResult<AuthLocation> read_record(const Json& j, std::type_identity<AuthLocation>) {
  FieldReader r(j, "AuthLocation");
  AuthLocation l;
  l.id = r.required<std::string>("id");
  l.name = r.required<std::string>("name");
  l.alias = r.required<std::string>("alias");
  return r.finish(std::move(l));
}

Json to_json(const StoredAccount& a) {
  Json j = Json::object();
  j["user_id"] = a.user_id;
  j["email"] = a.email;
  j["first_name"] = a.first_name;
  j["last_name"] = a.last_name;
  j["location"] = to_json(a.location);
  j["unlock_mode"] = std::string(to_string(a.unlock_mode));
  j["offline_valid_until"] = a.offline_valid_until;
  j["backend"] = std::string(storage::to_string(a.backend));
  if (a.secret_id) j["secret_id"] = *a.secret_id;
  if (a.reauthentication_reason) j["reauthentication_reason"] = *a.reauthentication_reason;
  return j;
}

ReadResult<StoredAccount> read_record(const Json& j, std::type_identity<StoredAccount>) {
  FieldReader r(j, "StoredAccount");
  StoredAccount a;
  a.user_id = r.required<std::string>("user_id");
  a.email = r.required<std::string>("email");
  a.first_name = r.required<std::string>("first_name");
  a.last_name = r.required<std::string>("last_name");
  a.location = r.required<AuthLocation>("location");
  a.unlock_mode = r.required<UnlockMode>("unlock_mode");
  a.offline_valid_until = r.required<std::uint64_t>("offline_valid_until");
  a.backend = r.required<SecretBackend>("backend");
  a.secret_id = r.optional<std::string>("secret_id");
  a.reauthentication_reason = r.optional<std::string>("reauthentication_reason");
  return r.finish(std::move(a));
}

std::string accounts_file_text(const std::vector<StoredAccount>& accounts) {
  Json list = Json::array();
  for (const auto& a : accounts) list.push_back(to_json(a));
  return dump_pretty(list);
}

ReadResult<std::vector<StoredAccount>> read_accounts_file_text(std::string_view text) {
  return read_json_text<std::vector<StoredAccount>>(text);
}

void insert_account_sorted(std::vector<StoredAccount>& accounts, StoredAccount account) {
  // Runs before the push_back: afterwards it would match the new entry too, and account would
  // already be moved from.
  std::erase_if(accounts, [&](const StoredAccount& a) { return a.user_id == account.user_id; });
  accounts.push_back(std::move(account));
  // std::string compares by char; compare bytes as unsigned for a plain byte order.
  auto before = [](const StoredAccount& a, const StoredAccount& b) {
    // With a signed char, "é" (first byte 0xC3) would count as -61 and sort ahead of "z" (0x7A);
    // as unsigned it is 195 and sorts after it.
    return std::lexicographical_compare(a.email.begin(), a.email.end(), b.email.begin(), b.email.end(),
                                        [](char x, char y) {
                                          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                        });
  };
  // Equal emails keep their order. (std::stable_sort would bring libstdc++'s deprecated
  // temporary buffer into the Clang build.)
  std::vector<std::size_t> order(accounts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions, not accounts: emails b, a, b give the order 1, 0, 2. The index decides ties,
  // so the entry just appended lands last among equal emails.
  std::sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
    if (before(accounts[i], accounts[j])) return true;
    if (before(accounts[j], accounts[i])) return false;
    return i < j;
  });
  std::vector<StoredAccount> sorted;
  sorted.reserve(accounts.size());
  for (std::size_t i : order) sorted.push_back(std::move(accounts[i]));
  accounts = std::move(sorted);
}

std::string account_display_name(std::string_view first_name, std::string_view last_name) {
  std::string joined(trim_unicode_whitespace(first_name));
  joined += ' ';
  joined += trim_unicode_whitespace(last_name);
  // A blank name leaves the joining blank at one end: "Ann" and "" give "Ann ", trimmed to "Ann".
  // With both blank nothing remains and the fallback applies.
  std::string out(trim_unicode_whitespace(joined));
  if (out.empty()) return "Corvane user";
  return out;
}

bool is_valid_account_id(std::string_view user_id) noexcept {
  if (user_id.empty() || user_id.size() > 256 || user_id == "." || user_id == "..") return false;
  for (const char c : user_id) {
    const auto u = static_cast<unsigned char>(c);
    // The unsigned value matters: a signed char would put the bytes of non-ASCII letters below
    // 0x20 and refuse them. The colon is kept out because it separates user id and UUID in a
    // secret id.
    if (u < 0x20 || u == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  return is_valid_utf8(user_id);
}

bool is_valid_secret_id(std::string_view secret_id) noexcept {
  const auto colon = secret_id.find(':');
  if (colon == std::string_view::npos) return is_valid_account_id(secret_id);
  // Splitting at the first colon is unambiguous, since no account id holds one. In "a:b:" plus a
  // UUID, the rest starts with "b:" and fails the UUID test.
  return is_valid_account_id(secret_id.substr(0, colon)) && is_uuid_v4(secret_id.substr(colon + 1));
}

}  // namespace corvane::auth
