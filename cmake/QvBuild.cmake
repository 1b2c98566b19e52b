# Helpers shared by every folder of the tree.
#
# qv_folder_library(NAME name [LIBS ...])
#   One static library per folder, built from every *.cpp in the folder.
#   Headers are included as "folder/file.h" from the source root.
#   Every *.cmake file in the folder is included afterwards, so a unit can add
#   its own link libraries or generated sources without touching this list.
#
# qv_folder_tests(NAME name LABEL label [LIBS ...])
#   One GoogleTest program per test folder, built from every test_*.cpp in it,
#   registered with CTest and labelled. Every *.cmake file in the folder is
#   included afterwards (extra programs, helper processes, data).

# The main of the test programs (a program with a main of its own keeps it:
# the linker takes this one only when main is missing).
function(qv_gtest_main_library)
  if(NOT TARGET qv_gtest_main)
    add_library(qv_gtest_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/qv_gtest_main.cpp)
    target_link_libraries(qv_gtest_main PUBLIC GTest::gtest)
    target_compile_definitions(qv_gtest_main PRIVATE QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  endif()
endfunction()

function(qv_folder_library)
  cmake_parse_arguments(A "" "NAME" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${A_NAME} STATIC ${srcs})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${A_NAME} PUBLIC ${A_LIBS})
  file(GLOB extras CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(extra IN LISTS extras)
    include(${extra})
  endforeach()
endfunction()

function(qv_folder_tests)
  cmake_parse_arguments(A "" "NAME;LABEL" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  qv_gtest_main_library()
  if(srcs)
    add_executable(${A_NAME} ${srcs})
    target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} qv_gtest_main GTest::gtest GTest::gmock)
    target_compile_definitions(${A_NAME} PRIVATE
      QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${A_NAME} PROPERTIES LABELS ${A_LABEL} DISCOVERY_TIMEOUT 60)
  endif()
  file(GLOB extras CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(extra IN LISTS extras)
    include(${extra})
  endforeach()
endfunction()

# qv_add_gtest(NAME name LABEL label SOURCES ... [LIBS ...])
#   A GoogleTest program of its own, for a test folder shared by several units.
function(qv_add_gtest)
  cmake_parse_arguments(A "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  qv_gtest_main_library()
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} qv_gtest_main GTest::gtest GTest::gmock)
  target_compile_definitions(${A_NAME} PRIVATE
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${A_NAME} PROPERTIES LABELS ${A_LABEL} DISCOVERY_TIMEOUT 60)
endfunction()
