# The conformance suite of the user-interface layer, run unchanged on the Qt
# view (offscreen platform): the second view's entry beside the headless one.
if(TARGET qv_rt_qt AND TARGET qv_ui_conformance)
  add_executable(qv_rt_qt_conformance ${CMAKE_CURRENT_LIST_DIR}/conformance_qt.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/qt_test_util.cpp $<TARGET_OBJECTS:qv_ui_conformance>)
  target_include_directories(qv_rt_qt_conformance PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(qv_rt_qt_conformance PRIVATE qv_ui_conformance qv_rt_qt qv_gtest_main GTest::gtest GTest::gmock)
  target_compile_definitions(qv_rt_qt_conformance PRIVATE
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(COMMAND qv_uir_header)
    qv_uir_header(TARGET qv_rt_qt_conformance UIR ${PROJECT_SOURCE_DIR}/tests/platform/rt/ui/conformance/conformance.uir)
  endif()
  if(TARGET ui_demo)
    add_dependencies(qv_rt_qt_conformance ui_demo)
  endif()
  gtest_discover_tests(qv_rt_qt_conformance
    PROPERTIES LABELS qt ENVIRONMENT "${QV_QT_ENV}"
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endif()
