# quorvel-printer.exe, cross-compiled with mingw-w64, and its transcript tests under wine64.
include(ExternalProject)

set(PRINTER_CROSS_DIR ${CMAKE_CURRENT_BINARY_DIR}/cross)
set(PRINTER_EXE ${PRINTER_CROSS_DIR}/quorvel-printer.exe)
set(PRINTER_WAIT_CHECK_EXE ${PRINTER_CROSS_DIR}/wait-conversion-check.exe)
set(PRINTER_WINE_PREFIX ${CMAKE_CURRENT_BINARY_DIR}/wineprefix)
find_program(QUORVEL_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH REQUIRED)
find_program(QUORVEL_WINESERVER wineserver PATHS /usr/lib/wine NO_DEFAULT_PATH REQUIRED)

ExternalProject_Add(quorvel_printer_exe
  SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/cross
  BINARY_DIR ${PRINTER_CROSS_DIR}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_SOURCE_DIR}/cross/mingw-w64-x86_64.cmake
    -DCMAKE_BUILD_TYPE=Release
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${PRINTER_EXE} ${PRINTER_WAIT_CHECK_EXE})

add_executable(printer_helper_wine_test tests/wine/WineTranscript_test.cpp tests/WaitTexts.cpp)
quorvel_warnings(printer_helper_wine_test)
target_link_libraries(printer_helper_wine_test PRIVATE quorvel_printer_core quorvel_printer_exact_reading quorvel_test_runner)
target_include_directories(printer_helper_wine_test PRIVATE ${PROJECT_SOURCE_DIR}/windows/platform/testing tests)
target_compile_definitions(printer_helper_wine_test PRIVATE
  QUORVEL_PRINTER_EXE="${PRINTER_EXE}"
  QUORVEL_WAIT_CHECK_EXE="${PRINTER_WAIT_CHECK_EXE}"
  QUORVEL_WINE_LOADER="${QUORVEL_WINE64}"
  QUORVEL_WINESERVER="${QUORVEL_WINESERVER}"
  QUORVEL_WINE_PREFIX="${PRINTER_WINE_PREFIX}"
  QUORVEL_WINE_PREFIX_SETUP="${CMAKE_CURRENT_SOURCE_DIR}/tests/wine/setup-prefix.sh"
  QUORVEL_WINE_SERVER_STOP="${CMAKE_CURRENT_SOURCE_DIR}/tests/wine/stop-server.sh")
add_dependencies(printer_helper_wine_test quorvel_printer_exe)

# One prefix per ctest run: made fresh by the fixture's setup, its server stopped by the cleanup.
# The program run by hand makes its own in the same place (QUORVEL_WINE_PREFIX_READY unset).
add_test(NAME printer_helper_wine_prefix
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/wine/setup-prefix.sh
          ${PRINTER_WINE_PREFIX} ${QUORVEL_WINE64} ${QUORVEL_WINESERVER})
set_tests_properties(printer_helper_wine_prefix PROPERTIES
  FIXTURES_SETUP printer_wine_prefix LABELS wine TIMEOUT 300)
add_test(NAME printer_helper_wine_server_stop
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/wine/stop-server.sh ${PRINTER_WINE_PREFIX} ${QUORVEL_WINESERVER})
set_tests_properties(printer_helper_wine_server_stop PROPERTIES FIXTURES_CLEANUP printer_wine_prefix LABELS wine)

# One at a time: wine's spooler numbers jobs from 1 in every process, and the spool files of two
# helpers printing at the same moment collide (EndDocPrinter then fails with error 6).
gtest_discover_tests(printer_helper_wine_test
  DISCOVERY_MODE PRE_TEST TEST_PREFIX "printer_helper_wine_test."
  PROPERTIES LABELS wine FIXTURES_REQUIRED printer_wine_prefix RESOURCE_LOCK printer_wine_spooler TIMEOUT 180
             ENVIRONMENT QUORVEL_WINE_PREFIX_READY=1)
