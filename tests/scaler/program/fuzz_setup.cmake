# Replay of the setup-text fuzz corpus through its fuzz entry point.
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/fuzz/fuzz_setup_text.cpp)
  qv_add_gtest(NAME qv_trv_setup_fuzz_replay LABEL scaler
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_setup_replay.cpp
                       ${PROJECT_SOURCE_DIR}/tests/fuzz/fuzz_setup_text.cpp
               LIBS qv_trv_program qv_rt_headless)
endif()
