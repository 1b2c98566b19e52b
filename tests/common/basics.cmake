# Settings files, the message function and log, typed parameter sets.
set(_qv_basics_libs qv_common)
if(TARGET qv_rt_headless)
  list(APPEND _qv_basics_libs qv_rt_headless)
endif()
qv_add_gtest(NAME qv_common_basics_tests LABEL common
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_qv_ini.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/test_qv_err.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/test_parmst.cpp
             LIBS ${_qv_basics_libs})
if(TARGET qv_rt_headless)
  target_compile_definitions(qv_common_basics_tests PRIVATE QV_TEST_HEADLESS=1)
endif()
