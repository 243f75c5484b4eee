// Runs the cloud answer readers' fuzz entry over seeded byte mutations of valid answers and
// over deep or long inputs: no crash, no hang, and every refusal carries a text.
#include <gtest/gtest.h>

#include <random>

#include "../../fuzz/cloud_answers_fuzz_targets.hpp"
#include "sync/experience_api_support.hpp"

namespace corvane::sync {
namespace {

// The order is a contract: SeedsAreReadable picks the reader for each answer by index, so a new
// seed belongs at the end.
std::vector<std::string> seeds() {
  using api_test::json;
  // This object goes into both the single revision and the history page, so a change here must
  // stay readable by both readers.
  const json meta = json::parse(R"({"revision_id":"r2","experience_id":"e1","lineage_id":"l1","parent_revision_id":"r1",
    "source_revision_id":null,"source_device_id":"d","kind":"automatic","schema_version":3,"content_hash":"h2",
    "editor":{"user_id":"u1"},"uploaded_by":{"user_id":"u1","display_name":"Ada"},"client_edited_at":"t",
    "server_received_at":"t","head_disposition":{"advanced":null},"change_summary":{"marker":"m","changed_fields":["name"],
    "added_nodes":[{"id":"n","type":null,"display_label":""}],"removed_nodes":[],"changed_nodes":[{"id":"n",
    "changed_fields":[],"changed_data_fields":["x"]}],"edges":[1,2,["a"],[]],"fallback":true},"pinned":true})");
  const json head = json::parse(R"({"experience_id":"e1","current_revision_id":"r2","current_content_hash":"h",
    "name":"N","archived":false,"schema_version":1,"modified_at":"t","modified_by":{},"advanced_by":["u","U"]})");
  return {
      json{{"experiences", json::array({head, head})}}.dump(),
      json{{"metadata", meta}, {"content", api_test::content_json()}}.dump(),
      json{{"revisions", json::array({meta})}, {"next_cursor", "c"}}.dump(),
      R"({"revision_id":"r","stored":true,"head_disposition":"backup_only","current_head_revision_id":"h","current_head_content_hash":"c"})",
      R"(["r","h","c"])",
      R"({"error":"current_head_changed","current_head_revision_id":"r","current_head_content_hash":null})",
  };
}

// Passing the length with the pointer lets input with embedded NUL bytes through whole. The
// pointer is valid only during the call, while text lives.
void run(const std::string& text) {
  fuzz::fuzz_cloud_answers(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Mutations are most useful when they start from accepted input: a seed refused outright would
// mostly exercise its own refusal. The first five are therefore checked with their typed readers,
// and the sixth, an error body, only goes through run.
TEST(CloudAnswerFuzzInputs, SeedsAreReadable) {
  const auto all = seeds();
  EXPECT_TRUE(read_answer<CatalogResponse>(all[0]).has_value());
  EXPECT_TRUE(read_answer<ExperienceRevisionResponse>(all[1]).has_value());
  EXPECT_TRUE(read_answer<ExperienceHistoryPage>(all[2]).has_value());
  EXPECT_TRUE(read_answer<UploadRevisionResult>(all[3]).has_value());
  EXPECT_TRUE(read_answer<PromotionResult>(all[4]).has_value());
  for (const auto& s : all) run(s);
}

TEST(CloudAnswerFuzzInputs, MutatedAnswers) {
  const auto all = seeds();
  // The fixed seed repeats the same inputs on every run of one build, so a failing iteration can
  // be reproduced.
  std::mt19937_64 rng(2028);
  // The last two bytes form one UTF-8 character; a single draw takes only one of them, which can
  // leave invalid UTF-8. The array ends in a NUL, hence sizeof minus 1 for the index range.
  const char alphabet[] = "{}[]\",:0123456789.eE+-nultrfas\\ \t\n\x7f\xc3\xa9";
  for (int i = 0; i < 6000; ++i) {
    std::string input = all[rng() % all.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing can empty the input, and the next modulo by its size would then divide by zero, so
    // the loop stops there.
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const std::size_t at = rng() % input.size();
      switch (rng() % 4) {
        case 0: input.erase(at, 1 + rng() % 3); break;
        case 1: input.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        case 2: input[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        // Copies 1 to 8 bytes from one place to another, which can double keys or brackets. substr
        // clamps at the end and returns a new string, so inserting into its own source is well
        // defined.
        default: input.insert(at, input.substr(rng() % input.size(), 1 + rng() % 8)); break;
      }
    }
    run(input);
  }
}

TEST(CloudAnswerFuzzInputs, DeepAndLongInputs) {
  // Unclosed openers nest one level per byte; a reader that recursed for each without a limit
  // could exhaust the stack.
  run(std::string(100000, '['));
  run(std::string(100000, '{'));
  // Here the brackets balance under a known key, so a refusal can't be put down to a missing
  // closer.
  run("{\"experiences\":" + std::string(5000, '[') + std::string(5000, ']') + "}");
  run("\"" + std::string(1 << 20, 'a') + "\"");
  // The explicit length keeps the three NUL bytes; built from the literal alone, the string would
  // be empty.
  run(std::string("\0\0\0", 3));
}

}  // namespace
}  // namespace corvane::sync
