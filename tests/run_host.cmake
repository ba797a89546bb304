# Runs one host program (COMMAND, a list: the emulator first when there is
# one) REPEAT times (default 1), each run a process of its own, and passes
# when every run exits with 0 within RUN_TIMEOUT seconds (default 240) and
# its standard output matches EXPECT. ctest alone checks one or the other; a
# host that crashes in its exit after printing the right text must fail.
# Each run's output is echoed for the test log.
cmake_minimum_required(VERSION 3.16)
if(NOT DEFINED REPEAT)
  set(REPEAT 1)
endif()
if(NOT DEFINED RUN_TIMEOUT)
  set(RUN_TIMEOUT 240)
endif()
foreach(run RANGE 1 ${REPEAT})
  execute_process(COMMAND ${COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT ${RUN_TIMEOUT})
  message("run ${run} of ${REPEAT}:\n${out}${err}")
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "run ${run}: the host ended with ${rc}")
  endif()
  if(DEFINED EXPECT AND NOT out MATCHES "${EXPECT}")
    message(FATAL_ERROR "run ${run}: the host's output does not match: ${EXPECT}")
  endif()
endforeach()
