// Runs the readers' fuzz entry over bounded, seeded random graphs and byte mutations of valid
// documents: no crash, no hang, every failure a message.
#include "../../fuzz/experience_fuzz_targets.hpp"

#include <gtest/gtest.h>

#include <random>

namespace corvane::experience::test {
namespace {

// Between them the seeds use the less common spellings: an edge as an array, an enumeration as a
// one-member object, a rule without a type, a binding as an array, data placed before type, and
// edges without an id.
constexpr std::string_view kSeeds[] = {
    R"({"nodes":[{"id":"start","type":"start","data":{},"position":{"x":0,"y":0},"selectable":false},
        {"id":"a","type":"timer","data":{"duration":5}},
        {"id":"j","type":"join_steps","data":{"mode":{"any":null}}},
        {"id":"cam","type":"camera_object_sensor","data":{"device":"D","rules":[
          {"type":"inside_box","class_id":1,"box":{"x":0,"y":0,"width":1,"height":1}},
          {"first_class_id":1,"second_class_id":2,"relation":"above","tolerance_px":150}]}},
        {"id":"e","type":"end_step","data":{}}],
      "edges":[{"id":"1","source":"start","target":"a"},{"id":"2","source":"a","target":"j"},
        {"id":"3","source":"j","target":"cam"},["4","cam","e"],
        {"id":"r","source":"cam","target":"a","sourceHandle":"repeat","type":"repeat",
         "data":{"mode":"number_of_times","repeat_count":2}}]})",
    R"({"nodes":[{"data":{"story_html":"s","continue_button_text":"c","show_continue_button":true,
        "background_color":"#000","is_scroll":false,"device":"D","background_kind":"image"},"type":"story","id":"s"},
        {"id":"r","type":"rfid_reader","data":{"device":"D","rfid_bindings":[{"reader_id":"x"},[null,"t",false]]}},
        {"id":"p","type":"prop_activation","data":{"device":"D","duration":null,"mode":"power_off"}}],
      "edges":[{"source":"s","target":"r","targetHandle":"repeat"},{"source":"r","target":"p"}]})",
};

// A random JSON value of bounded size whose strings come from the graph's vocabulary.
class Generator {
 public:
  // mt19937_64 gives the same sequence for the same seed on every platform, so a failing document
  // comes back on the next run.
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  Json value(int depth) {
    // Cases 0 to 5 are scalars. At depth 0 pick(6) can reach no others, which ends the recursion;
    // above that, two picks in nine give an object and one gives an array.
    switch (pick(depth > 0 ? 9 : 6)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      // Gives -100 to 499, which covers negative numbers and numbers too large for a u8 class id.
      case 2: return static_cast<std::int64_t>(rng_() % 600) - 100;
      case 3: return static_cast<double>(rng_() % 2000) / 1000.0 - 0.5;
      case 4: return word();
      // Draws from the full 64-bit range, so most of these values are far beyond a u32.
      case 5: return static_cast<std::uint64_t>(rng_());
      case 6:
      case 7: {
        Json o = Json::object();
        const int n = pick(5);
        // A word drawn twice overwrites the earlier member, so the object can hold fewer than n.
        for (int i = 0; i < n; ++i) o[std::string(word())] = value(depth - 1);
        return o;
      }
      default: {
        Json a = Json::array();
        const int n = pick(5);
        for (int i = 0; i < n; ++i) a.push_back(value(depth - 1));
        return a;
      }
    }
  }

  // Builds a document that is mostly well formed. A test such as pick(10) is true nine times in
  // ten, so each member is now and then absent, and the list sizes run from 0 to 7 nodes and 0 to
  // 9 edges.
  Json graph() {
    Json nodes = Json::array();
    const int n = pick(8);
    for (int i = 0; i < n; ++i) {
      Json node = Json::object();
      if (pick(10)) node["id"] = i == 0 ? std::string("start") : id();
      // Five times in six the type is a known kind name; otherwise it is an arbitrary value, which
      // may be an object or an array.
      if (pick(10)) node["type"] = pick(6) ? Json(std::string(kind())) : value(1);
      if (pick(10)) node["data"] = pick(3) ? data() : value(2);
      nodes.push_back(pick(12) ? node : fuzz::reversed(node));
    }
    Json edges = Json::array();
    const int m = pick(10);
    for (int i = 0; i < m; ++i) {
      Json e = Json::object();
      if (pick(6)) e["id"] = id();
      // Ids come from the six letters a to f, so duplicate nodes, edges to absent nodes and edges
      // from a node to itself all turn up.
      if (pick(12)) e["source"] = id();
      if (pick(12)) e["target"] = id();
      if (pick(3) == 0) e["sourceHandle"] = pick(3) ? Json("repeat") : value(0);
      if (pick(4) == 0) e["targetHandle"] = pick(3) ? Json("repeat") : value(0);
      if (pick(3) == 0) e["type"] = "repeat";
      // Half of these edges carry well-formed settings with the boundary count 0, the others an
      // arbitrary value.
      if (pick(3) == 0) e["data"] = pick(2) ? parse_json(R"({"mode":"number_of_times","repeat_count":0})").value()
                                            : value(2);
      edges.push_back(e);
    }
    Json g = Json::object();
    g["nodes"] = nodes;
    g["edges"] = edges;
    return g;
  }

 private:
  // n must be above zero, because it is the divisor of the remainder. The result lies in 0 to n -
  // 1.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  std::string id() { return std::string(1, static_cast<char>('a' + pick(6))); }
  std::string_view kind() {
    auto names = node_kind_names();
    return names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))];
  }
  std::string_view word() {
    // The last word holds a byte that cannot occur in UTF-8, a quote and a newline, so writing the
    // document out has to cope with all three.
    static constexpr std::string_view words[] = {
        "device", "mode", "duration", "rules", "type", "class_id", "box", "x", "y", "width", "height",
        "relation", "tolerance", "not", "first_class_id", "second_class_id", "tolerance_px", "rfid_bindings",
        "enabled", "reader_id", "hash", "any", "all", "inside_box", "relative_position", "power_on", "story_html",
        "is_scroll", "enabled_touch_points", "repeat", "left_of", "mostly_inside", "", "\xff\"\n"};
    return words[static_cast<std::size_t>(pick(static_cast<int>(std::size(words))))];
  }
  // An object with members of the node kinds' data, some well typed.
  Json data() {
    Json d = Json::object();
    const int n = pick(6);
    for (int i = 0; i < n; ++i) d[std::string(word())] = value(2);
    return d;
  }

  std::mt19937_64 rng_;
};

void run(const std::string& text) {
  fuzz::fuzz_experience_readers(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(ExperienceFuzzInputs, SeedsAreReadable) {
  for (auto seed : kSeeds) {
    // Mutations are most useful when they start from documents that read without error, so a seed
    // that stops being valid must fail here.
    auto doc = parse_json(seed);
    ASSERT_TRUE(doc) << doc.error();
    auto nodes = read_nodes((*doc)["nodes"]);
    auto edges = read_edges((*doc)["edges"]);
    EXPECT_TRUE(nodes) << nodes.error();
    EXPECT_TRUE(edges) << edges.error();
    run(std::string(seed));
  }
}

TEST(ExperienceFuzzInputs, RandomGraphs) {
  Generator gen(0x5EEDu);
  // One generator serves the whole loop, so document i depends on all the draws before it and
  // cannot be made alone from the seed.
  for (int i = 0; i < 4000; ++i) run(dump_compact(gen.graph()));
}

TEST(ExperienceFuzzInputs, RandomValues) {
  Generator gen(7);
  // The top level is an arbitrary value too, so the entry point also meets bare scalars and
  // arrays, nested up to four levels.
  for (int i = 0; i < 3000; ++i) run(dump_compact(gen.value(4)));
}

TEST(ExperienceFuzzInputs, MutatedDocuments) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 6000; ++i) {
    std::string input(kSeeds[rng() % std::size(kSeeds)]);
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing can empty the input, and the remainder by its size would then divide by zero, so the
    // loop checks before each edit.
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const std::size_t at = rng() % input.size();
      switch (rng() % 4) {
        // Flips one of the low seven bits, so an ASCII byte stays ASCII.
        case 0: input[at] = static_cast<char>(input[at] ^ (1u << (rng() % 7))); break;
        // Removes 1 to 8 bytes; erase stops at the end of the string when fewer are left.
        case 1: input.erase(at, 1 + rng() % 8); break;
        // The literal has nine characters, so the index 0 to 8 does not reach its terminator.
        case 2: input.insert(at, std::string(1, "{}[]\",:0n"[rng() % 9])); break;
        default: {
          // Copies 1 to 24 bytes from a random place to another, which can duplicate a member or
          // nest one fragment in another.
          const std::size_t from = rng() % input.size();
          input.insert(at, input.substr(from, 1 + rng() % 24));
        }
      }
    }
    run(input);
  }
}

}  // namespace
}  // namespace corvane::experience::test
