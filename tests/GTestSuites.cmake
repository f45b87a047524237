# Registers a light test program's tests with ctest: one test per gtest suite, which runs
# all the suite's cases in one process (--gtest_filter=Suite.*), so that the library, its
# backends and the Go runtime load once per suite rather than once per case. The suites
# whose cases need a process each (they fork, die, change process-wide limits) keep one
# test per case. ctest includes the script that norvanta_gtest_suites writes for each
# program (TEST_INCLUDE_FILES); it lists the program's suites when the program or that
# script is newer than the list it wrote last, as gtest_discover_tests does at test time.

# A suite's test skips only when every case skipped and none failed: gtest's summary
# then says it passed none, lists the skipped ones and no failure after them.
set(NORVANTA_SUITE_SKIPPED "\\[  PASSED  \\] 0 tests\\.\n(\\[  SKIPPED \\][^\n]*\n)+([^[]|$)")

# At configure time: writes the include file of the test program `target`. PER_CASE and
# BACKENDS are regular expressions over suite names (without a parameterised suite's
# "Prefix/" or a typed suite's "/N"): the suites run a process per case, and those that
# carry the label "backends". PROPERTIES go to every test.
function(norvanta_gtest_suites target)
  cmake_parse_arguments(arg "" "PER_CASE;BACKENDS" "PROPERTIES" ${ARGN})
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(props "")
  foreach(p IN LISTS arg_PROPERTIES)
    string(APPEND props " [==[${p}]==]")
  endforeach()
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(_program [==[$<TARGET_FILE:${target}>]==])
set(_list [==[${list_file}]==])
if(NOT EXISTS \"\${_program}\")
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
else()
  if(NOT EXISTS \"\${_list}\" OR \"\${_program}\" IS_NEWER_THAN \"\${_list}\"
     OR \"\${CMAKE_CURRENT_LIST_FILE}\" IS_NEWER_THAN \"\${_list}\")
    include([==[${CMAKE_CURRENT_FUNCTION_LIST_FILE}]==])
    norvanta_write_suite_tests(\"\${_program}\" \"\${_list}\" [==[${arg_PER_CASE}]==]
      [==[${arg_BACKENDS}]==] [==[${CMAKE_CURRENT_BINARY_DIR}]==] ${props})
  endif()
  include(\"\${_list}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# At test time: lists the program's suites and writes their add_test calls to list_file
# (written whole, then renamed: two ctest runs may list at once).
function(norvanta_write_suite_tests program list_file per_case backends workdir)
  execute_process(COMMAND "${program}" --gtest_list_tests WORKING_DIRECTORY "${workdir}"
                  TIMEOUT 300 OUTPUT_VARIABLE out RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${program} --gtest_list_tests failed (${result}):\n${out}")
  endif()
  set(props "")
  foreach(p IN LISTS ARGN)
    string(APPEND props " [==[${p}]==]")
  endforeach()
  # Only the names matter: a parameter's or type's comment may hold any character.
  string(REGEX REPLACE " +#[^\n]*" "" out "${out}")
  string(REPLACE ";" "" out "${out}")
  string(REPLACE "\n" ";" out "${out}")
  set(script "")
  set(suite "")
  foreach(line IN LISTS out)
    if(line MATCHES "^([^ ]+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      # The suite's own name: "Prefix/" before a parameterised one, "/N" after a typed one.
      string(REGEX REPLACE "^[A-Za-z0-9_]+/|/[0-9]+$" "" bare "${suite}")
      set(labels "")
      if(NOT backends STREQUAL "" AND bare MATCHES "^(${backends})$")
        set(labels LABELS backends)
      endif()
      set(alone FALSE)
      if(NOT per_case STREQUAL "" AND bare MATCHES "^(${per_case})$")
        set(alone TRUE)
      elseif(NOT suite MATCHES "^DISABLED_")
        string(APPEND script "add_test([==[${suite}]==] [==[${program}]==] [==[--gtest_filter=${suite}.*]==])
set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${workdir}]==]
  SKIP_REGULAR_EXPRESSION [==[${NORVANTA_SUITE_SKIPPED}]==] ${labels}${props})
")
      endif()
    elseif(alone AND line MATCHES "^  ([^ ]+)$")
      set(case "${suite}.${CMAKE_MATCH_1}")
      if(NOT case MATCHES "(^|\\.)DISABLED_")
        string(APPEND script "add_test([==[${case}]==] [==[${program}]==] [==[--gtest_filter=${case}]==])
set_tests_properties([==[${case}]==] PROPERTIES WORKING_DIRECTORY [==[${workdir}]==]
  SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] COST 100 ${labels}${props})
")
      endif()
    endif()
  endforeach()
  string(RANDOM LENGTH 8 tag)
  file(WRITE "${list_file}.${tag}" "${script}")
  file(RENAME "${list_file}.${tag}" "${list_file}")
endfunction()
