# ccache with the source tree as base directory, so that a fresh clone in another
# folder hits the cache of an earlier one.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(_launcher ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
      CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      sh ${CMAKE_CURRENT_LIST_DIR}/ccache-launch.sh ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  message(STATUS "ccache: ${CCACHE_PROGRAM} (base dir ${PROJECT_SOURCE_DIR})")
else()
  message(STATUS "ccache: not found, builds are not cached")
endif()
