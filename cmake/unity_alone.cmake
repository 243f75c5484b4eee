# Module sources compiled alone: each has a file-local helper named like one of another source
# of its module, which a batch would define twice.
set(CORVANE_UNITY_ALONE
  src/auth/auth_sessions.cpp
  src/devices/controller_service.cpp
  src/discovery/mdns_browser_task.cpp
  src/runs/run_control.cpp
  src/steps/screen_steps.cpp
  src/steps/sensor_waits.cpp
  src/sync/library_commands.cpp
  src/steps/camera_object_steps.cpp
  src/steps/step_support.cpp
  tests/peers/networkmanager_peer.cpp
  tests/peers/sim_end_device_ble.cpp
  tests/peers/test_certs.cpp
  tests/peers/shelly_ble_peripheral.cpp
)
