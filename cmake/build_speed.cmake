# Means that keep the sanitizer build and its test run short on small
# machines without building or testing less.
#
# Precompiled headers: every translation unit of a target starts from a
# precompiled set of standard and test-library headers instead of parsing
# them again. Only headers from outside the project go in, so an edit to one
# of our headers rebuilds just the files that include it, as before. CMake
# compiles each target's header with that target's own flags (sanitizers,
# definitions, pkg-config flags), which is what makes it usable at all.
# KORVA_PCH=OFF turns them off, e.g. to check that every file names the
# headers it needs.
#
# Unity builds: KORVA_UNITY=ON merges a target's files into batches, which
# cuts repeated code generation for inline functions. It is off by default:
# many of our files keep helpers of the same name in anonymous namespaces
# (read_strings, is_hex_digit, open_store, ...), which clash once two such
# files share a batch, and since batches are cut from the sorted file list,
# a new file moves every later file into another batch. To try it, build
# with -DKORVA_UNITY=ON; a file that clashes is kept out of the batches with
#   set_source_files_properties(<file> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# in its folder's CMakeLists.txt.

option(KORVA_PCH "Precompile the heavy outside headers of each target" ON)
option(KORVA_UNITY "Compile each target's files in unity batches" OFF)
set(KORVA_UNITY_BATCH 8 CACHE STRING "Files per unity batch")

# ccache caches no file compiled with a precompiled header unless told that
# the header's macros and __TIME__ may be taken as unchanged; without this a
# ccache build would compile every file every time.
if(KORVA_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache$")
  set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# Standard headers nearly every file of ours includes.
set(KORVA_PCH_STD_HEADERS
  <algorithm> <array> <cstddef> <cstdint> <expected> <filesystem> <functional>
  <limits> <map> <memory> <optional> <span> <string> <string_view> <utility>
  <vector>)

# korva_precompile(<target> [TEST]): the standard headers, and for a test
# program also GoogleTest and GoogleMock.
function(korva_precompile target)
  cmake_parse_arguments(arg "TEST" "" "" ${ARGN})
  if(KORVA_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KORVA_UNITY_BATCH})
  endif()
  if(NOT KORVA_PCH)
    return()
  endif()
  set(headers ${KORVA_PCH_STD_HEADERS})
  if(arg_TEST)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# korva_add_suite_tests(<target>): registers one CTest entry per
# GoogleTest suite of the program, so a suite's tests share one start of the
# (large, sanitized) program. The suites are read from the program itself
# when ctest runs, the way gtest_discover_tests does, so a new test file or
# suite needs no CMake change. A failing entry prints the program's output
# under --output-on-failure, and there GoogleTest names each failed test.
function(korva_add_suite_tests target)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  file(GENERATE OUTPUT "${script}" CONTENT "
set(program \"$<TARGET_FILE:${target}>\")
if(NOT EXISTS \"\${program}\")
  add_test(${target}_NOT_BUILT \"\${program}\")
  return()
endif()
execute_process(COMMAND \"\${program}\" --gtest_list_tests
  WORKING_DIRECTORY \"${CMAKE_CURRENT_BINARY_DIR}\"
  OUTPUT_VARIABLE listing RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  # A program that cannot even list its tests is one failing entry that
  # runs it whole, so the run shows why.
  add_test(${target}_LISTING_FAILED \"\${program}\")
  return()
endif()
# Brackets (in the comments of parameterised tests) would hold list
# separators together, and semicolons would split a line.
string(REGEX REPLACE \"[][;]\" \"_\" listing \"\${listing}\")
string(REPLACE \"\\n\" \";\" lines \"\${listing}\")
foreach(line IN LISTS lines)
  # Suites start in the first column and end with a dot; parameterised
  # ones carry a comment after it.
  if(line MATCHES \"^([^ #][^ ]*)\\\\.\")
    set(suite \"\${CMAKE_MATCH_1}\")
    add_test(\"${target}:\${suite}\" \"\${program}\" \"--gtest_filter=\${suite}.*\")
    set_tests_properties(\"${target}:\${suite}\" PROPERTIES
      WORKING_DIRECTORY \"${CMAKE_CURRENT_BINARY_DIR}\")
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
