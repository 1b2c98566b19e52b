# The raw photon record decoders against memcpy of the same bytes.
if(TARGET qv_zpn)
  qv_add_benchmark(NAME bench_zpn_decode
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_zpn_decode.cpp
                   LIBS qv_zpn)
endif()
# FIFO reading and page transfers on fake cards against memcpy.
if(TARGET qv_zpn AND TARGET qv_fakes)
  qv_add_benchmark(NAME bench_zpn_fifo
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_zpn_fifo.cpp
                   LIBS qv_zpn qv_fakes)
  qv_add_benchmark(NAME bench_zpn_page
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_zpn_page.cpp
                   LIBS qv_zpn qv_fakes)
endif()
