# Photon-counting register wrappers against the bare kit calls they wrap.
if(TARGET qv_zpn AND TARGET qv_fakes)
  qv_add_benchmark(NAME bench_zpn_regs
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_zpn_regs.cpp
                   LIBS qv_zpn qv_fakes)
endif()
