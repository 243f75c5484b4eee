/*
 * Stores a device in the given scope and returns a service record built from the same id and type,
 * so the record's device_id names the device just remembered. Storage comes first, and the record
 * is filled in afterwards from local values alone.
 */
#pragma once
// A device of the venue benches: remembered in the scope, and the mDNS record with which it
// announces itself on 127.0.0.1.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "app/application.hpp"
#include "discovery/mdns_discovery.hpp"
#include "storage/remembered_devices.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::bench {

inline discovery::MdnsServiceRecord remember_announced_device(app::Application& app, const storage::StorageScope& scope,
                                                              const std::string& id, const std::string& type,
                                                              std::uint16_t port) {
  // A failed operation throws with the storage error, so no caller gets a record for a device that
  // was not stored.
  auto done = app.state<storage::RememberedDeviceStorage>().run_operation(
      app.state<storage::StorageManager>(), scope, storage::remembered_op::Remember{{id, "Device " + id, type}});
  if (!done) throw std::runtime_error("not remembered: " + done.error());
  discovery::MdnsServiceRecord r;
  r.service_type = std::string(discovery::kEndDeviceServiceType);
  // With id "7" this gives "Device 7._corvane-sync._tcp.local.". The service type is written out
  // here, apart from the constant above.
  r.fullname = "Device " + id + "._corvane-sync._tcp.local.";
  r.host_name = "device-" + id + ".local.";
  r.port = port;
  r.ipv4_addresses = {{127, 0, 0, 1}};
  r.txt = {{"name", "Device " + id}, {"device_id", id}, {"device_type", type}};
  return r;
}

}  // namespace corvane::bench
