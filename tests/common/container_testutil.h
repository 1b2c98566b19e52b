// Small helpers of the container tests: a temporary folder per test and file
// contents as bytes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace qv::testutil {

// Information or setup lines as the container stores them: each ended by a
// zero byte, the whole list by one more.
inline std::string lines(std::initializer_list<const char*> ls) {
  std::string out;
  for (const char* l : ls) {
    out += l;
    out.push_back('\0');
  }
  out.push_back('\0');
  return out;
}

// The shared temporary folder, with the name the container tests use for a
// file in it.
struct TempDir : qv_test::TempDir {
  TempDir() : qv_test::TempDir("qv_container") {}
  std::string file(const std::string& name) const { return *this / name; }
};

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const void* data, size_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

inline void write_text(const std::string& path, const std::string& text) {
  write_bytes(path, text.data(), text.size());
}

inline std::string read_text(const std::string& path) {
  auto b = read_bytes(path);
  return std::string(b.begin(), b.end());
}

}  // namespace qv::testutil
