# Version, build identifier and build time of this build, as constants.
set(BRONTAL_VERSION "0.2.2")
set(BRONTAL_BUILD_HASH "00000000")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=8 HEAD
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    OUTPUT_VARIABLE git_hash OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_result ERROR_QUIET)
  if(git_result EQUAL 0 AND git_hash MATCHES "^[0-9a-f]+$")
    set(BRONTAL_BUILD_HASH "${git_hash}")
  endif()
endif()
string(TIMESTAMP BRONTAL_BUILD_TIME "%Y-%m-%d %H:%M:%S")
configure_file("${CMAKE_SOURCE_DIR}/cmake/build_info.h.in"
               "${CMAKE_BINARY_DIR}/generated/build_info.h" @ONLY)
add_library(build_info INTERFACE)
target_include_directories(build_info INTERFACE "${CMAKE_BINARY_DIR}/generated")
