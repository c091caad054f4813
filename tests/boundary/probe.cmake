# One boundary probe: compiles SOURCE (one #include of HEADER) with the
# consumer's include directories and definitions
# (FLAGS.includes, FLAGS.defines), syntax only. MUST_COMPILE yes: it must compile.
# MUST_COMPILE no: it must fail, and because HEADER is not found, not for
# some other fault in the header.
set(flags "")
file(STRINGS "${FLAGS}.includes" includes)
foreach(dir IN LISTS includes)
  list(APPEND flags "-I${dir}")
endforeach()
file(STRINGS "${FLAGS}.defines" defines)
foreach(def IN LISTS defines)
  list(APPEND flags "-D${def}")
endforeach()
execute_process(
  COMMAND "${COMPILER}" -std=c++${STANDARD} -fsyntax-only ${flags} -x c++ "${SOURCE}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
if(MUST_COMPILE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${HEADER} must compile here but does not:\n${out}")
  endif()
  message(STATUS "${HEADER} compiles, as it must")
else()
  if(status EQUAL 0)
    message(FATAL_ERROR "${HEADER} is private to its module but compiles here: the boundary leaks")
  endif()
  string(FIND "${out}" "${HEADER}: No such file or directory" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${HEADER} fails here, but not because it is out of reach:\n${out}")
  endif()
  message(STATUS "${HEADER} is out of reach, as it must be")
endif()
