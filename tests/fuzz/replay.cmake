# One replay test program per fuzz target (see test_fuzz_replay.cpp for the
# layout): qv_fuzz_<name>_replay feeds tests/fuzz/corpus/<name>/ through the
# entry point of tests/fuzz/fuzz_<name>.cpp.
set(_qv_fuzz_dir ${PROJECT_SOURCE_DIR}/tests/fuzz)
file(GLOB _qv_fuzz_targets CONFIGURE_DEPENDS ${_qv_fuzz_dir}/fuzz_*.cpp)
foreach(_qv_fuzz_src IN LISTS _qv_fuzz_targets)
  get_filename_component(_qv_fuzz_name ${_qv_fuzz_src} NAME_WE)
  string(REGEX REPLACE "^fuzz_" "" _qv_fuzz_name ${_qv_fuzz_name})
  if(_qv_fuzz_name STREQUAL "support" OR NOT IS_DIRECTORY ${_qv_fuzz_dir}/corpus/${_qv_fuzz_name})
    continue()
  endif()
  set(QV_FUZZ_LIBS qv_common)
  if(EXISTS ${_qv_fuzz_dir}/fuzz_${_qv_fuzz_name}.cmake)
    include(${_qv_fuzz_dir}/fuzz_${_qv_fuzz_name}.cmake)
  endif()
  qv_add_gtest(NAME qv_fuzz_${_qv_fuzz_name}_replay LABEL fuzz
               SOURCES ${_qv_fuzz_src} ${_qv_fuzz_dir}/test_fuzz_replay.cpp
               LIBS ${QV_FUZZ_LIBS})
  target_compile_definitions(qv_fuzz_${_qv_fuzz_name}_replay PRIVATE
    QV_FUZZ_CORPUS_DIR="${_qv_fuzz_dir}/corpus/${_qv_fuzz_name}" QV_FUZZ_TARGET=${_qv_fuzz_name})
endforeach()
