# The file object, strings and paths, and the data-file container.
set(_qv_container_sources ${CMAKE_CURRENT_LIST_DIR}/test_qv_file.cpp
                          ${CMAKE_CURRENT_LIST_DIR}/test_util_fun.cpp)
file(GLOB _qv_container_more CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_LIST_DIR}/test_qvfile*.cpp ${CMAKE_CURRENT_LIST_DIR}/test_qvblock*.cpp)
list(APPEND _qv_container_sources ${_qv_container_more})
set(_qv_fuzz_dir ${PROJECT_SOURCE_DIR}/tests/fuzz)
qv_add_gtest(NAME qv_common_container_tests LABEL common
             SOURCES ${_qv_container_sources}
             LIBS qv_common)
# The replay of the container's fuzz corpus is its own program, and its
# libFuzzer binary is built with -DQV_FUZZ=ON, like every fuzz target's
# (tests/fuzz/replay.cmake).
