# Sources in which GCC 12 reports -Wmismatched-new-delete for Asio's coroutine frames
# (silenced per file by the top CMakeLists.txt). Paths from the top of the repository.
set(CORVANE_ASIO_FRAME_SOURCES
)
