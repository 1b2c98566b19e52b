# The replay programs of every fuzz target in tests/fuzz.
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/fuzz/replay.cmake)
  include(${PROJECT_SOURCE_DIR}/tests/fuzz/replay.cmake)
endif()
