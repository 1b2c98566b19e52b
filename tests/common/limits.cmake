qv_add_gtest(NAME qv_common_limits_tests LABEL common
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_limits.cpp
  LIBS qv_common)
