# The scaler program's resource in the Qt view:
#   qv_trv_screens  renders every panel of trv_meas.uir offscreen and checks
#                   that each one is drawn (QV_TRV_SCREENS_DIR=<folder> keeps
#                   the PNGs for a look);
#   qv_trv_xvfb     starts the program `trv` under a private Xvfb and takes
#                   screenshots of its information panel and main window
#                   (skips without Xvfb; built when the program exists).
if(NOT TARGET qv_rt_qt OR NOT TARGET qv_rt_headless)
  return()
endif()
find_package(Qt6 COMPONENTS Test REQUIRED)
set(trv_qt_tests ${PROJECT_SOURCE_DIR}/tests/platform/rt/qt)
set(trv_qt_env "LSAN_OPTIONS=suppressions=${trv_qt_tests}/qt_lsan.supp:print_suppressions=0")

function(trv_qt_program NAME)
  cmake_parse_arguments(A "" "" "SOURCES" ${ARGN})
  add_executable(${NAME} ${A_SOURCES} ${trv_qt_tests}/qt_test_util.cpp)
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests ${trv_qt_tests})
  qv_gtest_main_library()
  target_link_libraries(${NAME} PRIVATE qv_rt_qt qv_rt_headless Qt6::Test qv_gtest_main GTest::gtest GTest::gmock)
  target_compile_definitions(${NAME} PRIVATE
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${NAME} PROPERTIES LABELS qt ENVIRONMENT "${trv_qt_env}"
    DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST)
endfunction()

trv_qt_program(qv_trv_screens SOURCES ${CMAKE_CURRENT_LIST_DIR}/trv_screens_offscreen.cpp)
# The screens take their numbers from the generated header, so the header is
# compiled with the tests whatever the program's own build does with it.
include(${PROJECT_SOURCE_DIR}/scaler/program/trv_uir.cmake)
trv_use_uir(qv_trv_screens)

# The program is build/bin/trv (a run without it skips); the test waits for it
# when its target is the executable.
trv_qt_program(qv_trv_xvfb SOURCES ${CMAKE_CURRENT_LIST_DIR}/trv_xvfb_window.cpp
  ${trv_qt_tests}/xvfb_main.cpp ${trv_qt_tests}/xvfb_server.cpp)
target_compile_definitions(qv_trv_xvfb PRIVATE QV_TRV_PROGRAM="${PROJECT_BINARY_DIR}/bin/trv"
  QV_TRV_DEMO_SETUP="${PROJECT_BINARY_DIR}/bin/trv_demo.set")
foreach(trv_target trv_program trv)
  if(TARGET ${trv_target})
    get_target_property(trv_kind ${trv_target} TYPE)
    if(trv_kind STREQUAL "EXECUTABLE")
      add_dependencies(qv_trv_xvfb ${trv_target})
      break()
    endif()
  endif()
endforeach()

# The main window on a small screen: a private Xvfb of 1024 x 600.
trv_qt_program(qv_trv_xvfb_small SOURCES ${CMAKE_CURRENT_LIST_DIR}/trv_xvfb_small.cpp
  ${trv_qt_tests}/xvfb_main.cpp ${trv_qt_tests}/xvfb_server.cpp)
trv_use_uir(qv_trv_xvfb_small)
target_compile_definitions(qv_trv_xvfb_small PRIVATE QV_XVFB_SCREEN="1024x600x24"
  QV_TRV_PROGRAM="${PROJECT_BINARY_DIR}/bin/trv" QV_TRV_DEMO_SETUP="${PROJECT_BINARY_DIR}/bin/trv_demo.set")
foreach(trv_target trv_program trv)
  if(TARGET ${trv_target})
    get_target_property(trv_kind ${trv_target} TYPE)
    if(trv_kind STREQUAL "EXECUTABLE")
      add_dependencies(qv_trv_xvfb_small ${trv_target})
      break()
    endif()
  endif()
endforeach()
