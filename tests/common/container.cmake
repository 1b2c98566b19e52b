# The file object, strings and paths, and the data-file container.
set(_qv_container_sources)
foreach(f test_qv_file.cpp test_util_fun.cpp)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${f})
    list(APPEND _qv_container_sources ${CMAKE_CURRENT_LIST_DIR}/${f})
  endif()
endforeach()
file(GLOB _qv_container_more CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_LIST_DIR}/test_qvfile*.cpp ${CMAKE_CURRENT_LIST_DIR}/test_qvblock*.cpp)
list(APPEND _qv_container_sources ${_qv_container_more})
set(_qv_fuzz_dir ${PROJECT_SOURCE_DIR}/tests/fuzz)
if(_qv_container_sources)
  qv_add_gtest(NAME qv_common_container_tests LABEL common
               SOURCES ${_qv_container_sources}
               LIBS qv_common)
endif()
# The replay of the container's fuzz corpus is its own program, like every
# fuzz target's (tests/common/fuzz.cmake).

# libFuzzer build of the same entry point with clang (-DQV_FUZZ=ON). It is
# built apart from the g++ objects: clang compiles the container units and the
# entry point straight from their sources.
option(QV_FUZZ "Build the container fuzz target with clang and libFuzzer" OFF)
if(QV_FUZZ)
  find_program(QV_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
  if(QV_CLANGXX AND EXISTS ${_qv_fuzz_dir}/fuzz_container.cpp)
    set(_qv_fuzz_srcs
      ${PROJECT_SOURCE_DIR}/common/qv_file.cpp ${PROJECT_SOURCE_DIR}/common/util_fun.cpp
      ${PROJECT_SOURCE_DIR}/common/drive_info.cpp ${PROJECT_SOURCE_DIR}/common/qvfile.cpp
      ${PROJECT_SOURCE_DIR}/common/qvblock.cpp ${PROJECT_SOURCE_DIR}/platform/rt/rt_file.cpp
      ${_qv_fuzz_dir}/fuzz_container.cpp
      ${_qv_fuzz_dir}/fuzz_support.cpp)
    set(_qv_fuzz_out ${CMAKE_BINARY_DIR}/bin/qv_fuzz_container)
    add_custom_command(OUTPUT ${_qv_fuzz_out}
      COMMAND ${QV_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
              -I${PROJECT_SOURCE_DIR} -I${PROJECT_SOURCE_DIR}/include ${_qv_fuzz_srcs}
              -lzip -lz -o ${_qv_fuzz_out}
      DEPENDS ${_qv_fuzz_srcs} ${PROJECT_SOURCE_DIR}/common/qv_bytes.h
      COMMENT "libFuzzer target qv_fuzz_container (clang)")
    add_custom_target(qv_fuzz_container ALL DEPENDS ${_qv_fuzz_out})
  else()
    message(STATUS "QV_FUZZ: clang++ not found, fuzz target not built")
  endif()
endif()
