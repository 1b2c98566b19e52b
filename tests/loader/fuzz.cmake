# Replays the analysers' fuzz corpus through their fuzz entry (every input
# must come back without a crash; the sanitizer build checks memory).
set(_qv_fuzz_dir ${PROJECT_SOURCE_DIR}/tests/fuzz)
qv_add_gtest(NAME qv_loader_fuzz_replay LABEL loader
  SOURCES ${_qv_fuzz_dir}/fuzz_loader_types.cpp ${_qv_fuzz_dir}/test_fuzz_replay.cpp
  LIBS qv_loader qv_common)
target_compile_definitions(qv_loader_fuzz_replay PRIVATE
  QV_FUZZ_CORPUS_DIR="${_qv_fuzz_dir}/corpus/loader_types")
