# The modules of src/ from the bottom up: a module may include only the modules before it.
# The shell sits above the core and only the program includes it; nothing includes the program.
set(CORVANE_MODULE_LAYERS
  foundation
  diagnostics
  shared
  platform
  media
  storage
  experience
  experience_storage
  app
  auth
  sync
  devices
  shelly
  cameras
  device_management
  discovery
  network
  steps
  runs
  rooms
  shell
  program
)
