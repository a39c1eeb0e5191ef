# cmake -DEXIT_CODE=<n> -DMESSAGE=<regex> -DWAIT=<seconds> -P ExpectOutput.cmake <command...>
# Passes when the command ends within WAIT seconds with exit code EXIT_CODE and its output
# (standard and error together) matches MESSAGE.
math(EXPR last "${CMAKE_ARGC} - 1")
set(command "")
set(script_at ${CMAKE_ARGC})
foreach(i RANGE 1 ${last})
    if(i GREATER script_at)
        list(APPEND command "${CMAKE_ARGV${i}}")
    elseif(CMAKE_ARGV${i} STREQUAL "-P")
        math(EXPR script_at "${i} + 1")
    endif()
endforeach()
execute_process(COMMAND ${command} TIMEOUT ${WAIT} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
message("${out}")
if(NOT rc STREQUAL "${EXIT_CODE}")
    message(FATAL_ERROR "expected exit code ${EXIT_CODE}, got: ${rc}")
endif()
if(NOT out MATCHES "${MESSAGE}")
    message(FATAL_ERROR "the output does not match: ${MESSAGE}")
endif()
