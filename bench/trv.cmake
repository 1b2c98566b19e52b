# Processor share of the scaler program `trv` in simulation, idle and while
# measuring, headless and (with a display) in its Qt window.
if(TARGET trv_program)
  qv_add_benchmark(NAME bench_trv_cpu SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_trv_cpu.cpp LIBS qv_common)
  target_compile_definitions(bench_trv_cpu PRIVATE QV_TRV_PROGRAM="${PROJECT_BINARY_DIR}/bin/trv")
  add_dependencies(bench_trv_cpu trv_program)
endif()
