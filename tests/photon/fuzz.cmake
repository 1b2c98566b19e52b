# A libFuzzer build of the EEPROM parser's fuzz entry point (with
# -DQV_FUZZ=ON and clang); its corpus is replayed like every fuzz target's.
set(_qv_zpn_fuzz_dir ${PROJECT_SOURCE_DIR}/tests/fuzz)
if(QV_FUZZ)
  find_program(QV_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
  if(QV_CLANGXX)
    set(_qv_zpn_fuzz_srcs ${PROJECT_SOURCE_DIR}/photon/zpn_eep_parse.cpp
        ${_qv_zpn_fuzz_dir}/fuzz_zpn_eeprom.cpp)
    set(_qv_zpn_fuzz_out ${CMAKE_BINARY_DIR}/bin/qv_fuzz_zpn_eeprom)
    add_custom_command(OUTPUT ${_qv_zpn_fuzz_out}
      COMMAND ${QV_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
              -I${PROJECT_SOURCE_DIR} ${_qv_zpn_fuzz_srcs} -o ${_qv_zpn_fuzz_out}
      DEPENDS ${_qv_zpn_fuzz_srcs} ${PROJECT_SOURCE_DIR}/photon/zpn_eep_parse.h
      COMMENT "libFuzzer target qv_fuzz_zpn_eeprom (clang)")
    add_custom_target(qv_fuzz_zpn_eeprom ALL DEPENDS ${_qv_zpn_fuzz_out})
  endif()
endif()

# The bitstream checks' libFuzzer build.
if(QV_FUZZ AND QV_CLANGXX)
  set(_qv_zpn_bit_srcs ${PROJECT_SOURCE_DIR}/photon/zpn_bit_parse.cpp
      ${_qv_zpn_fuzz_dir}/fuzz_zpn_bitfile.cpp)
  set(_qv_zpn_bit_out ${CMAKE_BINARY_DIR}/bin/qv_fuzz_zpn_bitfile)
  add_custom_command(OUTPUT ${_qv_zpn_bit_out}
    COMMAND ${QV_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
            -I${PROJECT_SOURCE_DIR} ${_qv_zpn_bit_srcs} -o ${_qv_zpn_bit_out}
    DEPENDS ${_qv_zpn_bit_srcs} ${PROJECT_SOURCE_DIR}/photon/zpn_bit_parse.h
    COMMENT "libFuzzer target qv_fuzz_zpn_bitfile (clang)")
  add_custom_target(qv_fuzz_zpn_bitfile ALL DEPENDS ${_qv_zpn_bit_out})
endif()

# The raw photon record decoders' libFuzzer build.
if(QV_FUZZ AND QV_CLANGXX)
  set(_qv_zpn_dec_srcs ${PROJECT_SOURCE_DIR}/photon/zpn_hard_decode.cpp
      ${_qv_zpn_fuzz_dir}/fuzz_zpn_decode.cpp)
  set(_qv_zpn_dec_out ${CMAKE_BINARY_DIR}/bin/qv_fuzz_zpn_decode)
  add_custom_command(OUTPUT ${_qv_zpn_dec_out}
    COMMAND ${QV_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
            -I${PROJECT_SOURCE_DIR} ${_qv_zpn_dec_srcs} -o ${_qv_zpn_dec_out}
    DEPENDS ${_qv_zpn_dec_srcs} ${PROJECT_SOURCE_DIR}/photon/zpn_hard_decode.h
    COMMENT "libFuzzer target qv_fuzz_zpn_decode (clang)")
  add_custom_target(qv_fuzz_zpn_decode ALL DEPENDS ${_qv_zpn_dec_out})
endif()

# The FIFO record handling's libFuzzer build.
if(QV_FUZZ AND QV_CLANGXX)
  set(_qv_zpn_fifo_srcs ${PROJECT_SOURCE_DIR}/photon/zpn_fifo_records.cpp
      ${_qv_zpn_fuzz_dir}/fuzz_zpn_fifo_records.cpp)
  set(_qv_zpn_fifo_out ${CMAKE_BINARY_DIR}/bin/qv_fuzz_zpn_fifo_records)
  add_custom_command(OUTPUT ${_qv_zpn_fifo_out}
    COMMAND ${QV_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
            -I${PROJECT_SOURCE_DIR} ${_qv_zpn_fifo_srcs} -o ${_qv_zpn_fifo_out}
    DEPENDS ${_qv_zpn_fifo_srcs} ${PROJECT_SOURCE_DIR}/photon/zpn_fifo_records.h
            ${PROJECT_SOURCE_DIR}/tests/photon/zpn_fifo_model.h
    COMMENT "libFuzzer target qv_fuzz_zpn_fifo_records (clang)")
  add_custom_target(qv_fuzz_zpn_fifo_records ALL DEPENDS ${_qv_zpn_fifo_out})
endif()
