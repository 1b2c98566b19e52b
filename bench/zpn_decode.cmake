# The raw photon record decoders against memcpy of the same bytes.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/bench_zpn_decode.cpp AND TARGET qv_zpn)
  qv_add_benchmark(NAME bench_zpn_decode
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_zpn_decode.cpp
                   LIBS qv_zpn)
endif()
