# Unity builds: the library, its backends, the Python module and each test program
# compile their sources in batches, one compiler run per batch, so that the headers the
# sources share (the standard library, Boost, nlohmann::json, pybind11, gtest and the
# library's own) are parsed and instantiated once per batch instead of once per source.
# -DNORVANTA_UNITY_BUILD=OFF compiles every source alone, as an editor's tools see it.
option(NORVANTA_UNITY_BUILD "Compile each target's sources in batches (a unity build)" ON)

if(NORVANTA_UNITY_BUILD)
  # The include check forms the library's batches (see norvanta_unity_build); any
  # Python 3 runs it.
  if(NORVANTA_PYTHON)
    set(NORVANTA_UNITY_PYTHON ${NORVANTA_PYTHON})
  else()
    find_package(Python3 COMPONENTS Interpreter QUIET)
    set(NORVANTA_UNITY_PYTHON ${Python3_EXECUTABLE})
  endif()
  if(NOT NORVANTA_UNITY_PYTHON)
    message(STATUS "unity build: off (no Python to group the sources with)")
    set(NORVANTA_UNITY_BUILD OFF)
  else()
    message(STATUS "unity build: on (-DNORVANTA_UNITY_BUILD=OFF compiles each source alone)")
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${PROJECT_SOURCE_DIR}/scripts/check_includes.py)
    # A batch names its sources by their absolute paths, so that __FILE__ would be
    # absolute in them: written relative to the source tree instead, a message reads the
    # same in every clone, and ccache (whose base directory is the source tree) serves one
    # clone's batches to another.
    add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
    # GCC warns of a class whose base or member has internal linkage only outside the
    # file it compiles, where the class could be defined twice; a batch includes every
    # source, so that each test fixture of an anonymous namespace would be warned of.
    add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
else()
  message(STATUS "unity build: off (NORVANTA_UNITY_BUILD=OFF)")
endif()

# norvanta_unity_build(<target> <size> [LAYERED])
# Compiles the target's sources in batches of at most <size>.
# LAYERED, for a target of the library's tree (src/): a source in a batch sees what the
# sources before it included without naming it, which scripts/check_includes.py, reading
# each source's own includes, would not see. Its batches are therefore formed by that
# check (--unity-groups): a batch holds only sources that its rules allow the same
# includes (one layer, one backend, the same exceptions), so a source can lean on nothing
# through a batch-mate that it could not include itself. A source the check cannot place
# compiles alone.
# Without LAYERED (the test programs, which the check does not cover) the sources
# batch in the order the target lists them.
function(norvanta_unity_build target size)
  if(NOT NORVANTA_UNITY_BUILD)
    return()
  endif()
  if(NOT "LAYERED" IN_LIST ARGN)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                          UNITY_BUILD_BATCH_SIZE ${size})
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_dir ${target} SOURCE_DIR)
  set(_paths "")
  foreach(_source ${_sources})
    if(_source MATCHES "^\\$<")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${_source}")
      set(_source "${_dir}/${_source}")
    endif()
    list(APPEND _paths "${_source}")
  endforeach()
  execute_process(
    COMMAND ${NORVANTA_UNITY_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/check_includes.py
            --unity-groups ${size} --root ${PROJECT_SOURCE_DIR}/src ${_paths}
    OUTPUT_VARIABLE _groups ERROR_VARIABLE _error RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "grouping the sources of ${target} for the unity build failed: ${_error}")
  endif()
  string(REPLACE "\n" ";" _groups "${_groups}")
  foreach(_line ${_groups})
    if(_line MATCHES "^([^ ]+) (.+)$")
      set_source_files_properties("${CMAKE_MATCH_2}" TARGET_DIRECTORY ${target}
                                  PROPERTIES UNITY_GROUP "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
