// Runs the store readers' fuzz entry over seeded byte mutations of valid files: no crash, no
// hang, a message for every failure, and what reads writes back equal.
#include "../../fuzz/experience_store_fuzz_targets.hpp"

#include <gtest/gtest.h>

#include <random>

namespace corvane::experience_storage {
namespace {

// Valid samples in several shapes: objects with named fields, records stored as positional arrays,
// a UUID in URN form and a timestamp with a fraction and an offset. Starting from valid text lets
// small edits reach the field checks instead of failing at the first character. A form with no
// sample here is reached only by chance, so a new stored form is best given its own entry.
const std::string kSeeds[] = {
    R"({"format_version":1,"experience_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","content":{"name":"D","start_message":"","initialized":false,"archived":false,"viewport":{"x":0.0,"y":0.0,"zoom":1.0},"nodes":[{"id":"a","v":[1,2.5,-3,"x\u0001"]}],"edges":[],"label":null},"local":{"content_modified_at":"2024-01-02T03:04:05Z","content_modified_by_user_id":null,"content_modified_by_name":null,"lineage_id":"l","latest_local_revision_id":null},"sync":{"content_hash":"h","last_enqueued_content_hash":null,"last_backed_up_revision_id":null,"last_backed_up_content_hash":null,"base_cloud_revision_id":null,"known_cloud_head_revision_id":null,"last_backed_up_at":null,"base_shareable_hash":null,"last_backed_up_shareable_hash":null}})",
    R"([1,"r","e","l",null,"d",{"restore":null},"t",null,"n","h",1,["N","S",true,false,[1,2,3],[null],[{}],"L"]])",
    R"({"format_version":1,"etag":"e","fetched_at":"t","experiences":[["e","r","h","n",false,1,"t",{},{"user_id":"u","display_name":"d"}]]})",
    R"({"format_version":1,"source_fingerprint":"f","completed_at":"t","migrated_count":1,"skipped_entries":[["a","b"]]})",
    R"([1,"e","r","s","c","h","d","archive",false,"t"])",
    R"({"3F2504E0-4F89-41D3-9A0C-0305E82C3301":{"name":"n","start_message":"s","initialized":true,"archived":false,"viewport":[1,2,3],"nodes":[],"edges":[]}})",
    "urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301",
    "2024-05-06T09:00:00.250+02:00",
    R"({"format_version":1,"initialized":true,"viewport":{"x":1e300,"y":-0.0,"zoom":5e-324}})",
    // A record whose arrays the text scan takes: members out of key order, several number forms.
    R"({"format_version":1,"experience_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","content":{"name":"D","start_message":"","initialized":false,"archived":false,"viewport":{"x":0.0,"y":0.0,"zoom":1.0},"nodes":[{"type":"t","id":"a","position":{"x":1.5,"y":-0.25},"data":{"z":"Ã©","a":[1,-2,0.001,1e16,true,null]}}],"edges":[{"target":"b","source":"a","id":"e"}],"label":null},"local":{"content_modified_at":"2024-01-02T03:04:05Z","content_modified_by_user_id":null,"content_modified_by_name":null,"lineage_id":"l","latest_local_revision_id":null},"sync":{"content_hash":"h","last_enqueued_content_hash":null,"last_backed_up_revision_id":null,"last_backed_up_content_hash":null,"base_cloud_revision_id":null,"known_cloud_head_revision_id":null,"last_backed_up_at":null,"base_shareable_hash":null,"last_backed_up_shareable_hash":null}})",
    // A revision whose arrays the text scan takes.
    R"({"format_version":1,"revision_id":"0b4f5c1e-2d3a-4b5c-8d6e-7f8091a2b3c4","experience_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","lineage_id":"6fa459ea-ee8a-4ca4-894e-db77e160355e","parent_revision_id":null,"source_device_id":"Controller-1","kind":"automatic","edited_at":"2024-01-02T03:04:05Z","editor_user_id":null,"editor_name":"N","content_hash":"h","schema_version":1,"content":{"name":"D","start_message":"","initialized":false,"archived":false,"viewport":{"x":0.0,"y":0.0,"zoom":1.0},"nodes":[{"type":"t","id":"a","position":{"x":1.5,"y":-0.25},"data":{"z":"x","a":[1,-2,0.001,true,null]}}],"edges":[{"target":"b","source":"a","id":"e"}],"label":"L"}})",
    // A record and a revision of the same content, one a line: the revision read against the
    // record's array texts.
    R"({"format_version":1,"experience_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","content":{"name":"D","start_message":"","initialized":false,"archived":false,"viewport":{"x":0.0,"y":0.0,"zoom":1.0},"nodes":[{"type":"t","id":"a","data":{"a":[1,-2.5,"é"]}}],"edges":[{"id":"e"}],"label":null},"local":{"content_modified_at":"2024-01-02T03:04:05Z","content_modified_by_user_id":null,"content_modified_by_name":null,"lineage_id":"l","latest_local_revision_id":null},"sync":{"content_hash":"h","last_enqueued_content_hash":null,"last_backed_up_revision_id":null,"last_backed_up_content_hash":null,"base_cloud_revision_id":null,"known_cloud_head_revision_id":null,"last_backed_up_at":null,"base_shareable_hash":null,"last_backed_up_shareable_hash":null}})"
    "\n"
    R"({"format_version":1,"revision_id":"0b4f5c1e-2d3a-4b5c-8d6e-7f8091a2b3c4","experience_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","lineage_id":"6fa459ea-ee8a-4ca4-894e-db77e160355e","parent_revision_id":null,"source_device_id":"Controller-1","kind":"automatic","edited_at":"2024-01-02T03:04:05Z","editor_user_id":null,"editor_name":"N","content_hash":"h","schema_version":1,"content":{"name":"D","start_message":"","initialized":false,"archived":false,"viewport":{"x":0.0,"y":0.0,"zoom":1.0},"nodes":[{"type":"t","id":"a","data":{"a":[1,-2.5,"é"]}}],"edges":[{"id":"e"}],"label":null}})",
};

// Passes a pointer and an explicit length, so a zero byte in the text would not cut the input
// short. Nothing is returned to check; a broken rule has to show up inside the fuzz entry itself.
void run(const std::string& text) {
  fuzz::fuzz_experience_store_readers(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(StoreReaderFuzz, SeedsAndTheirMutationsNeverBreakTheReaders) {
  // The generator is seeded with a constant and shared by all seeds in turn. The run is
  // repeatable, but adding or reordering entries in the list changes the mutations of those that
  // come after.
  std::mt19937_64 rng(20240517);
  // JSON punctuation, digits and the letters of true, false and null keep the edits close to the
  // grammar. The last five bytes are the UTF-8 byte order mark and the two bytes of é; since they
  // are picked one at a time, they mostly produce broken UTF-8.
  const char alphabet[] = "{}[]\",:0123456789.-+eEtrufalsn \\u\xEF\xBB\xBF\xC3\xA9";
  for (const auto& seed : kSeeds) {
    // The unchanged seed goes first, so a failure on valid input is met before any mutation of it.
    run(seed);
    for (int i = 0; i < 400; ++i) {
      // Each round starts again from the valid seed. Edits do not build up over the 400 rounds,
      // which would soon leave only noise that the parser refuses at once.
      std::string text = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      // Erasing or cutting can empty the text. The check comes before the next position is drawn,
      // as a remainder by zero is undefined.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = rng() % text.size();
        switch (rng() % 4) {
          // The array's size counts its terminating zero byte, so one is taken off to draw only
          // from the listed characters.
          case 0: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
          // Removes one to three bytes; near the end erase simply stops at the last byte, so the
          // count needs no clamp.
          case 1: text.erase(at, 1 + rng() % 3); break;
          // Inserts before an existing byte, so this edit never adds one after the last.
          case 2: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
          // Cuts the text off at the position, as in a file written only in part. Position 0
          // leaves nothing, and the empty text is still passed to the readers.
          default: text = text.substr(0, at); break;
        }
      }
      run(text);
    }
  }
  // Deep nesting stops at the limit instead of exhausting the stack.
  run(std::string(100000, '[') + std::string(100000, ']'));
}

}  // namespace
}  // namespace corvane::experience_storage
