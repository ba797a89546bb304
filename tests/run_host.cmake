# Runs one host program (COMMAND, a list: the emulator first when there is
# one) and passes when it exits with 0 and its standard output matches EXPECT.
# ctest alone checks one or the other; a host that crashes in its exit after
# printing the right text must fail. Its output is echoed for the test log.
cmake_minimum_required(VERSION 3.16)
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                TIMEOUT 240)
message("${out}${err}")
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "the host ended with ${rc}")
endif()
if(DEFINED EXPECT AND NOT out MATCHES "${EXPECT}")
  message(FATAL_ERROR "the host's output does not match: ${EXPECT}")
endif()
