# Photon streams (file and buffered) against memcpy of the same bytes.
if(TARGET qv_zpn)
  qv_add_benchmark(NAME bench_photon_stream
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_photon_stream.cpp
                   LIBS qv_zpn)
endif()
