# cmake -DREADELF=<readelf> -DPROGRAM=<executable> -P check_start_libraries.cmake
# Every library the executable names is loaded before main on every start. The Secret Service
# stack (libsecret, GIO, GObject) is loaded by its own module on first use, and spdlog and fmt are
# compiled in: none of them may come back.
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE _dynamic RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -d ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" _needed "${_dynamic}")
if(NOT _needed)
  message(FATAL_ERROR "${PROGRAM} names no shared library: not a dynamic executable?")
endif()
foreach(_library ${_needed})
  if(_library MATCHES "libsecret|libgio|libgobject|libspdlog|libfmt")
    message(FATAL_ERROR "${PROGRAM} loads ${_library} at every start")
  endif()
endforeach()
