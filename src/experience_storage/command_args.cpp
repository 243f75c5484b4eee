/*
 * Reads the JSON arguments of an editor save into typed values. The patch is taken field by field
 * through a reader that refuses unknown keys, and the reason is matched against a name table that
 * also turns a reason back into text.
 */
#include "experience_storage/command_args.hpp"

#include <utility>
#include <vector>

namespace corvane::experience_storage {
namespace {

// to_string uses the enum's numeric value as the row index, so row n must hold the enumerator
// whose value is n, and a new enumerator needs its row here.
constexpr std::pair<std::string_view, ExperienceSaveReason> kReasons[] = {
    {"timed_meaningful", ExperienceSaveReason::timed_meaningful},
    {"editor_exit", ExperienceSaveReason::editor_exit},
    {"archive", ExperienceSaveReason::archive},
    {"restore", ExperienceSaveReason::restore},
};

std::optional<Json> as_list(std::optional<std::vector<Json>> values) {
  if (!values) return std::nullopt;
  Json list = Json::array();
  for (auto& v : *values) list.push_back(std::move(v));
  return list;
}

}  // namespace

std::string_view to_string(ExperienceSaveReason reason) noexcept {
  return kReasons[static_cast<std::size_t>(reason)].first;
}

ReadResult<ExperienceContentPatch> read_record(const Json& j, std::type_identity<ExperienceContentPatch>) {
  FieldReader r(j, "ExperienceContentPatch");
  r.deny_unknown_fields().objects_only();
  ExperienceContentPatch patch;
  patch.name = r.optional<std::string>("name");
  patch.start_message = r.optional<std::string>("startMessage");
  patch.archived = r.optional<bool>("archived");
  patch.nodes = as_list(r.optional<std::vector<Json>>("nodes"));
  patch.edges = as_list(r.optional<std::vector<Json>>("edges"));
  // A null label reads like a missing one, so only this flag can tell a label set to nothing from
  // one left out.
  patch.label_changed = r.with_default<bool>("labelChanged", false);
  patch.label = r.optional<std::string>("label");
  return r.finish(std::move(patch));
}

ReadResult<ExperienceSaveReason> read_record(const Json& j, std::type_identity<ExperienceSaveReason>) {
  return read_unit_enum<ExperienceSaveReason>(j, kReasons);
}

}  // namespace corvane::experience_storage
