# Data-file container: compressed and plain blocks against raw zlib and plain
# write(2)/read(2) of the same bytes.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/bench_container.cpp)
  find_package(ZLIB REQUIRED)
  qv_add_benchmark(NAME bench_container
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_container.cpp
                   LIBS qv_common ZLIB::ZLIB)
endif()
