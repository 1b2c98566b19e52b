# Processor share of the detector-control program `grt` in simulation with
# eight modules, outputs and coolers on and its alarm timer running, against
# a bare event loop at sleep level 3 measured in the same run.
if(TARGET grt_program)
  qv_add_benchmark(NAME bench_grt_idle SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_grt_idle.cpp
                   LIBS qv_rt_views)
  target_compile_definitions(bench_grt_idle PRIVATE QV_GRT_PROGRAM="${PROJECT_BINARY_DIR}/bin/grt")
  add_dependencies(bench_grt_idle grt_program)
endif()
