# Data-file container: compressed and plain blocks against raw zlib and plain
# write(2)/read(2) of the same bytes; the output is read back with libzip.
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(QV_BENCH_LIBZIP REQUIRED IMPORTED_TARGET libzip)
qv_add_benchmark(NAME bench_container
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_container.cpp
                 LIBS qv_common ZLIB::ZLIB PkgConfig::QV_BENCH_LIBZIP)
