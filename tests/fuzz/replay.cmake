# One replay test program per fuzz target (see test_fuzz_replay.cpp for the
# layout): qv_fuzz_<name>_replay feeds tests/fuzz/corpus/<name>/ through the
# entry point of tests/fuzz/fuzz_<name>.cpp.
#
# With -DQV_FUZZ=ON every target is also built as a libFuzzer binary
# bin/qv_fuzz_<name> (scripts/fuzz.sh runs them in turn with their corpora),
# linked with the same libraries as its replay. libFuzzer needs clang: a clang
# build of the tree builds the binaries itself (the whole tree is then
# instrumented, see the top CMakeLists.txt); a build with another compiler
# hands them to a clang build of the tree of its own in <build>/fuzz, whose
# binaries land in this build's bin/.
set(_qv_fuzz_dir ${PROJECT_SOURCE_DIR}/tests/fuzz)
set(QV_FUZZ_BIN_DIR "" CACHE PATH "Folder of the libFuzzer binaries (default: the build's bin/)")
set(QV_FUZZ_JOBS 8 CACHE STRING "Parallel jobs of the clang build of the libFuzzer binaries")
set(_qv_fuzz_clang OFF)
if(QV_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(_qv_fuzz_clang ON)
  if(NOT TARGET qv_fuzz_targets)
    add_custom_target(qv_fuzz_targets)
  endif()
endif()

file(GLOB _qv_fuzz_targets CONFIGURE_DEPENDS ${_qv_fuzz_dir}/fuzz_*.cpp)
foreach(_qv_fuzz_src IN LISTS _qv_fuzz_targets)
  get_filename_component(_qv_fuzz_name ${_qv_fuzz_src} NAME_WE)
  string(REGEX REPLACE "^fuzz_" "" _qv_fuzz_name ${_qv_fuzz_name})
  # Every target has its corpus, which the replay and scripts/fuzz.sh read; a
  # target whose corpus is missing stops the configure step instead of
  # dropping out of the replay without a word.
  if(NOT IS_DIRECTORY ${_qv_fuzz_dir}/corpus/${_qv_fuzz_name})
    message(FATAL_ERROR "The fuzz target ${_qv_fuzz_src} has no corpus folder "
                        "tests/fuzz/corpus/${_qv_fuzz_name}")
  endif()
  # fuzz_<name>.cmake, where a target has one, names the libraries it needs
  # beyond the common library.
  set(QV_FUZZ_LIBS qv_common)
  include(${_qv_fuzz_dir}/fuzz_${_qv_fuzz_name}.cmake OPTIONAL)
  qv_add_gtest(NAME qv_fuzz_${_qv_fuzz_name}_replay LABEL fuzz
               SOURCES ${_qv_fuzz_src} ${_qv_fuzz_dir}/test_fuzz_replay.cpp
               LIBS ${QV_FUZZ_LIBS})
  target_compile_definitions(qv_fuzz_${_qv_fuzz_name}_replay PRIVATE
    QV_FUZZ_CORPUS_DIR="${_qv_fuzz_dir}/corpus/${_qv_fuzz_name}" QV_FUZZ_TARGET=${_qv_fuzz_name})

  if(_qv_fuzz_clang)
    set(_qv_fuzz_exe qv_fuzz_${_qv_fuzz_name})
    add_executable(${_qv_fuzz_exe} EXCLUDE_FROM_ALL ${_qv_fuzz_src})
    target_include_directories(${_qv_fuzz_exe} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${_qv_fuzz_exe} PRIVATE ${QV_FUZZ_LIBS})
    target_compile_definitions(${_qv_fuzz_exe} PRIVATE
      QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
    target_link_options(${_qv_fuzz_exe} PRIVATE -fsanitize=fuzzer)
    if(QV_FUZZ_BIN_DIR)
      set_target_properties(${_qv_fuzz_exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QV_FUZZ_BIN_DIR})
    endif()
    add_dependencies(qv_fuzz_targets ${_qv_fuzz_exe})
  endif()
endforeach()

if(QV_FUZZ AND NOT _qv_fuzz_clang AND NOT TARGET qv_fuzz_clang_build)
  find_program(QV_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
  find_program(QV_CLANG NAMES clang clang-16 clang-15 clang-14)
  if(QV_CLANGXX AND QV_CLANG)
    include(ExternalProject)
    set(_qv_fuzz_bin ${QV_FUZZ_BIN_DIR})
    if(NOT _qv_fuzz_bin)
      set(_qv_fuzz_bin ${CMAKE_BINARY_DIR}/bin)
    endif()
    set(_qv_fuzz_args
      -DCMAKE_C_COMPILER=${QV_CLANG} -DCMAKE_CXX_COMPILER=${QV_CLANGXX}
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON -DQV_BUILD_BENCH=OFF
      -DQV_FUZZ_BIN_DIR=${_qv_fuzz_bin})
    if(CMAKE_CXX_COMPILER_LAUNCHER)
      list(APPEND _qv_fuzz_args -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
                                -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER})
    endif()
    ExternalProject_Add(qv_fuzz_clang_build
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz
      CMAKE_GENERATOR ${CMAKE_GENERATOR}
      CMAKE_ARGS ${_qv_fuzz_args}
      BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target qv_fuzz_targets
                    --parallel ${QV_FUZZ_JOBS}
      INSTALL_COMMAND ""
      BUILD_ALWAYS ON
      USES_TERMINAL_CONFIGURE ON
      USES_TERMINAL_BUILD ON)
  else()
    message(WARNING "QV_FUZZ: clang and clang++ are not found; the libFuzzer binaries are not built")
  endif()
endif()
