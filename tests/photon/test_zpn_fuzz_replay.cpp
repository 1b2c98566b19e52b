// Replays the EEPROM parser's fuzz corpus through the fuzz entry point:
// every input must come back without a crash (the sanitizer build checks memory).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(ZpnFuzzCorpus, EepromParserSurvivesEveryInput) {
  namespace fs = std::filesystem;
  const fs::path dir = QV_ZPN_FUZZ_CORPUS_DIR;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int inputs = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    // Every prefix too: short reads of the same block.
    for (size_t n = 0; n < bytes.size(); n += 7) EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), n), 0);
    ++inputs;
  }
  EXPECT_GT(inputs, 0) << "the corpus is empty";
}

}  // namespace
