# Processor share of the scaler program `trv` in simulation, idle and while
# measuring, headless and (with a display) in its Qt window.
if(TARGET trv_program)
  qv_add_benchmark(NAME bench_trv_cpu SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_trv_cpu.cpp
                   LIBS qv_trv_program qv_rt_headless)
  target_compile_definitions(bench_trv_cpu PRIVATE QV_TRV_PROGRAM="${PROJECT_BINARY_DIR}/bin/trv"
                             QV_TRV_ERROR_DAT="${PROJECT_SOURCE_DIR}/resources/trv_err.dat")
  add_dependencies(bench_trv_cpu trv_program)
endif()

# Saving a full measurement memory: the program's save against write(2), and
# compressed blocks against zlib at the same level.
if(TARGET qv_trv_program)
  find_package(ZLIB REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QV_BENCH_LIBZIP REQUIRED IMPORTED_TARGET libzip)
  qv_add_benchmark(NAME bench_trv_save SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_trv_save.cpp
                   LIBS qv_trv_program qv_rt_headless ZLIB::ZLIB PkgConfig::QV_BENCH_LIBZIP)
  target_compile_definitions(bench_trv_save PRIVATE QV_TRV_ERROR_DAT="${PROJECT_SOURCE_DIR}/resources/trv_err.dat")
endif()
