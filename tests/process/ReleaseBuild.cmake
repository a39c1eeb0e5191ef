# Configures (once) and builds the Release programs of the process tests:
#   cmake -DSOURCE=<src> -DBINARY=<dir> -DGENERATOR=<gen> -DJOBS=<n> -DTARGETS=<a;b> -P ReleaseBuild.cmake
if(NOT EXISTS ${BINARY}/CMakeCache.txt)
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR}
                            -DCMAKE_BUILD_TYPE=Release -DKAVU_WERROR=ON -DKAVU_BENCHMARKS=OFF
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "Configuring the Release build in ${BINARY} failed")
    endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} --parallel ${JOBS} --target ${TARGETS}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Building ${TARGETS} in ${BINARY} failed")
endif()
