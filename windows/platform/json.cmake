# JSON values and UTF-8/wide text conversion: the part of the platform every other area uses.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH quorvel_platform_include_dir)

add_library(quorvel_platform_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/standin/json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standin/text.cpp)
target_include_directories(quorvel_platform_core PUBLIC ${quorvel_platform_include_dir})
quorvel_warnings(quorvel_platform_core)

quorvel_test(platform_json_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_test.cpp LIBS quorvel_platform_core)
quorvel_test(platform_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp LIBS quorvel_platform_core)
