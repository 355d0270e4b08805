# Run by ctest when it starts (listed in TEST_INCLUDE_FILES): registers one
# test program's tests as ctest entries of at most _vog_per_entry tests of one
# suite each, so that ctest spreads them over every core and a time-out
# bounds a handful of tests instead of a whole program. The tests of one
# entry run in one process, in the program's own order: peers that a program
# starts on first use (an S3 server, a fake service) serve the whole entry.
#
# Set by the including file:
#   _vog_program    the test program
#   _vog_name       its name, the prefix of every entry's name
#   _vog_label      the ctest label of its entries
#   _vog_per_entry  tests per entry at most
#   _vog_alone      suites whose tests get an entry each ("Suite"), or at most
#                   N tests an entry ("Suite=N")
#   _vog_timeout    time-out of one entry, in seconds
#   _vog_lock       when not empty, a ctest resource lock that every entry of
#                   the program holds (its entries then run one at a time)
#   _vog_wrapper    when not empty, the command that runs each entry's program
#                   (scripts/run-with-peers: a session bus and keyring of its own)
#   _vog_list       where the entries are kept between runs
#   _vog_homes      a folder for the entries' own home folders
#   _vog_results    a folder for the entries' reports (GTEST_OUTPUT), whose
#                   skipped tests scripts/skip-summary counts; empty: none
#   _vog_stamp      a file that changes when the settings above change
#
# Each entry gets a home folder of its own (HOME, XDG_DATA_HOME,
# XDG_CONFIG_HOME, XDG_CACHE_HOME), made afresh at every start: entries of
# one program run side by side and must not meet in the user library. The
# agent and the helper that the entries start keep the normal priority
# (VOG_TEST_KEEP_PRIORITY): at the lowest one, the other entries would starve
# them past every bound the tests check.

if(NOT EXISTS "${_vog_program}")
  # Like gtest_discover_tests: an entry that fails, naming what is missing.
  add_test([=[${_vog_name}_NOT_BUILT]=] [=[${_vog_name}_NOT_BUILT]=])
  return()
endif()

if(NOT EXISTS "${_vog_list}" OR "${_vog_program}" IS_NEWER_THAN "${_vog_list}"
   OR "${_vog_stamp}" IS_NEWER_THAN "${_vog_list}")
  execute_process(COMMAND "${_vog_program}" --gtest_list_tests
                  OUTPUT_VARIABLE _vog_out ERROR_VARIABLE _vog_err RESULT_VARIABLE _vog_rc TIMEOUT 120)
  if(NOT _vog_rc EQUAL 0)
    # No list: one entry that runs the whole program, so that its failure
    # shows; the program is listed again at the next start.
    string(REPLACE "\n" " " _vog_err "${_vog_err}")
    message(WARNING "${_vog_name} --gtest_list_tests failed (${_vog_rc}): ${_vog_err}")
    file(REMOVE "${_vog_list}")
    file(WRITE "${_vog_list}.failed"
         "add_test([=[${_vog_name}]=] [=[${_vog_program}]=])\n"
         "set_tests_properties([=[${_vog_name}]=] PROPERTIES LABELS [=[${_vog_label}]=] TIMEOUT ${_vog_timeout})\n")
  else()
    # "Suite." lines (a typed suite adds "  # TypeParam = ..."), then
    # "  Test" lines (a parameterised test adds "  # GetParam() = ...").
    string(REPLACE ";" "\\;" _vog_out "${_vog_out}")
    string(REPLACE "\n" ";" _vog_lines "${_vog_out}")
    set(_vog_suites "")
    set(_vog_suite "")
    foreach(_vog_line IN LISTS _vog_lines)
      string(REGEX REPLACE "  #.*" "" _vog_line "${_vog_line}")
      string(STRIP "${_vog_line}" _vog_stripped)
      if(_vog_stripped STREQUAL "")
        continue()
      endif()
      if(NOT _vog_line MATCHES "^ " AND _vog_stripped MATCHES "\\.$")
        string(REGEX REPLACE "\\.$" "" _vog_suite "${_vog_stripped}")
        string(MAKE_C_IDENTIFIER "${_vog_suite}" _vog_key)
        set(_vog_tests_${_vog_key} "")
        list(APPEND _vog_suites "${_vog_suite}")
      elseif(NOT _vog_line MATCHES "^ ")
        # Anything else the program printed (such as "Running main() from ...").
        set(_vog_suite "")
      elseif(_vog_suite STREQUAL "")
      elseif(NOT _vog_suite MATCHES "(^|/)DISABLED_" AND NOT _vog_stripped MATCHES "^DISABLED_")
        # gtest never runs a disabled test by name: no entry for it.
        list(APPEND _vog_tests_${_vog_key} "${_vog_suite}.${_vog_stripped}")
      endif()
    endforeach()

    set(_vog_text "")
    set(_vog_command "[=[${_vog_program}]=]")
    if(NOT _vog_wrapper STREQUAL "")
      set(_vog_command "[=[${_vog_wrapper}]=] [=[${_vog_program}]=]")
    endif()
    set(_vog_lock_property "")
    if(NOT _vog_lock STREQUAL "")
      set(_vog_lock_property " RESOURCE_LOCK [=[${_vog_lock}]=]")
    endif()
    foreach(_vog_suite IN LISTS _vog_suites)
      string(MAKE_C_IDENTIFIER "${_vog_suite}" _vog_key)
      list(LENGTH _vog_tests_${_vog_key} _vog_count)
      if(_vog_count EQUAL 0)
        continue()
      endif()
      set(_vog_most ${_vog_per_entry})
      # (ctest reads this file under old policies: no IN_LIST.)
      list(FIND _vog_alone "${_vog_suite}" _vog_alone_at)
      if(NOT _vog_alone_at EQUAL -1)
        set(_vog_most 1)
      endif()
      foreach(_vog_item IN LISTS _vog_alone)
        if(_vog_item MATCHES "^(.*)=([1-9][0-9]*)$" AND CMAKE_MATCH_1 STREQUAL _vog_suite)
          set(_vog_most ${CMAKE_MATCH_2})
        endif()
      endforeach()
      # Parts of equal size, in the program's order.
      math(EXPR _vog_parts "(${_vog_count} + ${_vog_most} - 1) / ${_vog_most}")
      math(EXPR _vog_size "(${_vog_count} + ${_vog_parts} - 1) / ${_vog_parts}")
      set(_vog_part 0)
      set(_vog_start 0)
      while(_vog_start LESS _vog_count)
        math(EXPR _vog_part "${_vog_part} + 1")
        list(SUBLIST _vog_tests_${_vog_key} ${_vog_start} ${_vog_size} _vog_these)
        math(EXPR _vog_start "${_vog_start} + ${_vog_size}")
        if(_vog_parts EQUAL 1)
          set(_vog_entry "${_vog_name}:${_vog_suite}")
        else()
          set(_vog_entry "${_vog_name}:${_vog_suite}:${_vog_part}")
        endif()
        if(_vog_parts EQUAL 1)
          set(_vog_filter "${_vog_suite}.*")
        else()
          list(JOIN _vog_these ":" _vog_filter)
        endif()
        string(MAKE_C_IDENTIFIER "${_vog_entry}" _vog_entry_key)
        set(_vog_home "${_vog_homes}/${_vog_entry_key}")
        set(_vog_report "")
        if(NOT "${_vog_results}" STREQUAL "")
          set(_vog_report ";GTEST_OUTPUT=xml:${_vog_results}/${_vog_entry_key}.xml")
        endif()
        string(APPEND _vog_text
          "add_test([=[${_vog_entry}]=] ${_vog_command} [=[--gtest_filter=${_vog_filter}]=])\n"
          "set_tests_properties([=[${_vog_entry}]=] PROPERTIES LABELS [=[${_vog_label}]=] TIMEOUT ${_vog_timeout}"
          " ENVIRONMENT [=[HOME=${_vog_home};XDG_DATA_HOME=${_vog_home}/.local/share;"
          "XDG_CONFIG_HOME=${_vog_home}/.config;XDG_CACHE_HOME=${_vog_home}/.cache;VOG_TEST_KEEP_PRIORITY=1"
          "${_vog_report}]=]${_vog_lock_property})\n"
          "list(APPEND _vog_entry_homes [=[${_vog_home}]=])\n")
      endwhile()
    endforeach()
    file(WRITE "${_vog_list}.tmp" "set(_vog_entry_homes \"\")\n${_vog_text}")
    file(RENAME "${_vog_list}.tmp" "${_vog_list}")
  endif()
endif()

set(_vog_entry_homes "")
if(EXISTS "${_vog_list}")
  include("${_vog_list}")
else()
  include("${_vog_list}.failed")
endif()
file(REMOVE_RECURSE "${_vog_homes}")
if(_vog_entry_homes)
  file(MAKE_DIRECTORY ${_vog_entry_homes})
endif()
