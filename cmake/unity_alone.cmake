# Sources compiled alone, outside their target's batches: each has a file-local helper named like
# one of another source of its batch, which the batch would define twice.
set(CORVANE_UNITY_ALONE
  src/app/frontend.cpp
  src/auth/auth_sessions.cpp
  src/devices/controller_service.cpp
  src/devices/session.cpp
  src/discovery/mdns_browser_task.cpp
  src/discovery/mdns_service_handling.cpp
  src/experience_storage/store_core.cpp
  src/platform/wlan_networkmanager.cpp
  src/runs/run_control.cpp
  src/shared/yamux.cpp
  src/steps/camera_object_steps.cpp
  src/steps/screen_steps.cpp
  src/steps/sensor_waits.cpp
  src/steps/step_support.cpp
  src/storage/settings_storage.cpp
  src/sync/library_commands.cpp
)
