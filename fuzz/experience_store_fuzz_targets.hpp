#pragma once
// Fuzz entry point of the experience store's file readers, shared by the libFuzzer program and
// the bounded random-input test in test_experience_storage. Traps on a broken invariant: every
// failure is a non-empty message, and what reads writes back to bytes that read the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "experience_storage/identifiers.hpp"
#include "experience_storage/records.hpp"

namespace corvane::fuzz {

inline void store_expect(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
void store_round_trip(std::string_view bytes) {
  auto first = experience_storage::parse_store_record<T>(bytes);
  if (!first) {
    store_expect(!first.error().empty());
    return;
  }
  const std::string written = experience_storage::serialize_record(*first);
  auto again = experience_storage::parse_store_record<T>(written);
  store_expect(again.has_value());
  store_expect(*again == *first);
  store_expect(experience_storage::serialize_record(*again) == written);
}

inline int fuzz_experience_store_readers(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using namespace experience_storage;
  store_round_trip<LocalExperienceRecord>(bytes);
  store_round_trip<ExperienceViewRecord>(bytes);
  store_round_trip<ExperienceRevision>(bytes);
  store_round_trip<QuarantineReasonManifest>(bytes);
  store_round_trip<ExperienceMigrationMarker>(bytes);
  store_round_trip<CloudActionJournal>(bytes);
  store_round_trip<CachedExperienceCatalog>(bytes);
  // The legacy map's members, read as the migration reads them.
  if (auto doc = parse_json(bytes); doc && doc->is_object()) {
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      auto legacy = read_value<LegacyExperience>(it.value());
      if (!legacy) store_expect(!legacy.error().empty());
    }
  }
  auto id = parse_experience_id(bytes);
  if (id) {
    store_expect(id->size() == 36);
    store_expect(parse_experience_id(*id).value_or("") == *id);
  } else {
    store_expect(id.error() == "invalid_uuid:" + std::string(bytes));
  }
  auto time = normalize_rfc3339(bytes);
  if (time) store_expect(normalize_rfc3339(*time).value_or("") == *time);
  else store_expect(!time.error().empty());
  return 0;
}

}  // namespace corvane::fuzz
