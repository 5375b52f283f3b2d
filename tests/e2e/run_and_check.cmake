# Runs one program and checks both how it ended and what it printed. An output check alone
# would pass a run that prints the right lines and then fails (a sanitizer or leak report
# ends a run with a non-zero code after the program's own output).
#
#   cmake -DEXPECT_EXIT=<regex> [-DEXPECT_OUTPUT=<regex>] [-DFORBID_OUTPUT=<regex>]
#         [-DTIMEOUT=<seconds>] [-DCLEANUP=<program>] -P run_and_check.cmake -- <program> ...
#
# CLEANUP, when given, is run with --remove-objects after the program, whatever its end.
#
# EXPECT_EXIT is matched against the whole exit code (a signal shows as its description);
# the output regexes against standard output and standard error together.

if(NOT DEFINED EXPECT_EXIT OR EXPECT_EXIT STREQUAL "")
  message(FATAL_ERROR "run_and_check: EXPECT_EXIT is not set")
endif()
if(NOT DEFINED TIMEOUT OR TIMEOUT STREQUAL "")
  set(TIMEOUT 100)
endif()

set(command "")
set(after_separator FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(after_separator)
    string(REPLACE ";" "\\;" argument "${CMAKE_ARGV${i}}")  # one argument, even with a ";"
    list(APPEND command "${argument}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(after_separator TRUE)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "run_and_check: no program given after --")
endif()

execute_process(COMMAND ${command}
                RESULT_VARIABLE exit_code
                OUTPUT_VARIABLE output
                ERROR_VARIABLE output
                TIMEOUT ${TIMEOUT})
message("${output}")
if(DEFINED CLEANUP AND NOT CLEANUP STREQUAL "")
  execute_process(COMMAND ${CLEANUP} --remove-objects OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
endif()

set(failures "")
if(NOT exit_code MATCHES "^(${EXPECT_EXIT})$")
  string(APPEND failures "exit code ${exit_code}, expected ${EXPECT_EXIT}\n")
endif()
if(DEFINED EXPECT_OUTPUT AND NOT EXPECT_OUTPUT STREQUAL "" AND NOT output MATCHES "${EXPECT_OUTPUT}")
  string(APPEND failures "output does not match: ${EXPECT_OUTPUT}\n")
endif()
if(DEFINED FORBID_OUTPUT AND NOT FORBID_OUTPUT STREQUAL "" AND output MATCHES "${FORBID_OUTPUT}")
  string(APPEND failures "output matches what it must not: ${FORBID_OUTPUT}\n")
endif()
if(failures)
  list(JOIN command " " command_line)
  message(FATAL_ERROR "run_and_check: ${command_line}\n${failures}")
endif()
