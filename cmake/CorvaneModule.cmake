# The sources of a library or test suite share their heavy headers and Asio's templates:
# compiled in batches of up to 32 (each module is one), a clean build costs about half.
# Sources listed in CORVANE_UNITY_ALONE are compiled alone.
# GCC 12 takes Asio's coroutine frames for mismatched new and delete wherever inlining lands in a
# batch. In a batch every source but the first counts as a header, so GCC also warns of the
# anonymous types that a source's coroutines hold, which is harmless in one program.
# A development tree may set CORVANE_UNITY_BATCH_SIZE to 0: each source compiles alone, so an edit
# recompiles one file and ccache shares objects between clones in other folders.
set(CORVANE_UNITY_BATCH_SIZE 32 CACHE STRING "Sources per compile batch (0: no batches)")
# One batch of these targets would take the compiler over 3 GB: each is split in this many
# batches of even size (TARGET=COUNT). Their sources share most of what they instantiate: a batch
# more compiles that again, some 15 to 50 seconds of CPU time each here.
set(CORVANE_UNITY_SPLIT corvane_bench=2 corvane_fuzz_linked=3)
function(corvane_unity_batches target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete -Wno-subobject-linkage)
  endif()
  if(CORVANE_UNITY_BATCH_SIZE EQUAL 0)
    return()
  endif()
  set(_size ${CORVANE_UNITY_BATCH_SIZE})
  foreach(_split ${CORVANE_UNITY_SPLIT})
    if(_split MATCHES "^${target}=([1-9][0-9]*)$")
      get_target_property(_sources ${target} SOURCES)
      list(LENGTH _sources _count)
      math(EXPR _even "(${_count} + ${CMAKE_MATCH_1} - 1) / ${CMAKE_MATCH_1}")
      if(_even LESS _size)
        set(_size ${_even})
      endif()
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${_size})
  foreach(_file ${CORVANE_UNITY_ALONE})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${_file})
      set_property(SOURCE ${CMAKE_SOURCE_DIR}/${_file} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# One static library per module, built from every .cpp in its folder
# (files ending in _qt.cpp belong to the Qt shell target and are skipped).
function(corvane_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _src EXCLUDE REGEX "_qt\\.cpp$|/main\\.cpp$|/asio_impl\\.cpp$|/beast_impl\\.cpp$")
  if(NOT _src)
    set(_src ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(corvane_${name} STATIC ${_src})
  corvane_unity_batches(corvane_${name})
  target_include_directories(corvane_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(corvane_${name} PUBLIC ${M_DEPS})
endfunction()

# One GoogleTest executable per module: every .cpp in tests/<module>. LONG names the tests
# (GoogleTest patterns) that wait out minutes of real time; they carry the label "long".
function(corvane_test_suite module)
  cmake_parse_arguments(T "" "" "DEPS;LONG" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${module}/*.cpp)
  if(NOT _src)
    return()
  endif()
  add_executable(test_${module} ${_src})
  corvane_unity_batches(test_${module})
  # Whatever the build type, the tests' own sources are checks and fixtures around the code under
  # test: -O0, which compiles in some five sixths of -Og's time, and no line tables of their own:
  # a failed check names its file and line, and the code under test keeps its optimization and
  # its tables.
  target_compile_options(test_${module} PRIVATE -O0 -g0)
  target_include_directories(test_${module} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${module} PRIVATE ${T_DEPS} corvane_test_peers GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_LONG)
    # A fresh build has no test times yet: the minutes of waiting start first and overlap
    # the rest instead of trailing after it. They use no core meanwhile, so the test command
    # runs them beside the others, outside the slots of its parallel level.
    list(JOIN T_LONG ":" _long)
    gtest_discover_tests(test_${module} TEST_FILTER "${_long}" DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 COST 1000 LABELS long)
    gtest_discover_tests(test_${module} TEST_FILTER "-${_long}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  else()
    gtest_discover_tests(test_${module} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
