/*
 * Turns device records into the compact JSON of a snapshot and reuses the work done for records
 * whose JSON form has not changed. The cache takes the table's marks, compares the marked records
 * with the immutable members it holds and replaces those that differ. A capture then copies shared
 * pointers only, so texts can be written later from that copy. The member list, the room flags and
 * the id index all speak of the same places and have to be changed together.
 */
#include "app/devices_wire.hpp"

#include <algorithm>

#include "foundation/json.hpp"

namespace corvane::app {
namespace {

// The id goes through the JSON writer too, so a quote in it is escaped: a"b becomes "a\"b". No
// braces enclose the pair, which lets the caller join members with commas.
std::string member_text(const std::string& id, const DeviceEntry& entry) {
  std::string out = dump_compact(Json(id));
  out += ':';
  out += dump_compact(to_json(entry));
  return out;
}

}  // namespace

DeviceWireMember::DeviceWireMember(std::string id, const DeviceEntry& entry) : id_(std::move(id)), entry_(entry) {
  // A member may outlive the link: it must not keep the link's client alive.
  entry_.device_client.reset();
}

// Concurrent first callers wait for one writer; after that the text never changes, so the returned
// reference holds as long as the member does.
const std::string& DeviceWireMember::text() const {
  std::call_once(written_, [this] { text_ = member_text(id_, entry_); });
  return text_;
}

// Returns a copy, because a later call with another name replaces the kept pair. Only one name is
// held: asking for A, B, A writes the text three times.
std::string DeviceWireMember::text_named(const std::string& name) const {
  std::lock_guard l(aliased_m_);
  if (!aliased_ || aliased_->first != name) {
    DeviceEntry named = entry_;
    named.display_name = name;
    aliased_.emplace(name, member_text(id_, named));
  }
  return aliased_->second;
}

DeviceWireMembers DeviceWireCache::capture(DeviceTable& devices) {
  refresh(devices);
  return last_;
}

bool DeviceWireCache::refresh(DeviceTable& devices) {
  bool changed = false;
  // Taking the marks clears them, so every path below must compare all the records they named.
  auto changes = devices.take_changes();
  // Without a change of layout the table keeps its order, so each member keeps its place.
  if (changes.all || last_.size() != devices.size()) {
    capture_all(devices.records(), changed);
    return changed;
  }
  for (const auto& id : changes.ids) {
    auto live = devices.records().find(id);
    auto at = at_.find(id);
    if (live == devices.records().end() || at == at_.end()) {
      capture_all(devices.records(), changed);
      return changed;
    }
    if (!same_json_form(last_[at->second]->entry(), live->second)) {
      keep(at->second, std::make_shared<const DeviceWireMember>(id, live->second));
      changed = true;
    }
  }
  return changed;
}

// The flag is read before the move, which leaves `member` null.
void DeviceWireCache::keep(std::size_t at, std::shared_ptr<const DeviceWireMember> member) {
  shows_room_[at] = member->entry().room_display_room_id.has_value();
  last_[at] = std::move(member);
}

void DeviceWireCache::capture_all(const DeviceTable::Map& devices, bool& changed) {
  DeviceWireMembers out;
  out.reserve(devices.size());
  bool moved = last_.size() != devices.size();
  bool replaced = false;
  for (const auto& [id, entry] : devices) {
    // The table's order rarely changes between two publications: the member at the same place
    // is looked at first, the index only when the ids differ.
    const std::size_t i = out.size();
    // Points into the old `last_`, which therefore stays untouched until the loop is done.
    const std::shared_ptr<const DeviceWireMember>* held = nullptr;
    if (i < last_.size() && last_[i]->id() == id) {
      held = &last_[i];
    } else {
      moved = true;
      if (auto it = at_.find(id); it != at_.end()) held = &last_[it->second];
    }
    if (held && same_json_form((*held)->entry(), entry)) {
      out.push_back(*held);
    } else {
      out.push_back(std::make_shared<const DeviceWireMember>(id, entry));
      replaced = true;
    }
  }
  // A change of places counts even when each member was reused. With a, b, c held and a, c in the
  // table, c is not at place 1 but is found through the index at place 2; its member is shared,
  // yet the result is changed.
  changed = moved || replaced;
  if (moved) {
    at_.clear();
    for (std::size_t i = 0; i < out.size(); ++i) at_.emplace(out[i]->id(), i);
  }
  last_ = std::move(out);
  shows_room_.assign(last_.size(), false);
  for (std::size_t i = 0; i < last_.size(); ++i) shows_room_[i] = last_[i]->entry().room_display_room_id.has_value();
}

std::optional<std::vector<std::string>> DeviceWireCache::room_display_candidates(
    const DeviceTable& devices, const std::vector<std::string>& also) const {
  if (devices.marked_all() || last_.size() != devices.size()) return std::nullopt;
  std::vector<std::size_t> places;
  for (std::size_t i = 0; i < shows_room_.size(); ++i)
    if (shows_room_[i]) places.push_back(i);
  for (const auto* ids : {&devices.marked(), &also})
    for (const auto& id : *ids)
      if (auto at = at_.find(id); at != at_.end()) places.push_back(at->second);
  // Sorting gives table order and puts repeats side by side: places 5, 2, 5 become 2, 5, 5, and
  // the loop below skips the second 5.
  std::ranges::sort(places);
  std::vector<std::string> out;
  out.reserve(places.size());
  for (std::size_t i = 0; i < places.size(); ++i)
    if (i == 0 || places[i] != places[i - 1]) out.push_back(last_[places[i]]->id());
  return out;
}

DeviceWireMembers wire_members(const std::unordered_map<std::string, DeviceEntry>& devices) {
  DeviceWireMembers out;
  out.reserve(devices.size());
  for (const auto& [id, entry] : devices) out.push_back(std::make_shared<const DeviceWireMember>(id, entry));
  return out;
}

std::string devices_snapshot_text(std::uint64_t snapshot_version, const DeviceWireMembers& members,
                                  const std::function<std::optional<std::string>(const DeviceEntry&)>& name_of) {
  std::vector<std::string> renamed;
  std::vector<const std::string*> texts;
  texts.reserve(members.size());
  // `texts` keeps addresses of these strings. There is at most one per member, so this reservation
  // prevents a reallocation that would leave the earlier addresses dangling.
  if (name_of) renamed.reserve(members.size());
  // The fixed text takes 33 characters, which leaves 15 for the version's digits; a longer version
  // merely lets the string grow. The extra 1 per member is its comma.
  std::size_t size = 48;
  for (const auto& member : members) {
    std::optional<std::string> name;
    if (name_of) name = name_of(member->entry());
    const std::string* text = name ? &renamed.emplace_back(member->text_named(*name)) : &member->text();
    texts.push_back(text);
    size += text->size() + 1;
  }
  std::string out;
  out.reserve(size);
  out += "{\"snapshotVersion\":";
  out += std::to_string(snapshot_version);
  out += ",\"devices\":{";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    out += *texts[i];
  }
  out += "}}";
  return out;
}

}  // namespace corvane::app
