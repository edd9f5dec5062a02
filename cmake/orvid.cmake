# orvid_package(<name> [DEPS <targets>...] [LIBS <libs>...] [WIN_LIBS ...] [HOST_LIBS ...]
#               [TEST_LOCK <resource>] [TEST_COST <seconds>])
#
# One package = one folder under apps/agent/internal (or apps/agent itself).
# Sources are every *.cpp in the folder; *_win.cpp only in the Windows build,
# *_posix.cpp only in the native build; *_test.cpp go into <name>_test, with
# *_win_test.cpp / *_posix_test.cpp split the same way.
function(orvid_package name)
  cmake_parse_arguments(P "" "TEST_LOCK;TEST_COST" "DEPS;LIBS;WIN_LIBS;HOST_LIBS;TEST_DEPS" ${ARGN})
  file(GLOB all_cpp CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(srcs "")
  set(tests "")
  set(win_srcs "")
  set(win_tests "")
  foreach(f ${all_cpp})
    get_filename_component(base ${f} NAME_WE)
    if(base MATCHES "_win_test$")
      if(WIN32)
        list(APPEND win_tests ${f})
      endif()
    elseif(base MATCHES "_posix_test$")
      if(NOT WIN32)
        list(APPEND tests ${f})
      endif()
    elseif(base MATCHES "_test$")
      list(APPEND tests ${f})
    elseif(base MATCHES "_win$")
      if(WIN32)
        list(APPEND win_srcs ${f})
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
  # Windows files last: in a batched build, <windows.h> macros (GetObject,
  # CreateFile...) must not reach the portable files of the same batch.
  list(APPEND srcs ${win_srcs})
  list(APPEND tests ${win_tests})
  set(target orvid_${name})
  if(srcs)
    add_library(${target} STATIC ${srcs})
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
    target_link_libraries(${name}_test PRIVATE ${target} ${P_TEST_DEPS} orvid_test_main)
    # Fewer of the undefined-behaviour checks in its own files (see orvid_options).
    set_target_properties(${name}_test PROPERTIES ORVID_TEST_PROGRAM ON)
    if(WIN32)
      # console subsystem so gtest prints under Wine
      target_link_options(${name}_test PRIVATE -mconsole)
    endif()
    # One process runs the whole program: a process per test cost more than
    # most tests (a Wine start, a simulator), and tests in one process also
    # show a task that outlives its test. Each test is still reported on its
    # own through GTEST_OUTPUT (scripts/test); test_main ends a test that
    # hangs.
    add_test(NAME ${name}_test COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}_test>)
    set(props TIMEOUT 900 LABELS ${name})
    if(P_TEST_LOCK)
      # tests that share one real resource (a registry key in the Wine prefix) must not overlap
      list(APPEND props RESOURCE_LOCK ${P_TEST_LOCK})
    endif()
    if(P_TEST_COST)
      # A fresh build's ctest knows no times: the longest programs are
      # started first, so that none is left running alone at the end.
      list(APPEND props COST ${P_TEST_COST})
    endif()
    set_tests_properties(${name}_test PROPERTIES ${props})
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
