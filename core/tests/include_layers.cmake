cmake_minimum_required(VERSION 3.20)

# Checks that every #include in the tree points down or sideways within its
# own floor, never back up. Run as
#   cmake -DKORVA_SOURCE_DIR=<tree> -P include_layers.cmake
# and it fails, naming each include that breaks the order.
#
# Inside core/ every folder is a floor (a sub-folder belongs to the floor of
# its first folder: core/action/shell is action). A file may include its own
# floor and any lower one. Folders that share a rank stand side by side and
# include none of each other.
set(core_floors
  # floor        rank
  "foundation    0"  # JSON, codecs, files, the ledger, the one clock
  "platform      1"  # the Linux facilities
  "net           2"  # HTTP/1.1 writer and reader, TLS client stream
  "model         3"  # the types every floor shares
  "config        3"  # embedded tables
  "action        4"  # the call value and its readers
  "policy        4"  # rule sets and their evaluation
  "engine        5"  # asks, approvals, the decision
  "proof         5"  # the signed records of what was done
  "broker        6"  # the document broker
  "relay         6"  # the phone link
)
# Above core/ the programs stand side by side, and only the service may use
# the team hub's code. desktop/host/gtk is the window layer over the pure
# desktop/host/core.
set(top_floors
  "core             0"
  "hub              1"
  "tools            1"
  "desktop/host/core 1"
  "desktop/host/gtk 2"
  "korvad           3"
)

# Includes allowed to break the order, each with why it stays for now (none
# today). An entry is the including file and the floor it reaches up to, as
# "core/relay/x.cpp core/broker". An entry that
# no longer matches any include is reported so that it can be dropped, but
# does not fail the check.
set(known_exceptions
)

if(NOT KORVA_SOURCE_DIR)
  message(FATAL_ERROR "KORVA_SOURCE_DIR is not set")
endif()

function(parse_floors list_var prefix)
  foreach(row IN LISTS ${list_var})
    string(REGEX MATCH "^([^ ]+) +([0-9]+)$" _ "${row}")
    set(${prefix}_${CMAKE_MATCH_1} ${CMAKE_MATCH_2} PARENT_SCOPE)
    list(APPEND names ${CMAKE_MATCH_1})
  endforeach()
  set(${prefix}_names ${names} PARENT_SCOPE)
endfunction()
parse_floors(core_floors core)
parse_floors(top_floors top)

# The floor of a path relative to the tree, as "<level> <name>": level core
# for the floors inside core/, top for the programs; empty when the path is in
# no floor (tests' fixtures, benchmarks, the page).
function(floor_of path out_level out_name)
  set(${out_level} "" PARENT_SCOPE)
  set(${out_name} "" PARENT_SCOPE)
  if(path MATCHES "^core/([^/]+)/")
    set(folder ${CMAKE_MATCH_1})
    if(DEFINED core_${folder})
      set(${out_level} core PARENT_SCOPE)
      set(${out_name} ${folder} PARENT_SCOPE)
    endif()
    return()
  endif()
  foreach(name IN LISTS top_names)
    if(path MATCHES "^${name}/")
      set(${out_level} top PARENT_SCOPE)
      set(${out_name} ${name} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# Test code (a *_test.cpp, a fixture, a test runner) may use the shared test
# helpers in testing/; nothing else may.
function(is_test_code path out)
  get_filename_component(name "${path}" NAME)
  if(name MATCHES "test|fixture")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE sources RELATIVE "${KORVA_SOURCE_DIR}"
  "${KORVA_SOURCE_DIR}/core/*.cpp" "${KORVA_SOURCE_DIR}/core/*.hpp"
  "${KORVA_SOURCE_DIR}/korvad/*.cpp" "${KORVA_SOURCE_DIR}/korvad/*.hpp"
  "${KORVA_SOURCE_DIR}/tools/*.cpp" "${KORVA_SOURCE_DIR}/tools/*.hpp"
  "${KORVA_SOURCE_DIR}/desktop/host/*.cpp" "${KORVA_SOURCE_DIR}/desktop/host/*.hpp"
  "${KORVA_SOURCE_DIR}/hub/*.cpp" "${KORVA_SOURCE_DIR}/hub/*.hpp")
list(FILTER sources EXCLUDE REGEX "^core/tests/")

set(faults "")
set(used_exceptions "")
foreach(source IN LISTS sources)
  floor_of("${source}" from_level from_name)
  if(from_level STREQUAL "")
    continue()
  endif()
  is_test_code("${source}" test_code)
  file(STRINGS "${KORVA_SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(target "${CMAKE_MATCH_1}")
    if(target MATCHES "^(testing|bench)/")
      if(NOT test_code)
        list(APPEND faults "${source}: ${target} (test helpers are for tests only)")
      endif()
      continue()
    endif()
    floor_of("${target}" to_level to_name)
    if(to_level STREQUAL "" OR (from_level STREQUAL to_level AND from_name STREQUAL to_name))
      continue()
    endif()
    # A program may include any floor of core/; core/ includes no program.
    if(from_level STREQUAL "top" AND to_level STREQUAL "core")
      continue()
    endif()
    set(ok FALSE)
    if(from_level STREQUAL to_level AND ${from_level}_${to_name} LESS ${from_level}_${from_name})
      set(ok TRUE)
    endif()
    if(NOT ok)
      if(to_level STREQUAL "core")
        set(reached "core/${to_name}")
      else()
        set(reached "${to_name}")
      endif()
      if("${source} ${reached}" IN_LIST known_exceptions)
        list(APPEND used_exceptions "${source} ${reached}")
      else()
        list(APPEND faults "${source}: ${target} (${from_name} may not include ${reached})")
      endif()
    endif()
  endforeach()
endforeach()

foreach(exception IN LISTS known_exceptions)
  if(NOT exception IN_LIST used_exceptions)
    message(STATUS "known exception no longer needed: ${exception}")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "includes against the floor order:\n  ${text}")
endif()
list(LENGTH sources count)
message(STATUS "${count} files keep the floor order")
