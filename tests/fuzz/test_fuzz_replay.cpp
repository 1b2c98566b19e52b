// Replays one fuzz target's corpus through its entry point: every input must
// come back without a crash or an abort (the sanitizer build checks memory).
//
// How fuzz targets are laid out (one pattern for all of them):
//   tests/fuzz/fuzz_<name>.cpp     the entry point LLVMFuzzerTestOneInput
//   tests/fuzz/corpus/<name>/      its seed corpus; a seed that found a fault
//                                  is named after the fault
//   tests/fuzz/fuzz_<name>.cmake   optional: set(QV_FUZZ_LIBS ...) when the
//                                  target needs more than qv_common
// tests/fuzz/replay.cmake builds qv_fuzz_<name>_replay from fuzz_<name>.cpp
// and this file for every such target and registers it with CTest (label
// "fuzz"), with QV_FUZZ_CORPUS_DIR pointing at its corpus and QV_FUZZ_TARGET
// naming it.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The test is named after its target (FuzzCorpus.<name>).
TEST(FuzzCorpus, QV_FUZZ_TARGET) {
  namespace fs = std::filesystem;
  const fs::path dir = QV_FUZZ_CORPUS_DIR;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int inputs = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    ++inputs;
  }
  EXPECT_GT(inputs, 0) << "the corpus is empty";
}

}  // namespace
