# With -DQV_FUZZ=ON and clang, the libFuzzer target of the sectioned
# settings-file reader (its corpus is replayed like every fuzz target's).
set(_qv_sf_dir ${PROJECT_SOURCE_DIR}/tests/fuzz)

option(QV_FUZZ "Build the fuzz targets with clang and libFuzzer" OFF)
if(QV_FUZZ)
  find_program(QV_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
  if(QV_CLANGXX AND EXISTS ${_qv_sf_dir}/fuzz_settings_file.cpp)
    set(_qv_sf_srcs ${PROJECT_SOURCE_DIR}/common/qv_ini.cpp ${_qv_sf_dir}/fuzz_settings_file.cpp)
    set(_qv_sf_out ${CMAKE_BINARY_DIR}/bin/qv_fuzz_settings_file)
    add_custom_command(OUTPUT ${_qv_sf_out}
      COMMAND ${QV_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
              -I${PROJECT_SOURCE_DIR} ${_qv_sf_srcs} -o ${_qv_sf_out}
      DEPENDS ${_qv_sf_srcs} ${PROJECT_SOURCE_DIR}/common/qv_ini.h
      COMMENT "libFuzzer target qv_fuzz_settings_file (clang)")
    add_custom_target(qv_fuzz_settings_file ALL DEPENDS ${_qv_sf_out})
  endif()
endif()
