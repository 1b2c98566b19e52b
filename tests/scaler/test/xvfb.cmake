# The window run of trv_test needs the Qt view and a private X server.
if(TARGET qv_trv_test_tests AND TARGET qv_rt_qt)
  target_sources(qv_trv_test_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/platform/rt/qt/xvfb_server.cpp)
  target_compile_definitions(qv_trv_test_tests PRIVATE QV_TRV_TEST_WINDOW=1
    QV_QT_LSAN_SUPP="${PROJECT_SOURCE_DIR}/tests/platform/rt/qt/qt_lsan.supp")
endif()
