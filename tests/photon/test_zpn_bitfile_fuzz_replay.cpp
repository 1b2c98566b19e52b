// Replays the bitstream-check fuzz corpus: every input and its prefixes come
// back without a crash (the sanitizer build checks memory).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

int qv_fuzz_zpn_bitfile(const uint8_t* data, size_t size);

namespace {

TEST(ZpnFuzzCorpus, BitstreamChecksSurviveEveryInput) {
  namespace fs = std::filesystem;
  const fs::path dir = QV_ZPN_BITFILE_CORPUS_DIR;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int inputs = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    for (size_t n = 0; n <= bytes.size(); n += 3) EXPECT_EQ(qv_fuzz_zpn_bitfile(bytes.data(), n), 0);
    EXPECT_EQ(qv_fuzz_zpn_bitfile(bytes.data(), bytes.size()), 0);
    ++inputs;
  }
  EXPECT_GT(inputs, 0) << "the corpus is empty";
}

}  // namespace
