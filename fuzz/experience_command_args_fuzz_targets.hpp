#pragma once
// Fuzz entry point of the editor commands' argument readers (the save's patch and reason, a
// created experience's content, the view's viewport), shared by the libFuzzer program and the
// bounded random-input test in test_experience_storage. Traps when a failure has no message or
// a read patch does not survive being written and read again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "experience_storage/command_args.hpp"
#include "experience_storage/records.hpp"

namespace corvane::fuzz {

inline void args_expect(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
void read_or_explain(const Json& value) {
  auto read = read_value<T>(value);
  if (!read) args_expect(!read.error().empty());
}

inline Json patch_back(const experience_storage::ExperienceContentPatch& p) {
  Json j = Json::object();
  if (p.name) j["name"] = *p.name;
  if (p.start_message) j["startMessage"] = *p.start_message;
  if (p.archived) j["archived"] = *p.archived;
  if (p.nodes) j["nodes"] = *p.nodes;
  if (p.edges) j["edges"] = *p.edges;
  j["labelChanged"] = p.label_changed;
  if (p.label) j["label"] = *p.label;
  return j;
}

inline int fuzz_experience_command_args(const std::uint8_t* data, std::size_t size) {
  using namespace experience_storage;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The page's arguments arrive as the gate parses them: one document, no key twice.
  auto doc = parse_json(bytes, {.refuse_duplicate_keys = true});
  if (!doc) return 0;
  read_or_explain<ExperienceSaveReason>(*doc);
  read_or_explain<ExperienceViewport>(*doc);
  read_or_explain<ExperienceContent>(*doc);
  auto patch = read_value<ExperienceContentPatch>(*doc);
  if (!patch) {
    args_expect(!patch.error().empty());
    return 0;
  }
  auto again = read_value<ExperienceContentPatch>(patch_back(*patch));
  args_expect(again.has_value());
  args_expect(again->name == patch->name && again->start_message == patch->start_message &&
              again->archived == patch->archived && again->label_changed == patch->label_changed &&
              again->label == patch->label && again->nodes.has_value() == patch->nodes.has_value() &&
              again->edges.has_value() == patch->edges.has_value());
  return 0;
}

}  // namespace corvane::fuzz
