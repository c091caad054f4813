# Helpers shared by every module's CMakeLists.txt.

# Adds every direct subdirectory of DIR that has a CMakeLists.txt (and DIR
# itself when it has one), so a new module needs no edit outside its folder.
function(brontal_add_subdirectories dir)
  set(abs "${CMAKE_SOURCE_DIR}/${dir}")
  if(EXISTS "${abs}/CMakeLists.txt")
    add_subdirectory("${abs}")
  else()
    _brontal_add_children_of("${abs}")
  endif()
endfunction()

function(_brontal_add_children_of abs)
  file(GLOB children LIST_DIRECTORIES true "${abs}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# Our own code is built with every warning as an error.
function(brontal_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# A test holds one of CTest's "cpus" while it runs. `make test` gives CTest
# as many as the machine has cores and lets twice as many tests run at once,
# so that a test which spends its time waiting for a time bound of the code
# under test (its cases named WAITING) runs beside the others rather than
# keeping a core idle. Without a resource file CTest ignores the groups.
set(BRONTAL_CPU_GROUP "cpus:1")

# Writes what is set on a test program's cases once discovery has listed
# them: its labels (a list passed through the discovery's own properties
# loses all but its first item) and the cpu group of every case that is not
# waiting.
function(_brontal_after_discovery target labels prefix waiting)
  list(TRANSFORM waiting PREPEND "${prefix}")
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
  set(text "if(${target}_TESTS)\n")
  if(labels)
    string(APPEND text "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\n")
  endif()
  string(APPEND text "  set(_waiting \"${waiting}\")\n"
    "  foreach(_case IN LISTS ${target}_TESTS)\n"
    "    list(FIND _waiting \"\${_case}\" _at)\n"
    "    if(_at EQUAL -1)\n"
    "      set_tests_properties(\"\${_case}\" PROPERTIES RESOURCE_GROUPS \"${BRONTAL_CPU_GROUP}\")\n"
    "    endif()\n"
    "  endforeach()\n"
    "endif()\n")
  file(WRITE "${file}" "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# brontal_unit_test(NAME <name> SOURCES <files...> LIBS <targets...>
#                   [WAITING <Suite.Case...>])
# A GoogleTest executable whose cases CTest runs one by one, labelled "unit"
# so the sanitizer build can run exactly these.
function(brontal_unit_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;WAITING" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  brontal_warnings(${T_NAME})
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  _brontal_after_discovery(${T_NAME} "unit;${T_LABELS}" "" "${T_WAITING}")
  set_property(GLOBAL APPEND PROPERTY BRONTAL_UNIT_TESTS ${T_NAME})
endfunction()

# brontal_system_test(NAME <name> COMMAND <cmd...> [TIMEOUT s] [WAITING])
# Runs COMMAND inside the namespace runner (own network, mount and PID
# namespace); a machine without namespaces skips the test with the reason.
function(brontal_system_test)
  cmake_parse_arguments(T "WAITING" "NAME;TIMEOUT" "COMMAND;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME}
    COMMAND "${CMAKE_SOURCE_DIR}/tests/system/nsrun" --timeout ${T_TIMEOUT} -- ${T_COMMAND})
  set_tests_properties(${T_NAME} PROPERTIES
    LABELS "system;${T_LABELS}"
    TIMEOUT ${T_TIMEOUT}
    SKIP_RETURN_CODE 77
    ENVIRONMENT "BRONTAL_SOURCE_DIR=${CMAKE_SOURCE_DIR};BRONTAL_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(NOT T_WAITING)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_GROUPS "${BRONTAL_CPU_GROUP}")
  endif()
endfunction()

# brontal_system_gtest(TARGET <gtest program> PREFIX <name prefix> [TIMEOUT s]
#                      [LABELS label...] [WAITING <Suite.Case...>])
# Each GoogleTest case of the program as a system test of its own, named
# <prefix><Suite>.<Case>, each inside its own namespace runner (the program
# lists its cases there too). For programs whose cases open fixed ports.
# Labels beside "system" mark, say, accuracy cases.
function(brontal_system_gtest)
  cmake_parse_arguments(T "" "TARGET;PREFIX;TIMEOUT" "LABELS;WAITING" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # The runner finds the source and build trees through these even where they
  # lie under a folder that it hides.
  set_property(TARGET ${T_TARGET} PROPERTY CROSSCOMPILING_EMULATOR
    /usr/bin/env "BRONTAL_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "BRONTAL_BUILD_DIR=${CMAKE_BINARY_DIR}"
    "${CMAKE_SOURCE_DIR}/tests/system/nsrun" --timeout ${T_TIMEOUT} --)
  gtest_discover_tests(${T_TARGET}
    TEST_PREFIX ${T_PREFIX}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS system TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77)
  set(labels "")
  if(T_LABELS)
    set(labels "system;${T_LABELS}")
  endif()
  _brontal_after_discovery(${T_TARGET} "${labels}" "${T_PREFIX}" "${T_WAITING}")
endfunction()

# Debian's python3, where the test packages live (the first python3 on PATH
# may be another installation).
set(BRONTAL_PYTHON /usr/bin/python3 CACHE FILEPATH "Python that runs the system tests")

# Adds every direct subdirectory of the current source directory that has a
# CMakeLists.txt.
function(brontal_add_children)
  _brontal_add_children_of("${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# brontal_module(<target> [DIR <sources folder>])
# A module shows its neighbours only its include folder; the headers beside
# its sources stay its own, so an include across a boundary that is not
# public fails to build. <target>_internals adds those private headers, for
# the module's own white-box tests and benchmarks only.
function(brontal_module target)
  cmake_parse_arguments(M "" "DIR" "" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  if(EXISTS "${M_DIR}/include")
    target_include_directories(${target} PUBLIC "${M_DIR}/include")
  endif()
  target_include_directories(${target} PRIVATE "${M_DIR}")
  brontal_warnings(${target})
  add_library(${target}_internals INTERFACE)
  target_include_directories(${target}_internals INTERFACE "${M_DIR}")
  target_link_libraries(${target}_internals INTERFACE ${target})
endfunction()

# brontal_tsan_allow_fences(<target>...)
# Under ThreadSanitizer GCC warns that it does not model
# std::atomic_thread_fence, which asio's handler completion uses; with
# -Werror that warning kept the servers' thread code out of the TSan tree.
# The servers order their handlers by strands and the scheduler's lock,
# which the sanitizer does see: the warning is turned off for the targets
# that compile asio's handlers, and only there.
function(brontal_tsan_allow_fences)
  if(NOT BRONTAL_TSAN)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE -Wno-tsan)
    endif()
  endforeach()
endfunction()
