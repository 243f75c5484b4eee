#pragma once
// The device table of AppState. Besides the records it notes which of them may have changed
// since the devices-updated publisher last looked (`take_changes`): a publication then compares
// those records only, not the whole table. A record counts as possibly changed once it was
// reached through a mutable accessor; a mutable walk over the table, an insertion or a removal
// counts as a change of every record. Read-only code should look through a const table
// (`std::as_const`), so that it costs the next publication nothing.
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/device_entry.hpp"

namespace corvane::app {

class DeviceTable {
 public:
  using Map = std::unordered_map<std::string, DeviceEntry>;
  using key_type = Map::key_type;
  using mapped_type = Map::mapped_type;
  using value_type = Map::value_type;
  using size_type = Map::size_type;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  // What may have changed since the last `take_changes`: every record, or those by id (each
  // once; an id may name a record that is gone).
  struct Changes {
    bool all = false;
    std::vector<std::string> ids;
  };

  DeviceTable() = default;
  explicit DeviceTable(Map records) : map_(std::move(records)) {}
  DeviceTable& operator=(Map records) {
    map_ = std::move(records);
    touch_all();
    return *this;
  }

  const Map& records() const noexcept { return map_; }
  // Read like the map it holds.
  operator const Map&() const noexcept { return map_; }

  size_type size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  bool contains(const std::string& id) const { return map_.contains(id); }
  size_type count(const std::string& id) const { return map_.count(id); }

  const_iterator find(const std::string& id) const { return map_.find(id); }
  iterator find(const std::string& id) {
    auto it = map_.find(id);
    if (it != map_.end()) touch(id);
    return it;
  }
  const DeviceEntry& at(const std::string& id) const { return map_.at(id); }
  DeviceEntry& at(const std::string& id) {
    auto& entry = map_.at(id);
    touch(id);
    return entry;
  }
  DeviceEntry& operator[](const std::string& id) {
    if (auto it = map_.find(id); it != map_.end()) {
      touch(id);
      return it->second;
    }
    touch_all();
    return map_[id];
  }

  const_iterator begin() const noexcept { return map_.begin(); }
  const_iterator end() const noexcept { return map_.end(); }
  const_iterator cbegin() const noexcept { return map_.cbegin(); }
  const_iterator cend() const noexcept { return map_.cend(); }
  // A mutable walk may change any record.
  iterator begin() noexcept {
    touch_all();
    return map_.begin();
  }
  // Only compared against, never read through.
  iterator end() noexcept { return map_.end(); }

  template <class... A>
  std::pair<iterator, bool> emplace(A&&... a) {
    touch_all();
    return map_.emplace(std::forward<A>(a)...);
  }
  template <class... A>
  std::pair<iterator, bool> try_emplace(const std::string& id, A&&... a) {
    touch_all();
    return map_.try_emplace(id, std::forward<A>(a)...);
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(const std::string& id, V&& v) {
    touch_all();
    return map_.insert_or_assign(id, std::forward<V>(v));
  }
  std::pair<iterator, bool> insert(value_type v) {
    touch_all();
    return map_.insert(std::move(v));
  }
  iterator erase(const_iterator it) {
    touch_all();
    return map_.erase(it);
  }
  iterator erase(iterator it) {
    touch_all();
    return map_.erase(it);
  }
  size_type erase(const std::string& id) {
    touch_all();
    return map_.erase(id);
  }
  void clear() noexcept {
    touch_all();
    map_.clear();
  }

  // The marks since the last `take_changes`, left in place.
  bool marked_all() const noexcept { return all_; }
  const std::vector<std::string>& marked() const noexcept { return touched_; }

  // The marks since the last call; they start again empty.
  Changes take_changes() {
    Changes out{all_, std::move(touched_)};
    all_ = false;
    touched_.clear();
    return out;
  }

 private:
  static constexpr std::size_t kMarksKept = 32;

  void touch(const std::string& id) {
    if (all_) return;
    for (const auto& held : touched_)
      if (held == id) return;
    // Past a few marks, looking at every record costs less than keeping them.
    if (touched_.size() >= kMarksKept || touched_.size() >= map_.size()) return touch_all();
    touched_.push_back(id);
  }
  void touch_all() noexcept {
    all_ = true;
    touched_.clear();
  }

  Map map_;
  bool all_ = true;  // nothing was looked at yet
  std::vector<std::string> touched_;
};

}  // namespace corvane::app
