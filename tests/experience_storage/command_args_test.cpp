// The save's patch and reason readers, and their fuzz entry over mutated arguments.
#include "../../fuzz/experience_command_args_fuzz_targets.hpp"

#include <gtest/gtest.h>

#include <random>

namespace corvane::experience_storage {
namespace {

// The parse result is dereferenced unchecked, so each text given to this helper has to be
// well-formed JSON; only the typed reader is expected to refuse it.
ReadResult<ExperienceContentPatch> patch(std::string_view text) { return read_value<ExperienceContentPatch>(*parse_json(text)); }

TEST(CommandArgs, PatchKeysAndNulls) {
  struct Case {
    std::string text;
    bool ok;
    // Looked for only when ok is false, so accepted cases leave it empty.
    std::string in_error;
  };
  // Null is accepted for six keys but refused for labelChanged, which is a plain flag and has no
  // unset state. The last case shows that a patch is not read from an array by position.
  const std::vector<Case> cases = {
      {"{}", true, ""},
      {R"({"name":null,"startMessage":null,"archived":null,"nodes":null,"edges":null,"label":null})", true, ""},
      {R"({"labelChanged":null})", false, "invalid type: null"},
      {R"({"title":"x"})", false, "unknown field `title`"},
      {R"({"nodes":{}})", false, "invalid type"},
      {R"({"archived":"yes"})", false, "invalid type"},
      {R"(["a"])", false, "invalid type"},
  };
  for (const auto& c : cases) {
    auto read = patch(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.text;
    if (!c.ok) { EXPECT_NE(read.error().find(c.in_error), std::string::npos) << c.text << ": " << read.error(); }
  }
  // All seven accepted keys have to appear in the message, each in backticks. The closing backtick
  // matters: without it, label would be found inside labelChanged.
  auto unknown = patch(R"({"title":"x"})");
  for (const char* key : {"name", "startMessage", "archived", "nodes", "edges", "labelChanged", "label"})
    EXPECT_NE(unknown.error().find(std::string("`") + key + "`"), std::string::npos) << key;

  // An empty array that was given must stay distinct from a key left out: nodes holds [], while
  // edges and label stay unset.
  auto full = patch(R"({"nodes":[],"labelChanged":true})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full->nodes, Json::array());
  EXPECT_TRUE(full->label_changed);
  EXPECT_FALSE(full->label);
  EXPECT_FALSE(full->edges);
}

TEST(CommandArgs, OnlyTheFourReasonsRead) {
  for (auto reason : {ExperienceSaveReason::timed_meaningful, ExperienceSaveReason::editor_exit, ExperienceSaveReason::archive,
                      ExperienceSaveReason::restore})
    EXPECT_EQ(read_value<ExperienceSaveReason>(Json(std::string(to_string(reason)))), reason);
  // The message has to name the refused text as well as the four accepted ones.
  auto refused = read_value<ExperienceSaveReason>(Json("timed_view"));
  ASSERT_FALSE(refused);
  for (const char* name : {"timed_view", "timed_meaningful", "editor_exit", "archive", "restore"})
    EXPECT_NE(refused.error().find(name), std::string::npos) << refused.error();
}

TEST(CommandArgs, MutatedArgumentsNeverBreakTheReaders) {
  const std::string seeds[] = {
      R"({"name":"n","startMessage":"s","archived":true,"nodes":[{"id":"a","position":{"x":1,"y":2}}],"edges":[],"labelChanged":true,"label":"L"})",
      R"("timed_meaningful")",
      R"({"x":1,"y":2.5,"zoom":1e3,"other":null})",
      R"({"name":"D","start_message":"","initialized":false,"archived":false,"viewport":{"x":0,"y":0,"zoom":1},"nodes":[],"edges":[],"label":null})",
  };
  // A fixed seed, and plain remainders instead of library distributions, give the same mutations
  // on each run, so a failure can be repeated.
  std::mt19937_64 rng(20251217);
  const char alphabet[] = "{}[]\",:0123456789.-+eEtrufalsn \\u";
  auto run = [](const std::string& text) {
    fuzz::fuzz_experience_command_args(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  for (const auto& seed : seeds) {
    run(seed);
    for (int i = 0; i < 400; ++i) {
      std::string text = seed;
      // One to four edits are stacked on a fresh copy of the seed. The loop stops once the text is
      // empty, because a remainder by its zero size would be undefined.
      for (int e = 0, edits = 1 + static_cast<int>(rng() % 4); e < edits && !text.empty(); ++e) {
        const std::size_t at = rng() % text.size();
        switch (rng() % 4) {
          // The size less one leaves out the terminating zero byte of the alphabet.
          case 0: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
          case 1: text.erase(at, 1 + rng() % 3); break;
          case 2: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
          default: text = text.substr(0, at); break;
        }
      }
      run(text);
    }
  }
  // Nesting this deep has to be dealt with without running out of stack.
  run(std::string(100000, '[') + std::string(100000, ']'));
}

}  // namespace
}  // namespace corvane::experience_storage
