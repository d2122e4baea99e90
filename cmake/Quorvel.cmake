# Our own targets build with warnings as errors; third-party code does not use this. The g++
# builds are where warnings are held to that; the clang build of the fuzz targets reports them.
function(quorvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The main of every test program: run by hand, it runs each selected case in a child process, as
# ctest does, so both give the same result. The runner alone serves a program with a main of its
# own.
add_library(quorvel_test_runner STATIC ${PROJECT_SOURCE_DIR}/windows/platform/testing/test_runner.cpp)
target_link_libraries(quorvel_test_runner PUBLIC GTest::gtest Threads::Threads)
quorvel_warnings(quorvel_test_runner)
add_library(quorvel_test_main STATIC ${PROJECT_SOURCE_DIR}/windows/platform/testing/test_main.cpp)
target_link_libraries(quorvel_test_main PUBLIC quorvel_test_runner)
quorvel_warnings(quorvel_test_main)

# quorvel_test(NAME SOURCES... LIBS... [THREADED])
# One gtest executable; every case runs in its own process so process-wide state starts clean.
# THREADED tests also run under ThreadSanitizer.
function(quorvel_test name)
  cmake_parse_arguments(QT "THREADED" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${QT_SOURCES})
  quorvel_warnings(${name})
  target_link_libraries(${name} PRIVATE ${QT_LIBS} quorvel_test_main Threads::Threads)
  # Libraries the program loads by name resolve the platform's symbols from the program.
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  # One label a test: a list would not survive the way discovered tests receive their properties.
  set(label unit)
  if(QT_THREADED)
    set(label threaded)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}." PROPERTIES LABELS ${label} TIMEOUT 120)
endfunction()
