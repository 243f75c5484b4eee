// Runs the administration readers' fuzz entry over seeded random records and byte mutations of
// valid answers: no crash, no hang, every refusal a message, every accepted record round-trips.
#include "../../fuzz/account_fuzz_targets.hpp"

#include <gtest/gtest.h>

#include <random>

namespace corvane::auth {
namespace {

// Valid answers to mutate: a page with fields in differing order and a null created_at, a single
// account, and a page with both numbers at the 32-bit maximum plus an unknown nested member that
// readers must ignore.
constexpr std::string_view kSeeds[] = {
    R"({"accounts":[{"id":"a","email":"a@example.com","first_name":"A","last_name":"B","role":"owner",)"
    R"("status":"active","created_at":1767225600000},{"status":"pending_verification","role":"user","id":"b",)"
    R"("email":"b","first_name":"","last_name":"","created_at":null}],"offset":0,"limit":100})",
    R"({"id":"c","email":"c@example.com","first_name":"C","last_name":"D","role":"admin","status":"retired"})",
    R"({"limit":4294967295,"offset":4294967295,"accounts":[],"x":{"y":[1,2.5,null]}})",
};

// Draws every choice from one seeded engine, so a run repeats the same inputs. Adding or
// reordering a draw changes all the inputs after it.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}
  // Gives 0 to n - 1. n must be positive, and the unsigned remainder keeps the result from going
  // negative.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  Json scalar() {
    switch (pick(8)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      // The random shift spreads the magnitudes: a shift of 0 keeps the full 64-bit range, while
      // 63 leaves only 0 or -1.
      case 2: return static_cast<std::int64_t>(rng_()) >> pick(64);
      case 3: return static_cast<std::uint64_t>(rng_());
      case 4: return static_cast<double>(pick(2000)) / 7.0;
      case 5: return word();
      case 6: return Json::array();
      default: return Json::object();
    }
  }
  std::string word() {
    // Mixes accepted role and status names with near misses such as "Owner", and adds a two-byte
    // UTF-8 letter, a lone byte that is not valid UTF-8 and a quote that needs escaping.
    static constexpr std::string_view words[] = {"owner", "admin", "user",    "Owner",   "active", "retired",
                                                 "pending_verification",     "",        "id",     "x",
                                                 "\xc3\xa9", "\xff",          "a\"b"};
    return std::string(words[pick(static_cast<int>(std::size(words)))]);
  }
  Json account() {
    Json a = Json::object();
    static constexpr std::string_view keys[] = {"id", "email", "first_name", "last_name", "role", "status", "created_at"};
    for (auto key : keys) {
      // Leaves out each field one time in eight, so missing fields are covered too.
      if (pick(8) == 0) continue;
      a[std::string(key)] = pick(3) ? Json(word()) : scalar();
    }
    // The loop seldom gives created_at an integer, so a quarter of the records get one from the
    // full signed range, replacing whatever was there.
    if (pick(4) == 0) a["created_at"] = static_cast<std::int64_t>(rng_());
    return a;
  }
  Json page() {
    Json p = Json::object();
    Json list = Json::array();
    for (int i = pick(4); i > 0; --i) list.push_back(pick(5) ? account() : scalar());
    if (pick(8)) p["accounts"] = list;
    if (pick(8)) p["offset"] = pick(3) ? Json(static_cast<std::uint64_t>(pick(1000))) : scalar();
    // Shifts of 0 to 39 leave numbers between 64 and 25 bits wide, so limits fall on both sides of
    // the 32-bit maximum.
    if (pick(8)) p["limit"] = pick(3) ? Json(static_cast<std::uint64_t>(rng_() >> pick(40))) : scalar();
    return p;
  }
  std::string mutate(std::string text) {
    // Makes one to four edits. The loop stops once the text is empty, because the position below
    // is a remainder by its size.
    for (int i = pick(4) + 1; i > 0 && !text.empty(); --i) {
      const std::size_t at = rng_() % text.size();
      switch (pick(3)) {
        case 0: text[at] = static_cast<char>(rng_()); break;
        case 1: text.erase(at, 1 + rng_() % 8); break;
        // Copies up to 12 bytes from elsewhere in the text, which can repeat keys or brackets.
        // substr makes its own string first, so the insertion does not read from the text it is
        // changing.
        default: text.insert(at, text.substr(rng_() % text.size(), 1 + rng_() % 12)); break;
      }
    }
    return text;
  }

 private:
  std::mt19937_64 rng_;
};

void run(const std::string& text) {
  fuzz::fuzz_account_readers(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(AccountReadersFuzz, RandomRecordsAndMutatedAnswersNeverCrash) {
  // The seed is fixed. The loops below feed 3 x 401 seed texts and 2 x 1500 generated records,
  // 4203 inputs in all.
  Generator gen(0xACC0);
  for (auto seed : kSeeds) {
    run(std::string(seed));
    for (int i = 0; i < 400; ++i) run(gen.mutate(std::string(seed)));
  }
  for (int i = 0; i < 1500; ++i) {
    run(dump_compact(gen.page()));
    run(dump_compact(gen.account()));
  }
  // The seeds themselves read as valid records.
  EXPECT_TRUE(read_accounts_page_text(kSeeds[0]).has_value());
  EXPECT_TRUE(read_managed_account_text(kSeeds[1]).has_value());
  EXPECT_TRUE(read_accounts_page_text(kSeeds[2]).has_value());
}

TEST(AccountRecords, ReadingRefusesTheWholeRecordOnAnyFault) {
  // Has no braces, so that each case can add a field or surrounding text. It also lacks
  // created_at, the one field that may be absent.
  const std::string base = R"("id":"a","email":"e","first_name":"f","last_name":"l","role":"user","status":"active")";
  // created_at takes the lowest signed 64-bit value but not one above the highest. Repeated
  // fields, other letter case and trailing text are refused, while white space around the object
  // is allowed.
  const std::pair<std::string, bool> cases[] = {
      {"{" + base + "}", true},
      {"{" + base + R"(,"created_at":null})", true},
      {"{" + base + R"(,"created_at":-9223372036854775808})", true},
      {"{" + base + R"(,"created_at":9223372036854775808})", false},
      {"{" + base + R"(,"created_at":1.5})", false},
      {"{" + base + R"(,"created_at":"1"})", false},
      {"{" + base + R"(,"id":"b"})", false},
      {R"({"id":"a","email":"e","first_name":"f","last_name":"l","role":"user"})", false},
      {R"({"id":null,"email":"e","first_name":"f","last_name":"l","role":"user","status":"active"})", false},
      {R"({"id":"a","email":"e","first_name":"f","last_name":"l","role":"Owner","status":"active"})", false},
      {R"({"id":"a","email":"e","first_name":"f","last_name":"l","role":"user","status":"Active"})", false},
      {"{" + base + "} x", false},
      {" {" + base + "}\n\t ", true},
  };
  for (const auto& [text, ok] : cases) {
    auto read = read_managed_account_text(text);
    // The error is read only when there is no value, since a successful result holds none.
    EXPECT_EQ(read.has_value(), ok) << text << (read ? "" : " -> " + read.error());
  }
  auto bare = read_managed_account_text("{" + base + "}");
  ASSERT_TRUE(bare.has_value());
  // A missing created_at is written back as an explicit null.
  EXPECT_EQ(dump_compact(to_json(*bare)),
            R"({"id":"a","email":"e","first_name":"f","last_name":"l","role":"user","status":"active","created_at":null})");
  // Page numbers must be integers from 0 to 4294967295: 1.0 is refused although it is whole. One
  // bad account refuses the whole page, as does a repeated member.
  const std::pair<std::string, bool> pages[] = {
      {R"({"accounts":[],"offset":0,"limit":0})", true},
      {R"({"accounts":[],"offset":4294967296,"limit":0})", false},
      {R"({"accounts":[],"offset":-1,"limit":0})", false},
      {R"({"accounts":[],"offset":0,"limit":1.0})", false},
      {R"({"accounts":[],"offset":0})", false},
      {R"({"accounts":[{}],"offset":0,"limit":1})", false},
      {R"({"accounts":[],"offset":0,"limit":1,"limit":2})", false},
  };
  for (const auto& [text, ok] : pages) EXPECT_EQ(read_accounts_page_text(text).has_value(), ok) << text;
}

}  // namespace
}  // namespace corvane::auth
