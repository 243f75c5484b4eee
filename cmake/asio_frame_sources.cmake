# Sources in which GCC 12 reports -Wmismatched-new-delete for Asio's coroutine frames
# (silenced per file by the top CMakeLists.txt). Paths from the top of the repository.
set(CORVANE_ASIO_FRAME_SOURCES
  bench/device_call_bench.cpp
  bench/device_soak_bench.cpp
  bench/live_game_bench.cpp
  bench/media_upload_bench.cpp
  bench/plug_step_bench.cpp
  bench/run_lock_bench.cpp
  bench/shelly_bench.cpp
  bench/trigger_to_action_bench.cpp
)
