#pragma once
// Bounded, seeded runs of a fuzz entry inside the test command: corpus entries with a few
// random edits each, the edits leaning towards JSON's own characters.
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>

namespace corvane::test_fuzz {

using FuzzEntry = void (*)(const std::uint8_t*, std::size_t);

inline void feed(FuzzEntry entry, const std::string& input) {
  entry(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// `rounds` inputs, each a corpus entry with one to six edits: a JSON character, any byte, a
// removal, or a stretch repeated in place.
inline void feed_mutated(FuzzEntry entry, std::span<const std::string> corpus, int rounds, std::mt19937_64& rng) {
  const std::string alphabet = "{}[]\":,0123456789-.eE truefalsnul\\u";
  for (int round = 0; round < rounds; ++round) {
    std::string input = corpus[rng() % corpus.size()];
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const std::size_t at = rng() % input.size();
      switch (rng() % 4) {
        case 0: input[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: input.insert(at, 1, static_cast<char>(rng() % 256)); break;
        case 2: input.erase(at, 1); break;
        default: input.insert(at, input.substr(at, rng() % 16)); break;
      }
    }
    feed(entry, input);
  }
}

}  // namespace corvane::test_fuzz
