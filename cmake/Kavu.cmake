# kavu_library(<target> [QT] DEPS <libs...>)
# Builds every .cpp of the calling folder (not its tests/) into a static library.
function(kavu_library target)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(NOT sources)
        add_library(${target} INTERFACE)
        target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
        target_link_libraries(${target} INTERFACE ${ARG_DEPS} Threads::Threads)
        return()
    endif()
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# kavu_tests(<target> [QT] [SESSION_BUS] [ENVIRONMENT_MODIFICATION <ops...>] DEPS <libs...>)
# Builds tests/*.cpp of the calling folder into one GoogleTest program run under CTest.
# QT: the tests start Qt; the program gets the shared Qt test main (platform/gui/testing).
# SESSION_BUS runs the program (its test listing too) inside dbus-run-session, so each test
# has a D-Bus session bus of its own. ENVIRONMENT_MODIFICATION changes the environment of
# every test as CTest's property of that name does.
function(kavu_tests target)
    cmake_parse_arguments(ARG "QT;SESSION_BUS" "" "DEPS;ENVIRONMENT_MODIFICATION" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(NOT sources)
        return()
    endif()
    add_executable(${target} ${sources})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock)
    # A folder may still bring its own tests/main.cpp.
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/main.cpp)
    elseif(ARG_QT)
        target_link_libraries(${target} PRIVATE kavu_qt_test_main)
    else()
        target_link_libraries(${target} PRIVATE GTest::gtest_main)
    endif()
    if(ARG_SESSION_BUS)
        find_program(KAVU_DBUS_RUN_SESSION dbus-run-session REQUIRED)
        find_program(KAVU_ENV env REQUIRED)
        # The test discovery runs every test program through this property. The bus looks
        # for activatable services in a data folder of the build's, so a service the user
        # registered is never started by a test.
        set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
            "${KAVU_ENV};XDG_DATA_HOME=${CMAKE_CURRENT_BINARY_DIR}/bus-data;${KAVU_DBUS_RUN_SESSION};--")
    endif()
    set(properties TIMEOUT 120)
    if(ARG_ENVIRONMENT_MODIFICATION)
        list(APPEND properties ENVIRONMENT_MODIFICATION "${ARG_ENVIRONMENT_MODIFICATION}")
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ${properties})
endfunction()
