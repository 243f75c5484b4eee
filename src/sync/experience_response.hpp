#pragma once
// Large command results as raw JSON bytes: the record is written straight to bytes (no JSON
// tree in between) and the page parses them once.
#include <concepts>
#include <expected>
#include <string>
#include <utility>

#include "storage/json_response.hpp"
#include "sync/experience_records.hpp"
#include "sync/json_bytes.hpp"

namespace corvane::sync {

template <class T>
concept WritableRecord = requires(JsonBytes& out, const T& value) { write_json(out, value); };

// The record's compact JSON bytes, or "serialize_experience_response:" + the writer's text.
template <WritableRecord T>
std::expected<std::string, std::string> serialize_experience_response(const T& value) {
  JsonBytes out(128);
  write_json(out, value);
  if (!out.ok()) return std::unexpected(std::string(storage::kSerializeResponseError) + out.error());
  return out.take();
}

}  // namespace corvane::sync
