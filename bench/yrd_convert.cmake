# Conversion of raw two-TDC data against memcpy of the input bytes.
if(TARGET qv_zpn)
  qv_add_benchmark(NAME bench_yrd_convert
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_yrd_convert.cpp
                   LIBS qv_zpn)
endif()
