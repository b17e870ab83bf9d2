# Helpers shared by every component's CMakeLists.txt.

# Third-party headers that most of the agent's files include and that take long to parse. A
# target of many such files precompiles them once instead of once per file:
#   target_precompile_headers(<target> PRIVATE ${ORV_AGENT_HEAVY_HEADERS})
# (a test target adds <gtest/gtest.h>). Targets that include Boost.Asio or Beast do the same
# with those headers. A precompiled header of the sanitizer build takes about 250 MB, so a
# target of a few files does without.
set(ORV_AGENT_HEAVY_HEADERS <utility> <map> <memory> <string> <vector> <wx/string.h>
    <boost/optional/optional.hpp> <boost/property_tree/ptree.hpp>)

# Adds each listed folder that holds a CMakeLists.txt; folders arrive as their components do.
function(orv_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Registers a static library as part of the agent executable. The executable links every
# registered component whole, so that the members it exports to module libraries are in it
# even where the executable itself does not call them.
function(orv_agent_component target)
  set_property(GLOBAL APPEND PROPERTY ORV_AGENT_COMPONENTS ${target})
endfunction()

# The same for the orchestrator executable.
function(orv_deploy_component target)
  set_property(GLOBAL APPEND PROPERTY ORV_DEPLOY_COMPONENTS ${target})
endfunction()

# How many times its TIMEOUT (what the test may take on a quiet machine) CTest lets a test run
# before it ends it: a hang bound, like the bounds of the tests' own waits, which
# ORV_TEST_WAIT_SCALE scales (3 unless set) when the tests run.
set(ORV_TEST_TIMEOUT_SCALE 3 CACHE STRING "How many times its TIMEOUT a test may run")
if(NOT ORV_TEST_TIMEOUT_SCALE MATCHES "^[1-9][0-9]?$")
  message(FATAL_ERROR "ORV_TEST_TIMEOUT_SCALE (ORV_TEST_WAIT_SCALE to the scripts) is a whole number from 1 to 99, "
                      "not '${ORV_TEST_TIMEOUT_SCALE}'")
endif()

# orv_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [PREFIX <text>]
#          [ALONE <GoogleTest filter>])
# One GoogleTest executable; every test in it runs as its own CTest test. Discovery happens
# when CTest runs, not at build time, so a sanitizer build is not slowed by running each binary.
# PREFIX goes before every test name, so that "ctest -R <prefix>" picks one component's tests.
# Tests that ALONE matches (`*`: every test of the program) run with no other test beside them.
function(orv_test)
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;TIMEOUT;PREFIX;ALONE" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} orv::testsupport GTest::gtest GTest::gmock)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${ORV_TEST_TIMEOUT_SCALE}")
  # Listing a sanitized program's tests takes a while on a busy machine too.
  math(EXPR _discovery "60 * ${ORV_TEST_TIMEOUT_SCALE}")
  # The tests ALONE matches are discovered apart from the rest, with properties of their own.
  set(_groups rest)
  if(T_ALONE STREQUAL "*")
    set(_groups alone)
  elseif(T_ALONE)
    list(APPEND _groups alone)
  endif()
  foreach(_group IN LISTS _groups)
    set(_filter)
    set(_properties)
    if(_group STREQUAL "alone")
      # No cost of their own: started as the suite ends, they wait for fewer tests to finish first.
      set(_filter TEST_FILTER "${T_ALONE}")
      set(_properties RUN_SERIAL TRUE)
    elseif(T_ALONE)
      set(_filter TEST_FILTER "-${T_ALONE}")
    endif()
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      NO_PRETTY_VALUES
      DISCOVERY_TIMEOUT ${_discovery}
      TEST_PREFIX "${T_PREFIX}"
      ${_filter}
      PROPERTIES ${_properties} TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  endforeach()
endfunction()

# orv_bench(NAME <name> SOURCES <files...> [LIBS <targets...>])
function(orv_bench)
  if(NOT ORV_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY ORV_BENCHMARKS ${B_NAME})
endfunction()
