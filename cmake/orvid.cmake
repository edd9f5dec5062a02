# Precompiled headers. The standard library, fmt and nlohmann (and gtest for the
# tests) cost seconds per source file to parse; every package and test reuses
# one precompiled copy of them per preset, made by the two anchor targets below.
option(ORVID_PCH "precompile the heavy shared headers" ON)
set(ORVID_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view>
  <system_error> <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
if(ORVID_PCH)
  set(_anchor ${CMAKE_BINARY_DIR}/pch_anchor.cpp)
  file(CONFIGURE OUTPUT ${_anchor} CONTENT "// precompiled-header anchor\n")
  add_library(orvid_pch OBJECT ${_anchor})
  target_link_libraries(orvid_pch PRIVATE orvid_options)
  target_precompile_headers(orvid_pch PRIVATE ${ORVID_PCH_HEADERS})
  if(ORVID_TEST_BUILD)
    add_library(orvid_test_pch OBJECT ${_anchor})
    target_link_libraries(orvid_test_pch PRIVATE orvid_options GTest::gtest)
    target_precompile_headers(orvid_test_pch PRIVATE ${ORVID_PCH_HEADERS} <gtest/gtest.h>)
  endif()
endif()

# orvid_use_pch(<target> [TEST]): <target> compiles with the shared precompiled headers.
function(orvid_use_pch target)
  if(NOT ORVID_PCH)
    return()
  endif()
  if(ARGV1 STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM orvid_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM orvid_pch)
  endif()
endfunction()

# orvid_package(<name> [DEPS <targets>...] [LIBS <libs>...] [WIN_LIBS ...] [HOST_LIBS ...])
#
# One package = one folder under apps/agent/internal (or apps/agent itself).
# Sources are every *.cpp in the folder; *_win.cpp only in the Windows build,
# *_posix.cpp only in the native build; *_test.cpp go into <name>_test, with
# *_win_test.cpp / *_posix_test.cpp split the same way.
function(orvid_package name)
  cmake_parse_arguments(P "" "TEST_LOCK" "DEPS;LIBS;WIN_LIBS;HOST_LIBS;TEST_DEPS" ${ARGN})
  file(GLOB all_cpp CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(srcs "")
  set(tests "")
  foreach(f ${all_cpp})
    get_filename_component(base ${f} NAME_WE)
    if(base MATCHES "_win_test$")
      if(WIN32)
        list(APPEND tests ${f})
      endif()
    elseif(base MATCHES "_posix_test$")
      if(NOT WIN32)
        list(APPEND tests ${f})
      endif()
    elseif(base MATCHES "_test$")
      list(APPEND tests ${f})
    elseif(base MATCHES "_win$")
      if(WIN32)
        list(APPEND srcs ${f})
      endif()
    elseif(base MATCHES "_posix$")
      if(NOT WIN32)
        list(APPEND srcs ${f})
      endif()
    elseif(base STREQUAL "main")
      # the entry point belongs to the executable
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()
  set(target orvid_${name})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    orvid_use_pch(${target})
    set(vis PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(vis INTERFACE)
  endif()
  target_include_directories(${target} ${vis} ${ORVID_SOURCE_ROOT} ${ORVID_GENERATED_DIR})
  target_link_libraries(${target} ${vis} orvid_options ${P_DEPS} ${P_LIBS})
  if(WIN32)
    target_link_libraries(${target} ${vis} ${P_WIN_LIBS})
  else()
    target_link_libraries(${target} ${vis} ${P_HOST_LIBS})
  endif()
  if(tests AND ORVID_TEST_BUILD)
    add_executable(${name}_test ${tests})
    orvid_use_pch(${name}_test TEST)
    target_link_libraries(${name}_test PRIVATE ${target} ${P_TEST_DEPS} orvid_testing GTest::gtest_main)
    if(WIN32)
      # console subsystem so gtest prints under Wine
      target_link_options(${name}_test PRIVATE -mconsole)
    endif()
    set(props TIMEOUT 120 LABELS ${name})
    if(P_TEST_LOCK)
      # tests that share one real resource (a registry key in the Wine prefix) must not overlap
      list(APPEND props RESOURCE_LOCK ${P_TEST_LOCK})
    endif()
    gtest_discover_tests(${name}_test
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      PROPERTIES ${props})
  endif()
endfunction()

# orvid_signed_copy(<target> <output>): after <target> builds, <output> is a copy
# signed by the test build's signer (the pin of test builds), for tests that
# need downloaded code the agent accepts.
function(orvid_signed_copy target output)
  if(NOT ORVID_TEST_SIGNER_DIR)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-signer sign ${ORVID_TEST_SIGNER_DIR} $<TARGET_FILE:${target}> ${output}
    VERBATIM)
endfunction()
