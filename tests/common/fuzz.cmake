# The replay programs of every fuzz target in tests/fuzz.
include(${PROJECT_SOURCE_DIR}/tests/fuzz/replay.cmake)
