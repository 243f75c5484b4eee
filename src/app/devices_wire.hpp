#pragma once
// The devices-updated members, each written once per state of its record. A report changes
// one record of a table of hundreds; every publication still carries the whole table, so the
// unchanged members reuse the text of the publication before.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/device_entry.hpp"
#include "app/device_table.hpp"

namespace corvane::app {

// One member of the "devices" object: the record as it stood (without its client), and its
// `"id":{...}` text, written on first use outside the state lock.
class DeviceWireMember {
 public:
  DeviceWireMember(std::string id, const DeviceEntry& entry);

  const std::string& id() const noexcept { return id_; }
  const DeviceEntry& entry() const noexcept { return entry_; }
  const std::string& text() const;
  // The text with `display_name` replaced by `name` (a Shelly plug's alias).
  std::string text_named(const std::string& name) const;

 private:
  std::string id_;
  DeviceEntry entry_;
  mutable std::once_flag written_;
  mutable std::string text_;
  // The last aliased form, kept because the alias of a plug rarely changes.
  mutable std::mutex aliased_m_;
  mutable std::optional<std::pair<std::string, std::string>> aliased_;
};

using DeviceWireMembers = std::vector<std::shared_ptr<const DeviceWireMember>>;

// The members of the last publication; lives in the application state and is used under its
// lock, always with the same table.
class DeviceWireCache {
 public:
  // The members of `devices` in its order: those whose JSON form is unchanged are shared with
  // the last call, the others are copied. Only the records the table marked are compared.
  DeviceWireMembers capture(DeviceTable& devices);
  // The same comparison without the copy: whether any member differs from the last capture's,
  // that is whether a publication would show the page anything new. `members()` then holds
  // them; most answers and reports repeat, and their callers copy only for a publication.
  bool refresh(DeviceTable& devices);
  const DeviceWireMembers& members() const noexcept { return last_; }

  // The ids of the records that may show a room now, those whose member showed one at the last
  // capture and those the table marked since, with the ids of `also` that are in the table; in
  // table order. None while the table's layout changed since: then every record is to be read.
  std::optional<std::vector<std::string>> room_display_candidates(const DeviceTable& devices,
                                                                  const std::vector<std::string>& also) const;

 private:
  void capture_all(const DeviceTable::Map& devices, bool& changed);
  void keep(std::size_t at, std::shared_ptr<const DeviceWireMember> member);

  DeviceWireMembers last_;                            // the last capture, in table order
  std::vector<bool> shows_room_;                      // by place in last_
  std::unordered_map<std::string, std::size_t> at_;  // a member's place in last_
};

// Members of a table that has no cache (a copy a caller holds).
DeviceWireMembers wire_members(const std::unordered_map<std::string, DeviceEntry>& devices);

// {"snapshotVersion":version,"devices":{...}} in compact JSON; `name_of` gives the display
// name a member is sent with, or none to send the record's own.
std::string devices_snapshot_text(std::uint64_t snapshot_version, const DeviceWireMembers& members,
                                  const std::function<std::optional<std::string>(const DeviceEntry&)>& name_of = {});

}  // namespace corvane::app
