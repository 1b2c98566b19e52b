// Builds small container files for the analyser tests with the container's
// own writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/qv_file.h"
#include "common/qvblock.h"
#include "common/qvfile.h"

namespace qv_test {

// Ends each string with a NUL and the whole list with one more: {"a", "b"} becomes the five bytes
// a, NUL, b, NUL, NUL. An empty list gives a single NUL.
inline std::string Lines(std::initializer_list<std::string> ls) {
  std::string out;
  for (const auto& l : ls) {
    out += l;
    out.push_back('\0');
  }
  out.push_back('\0');
  return out;
}

// The constructor is deliberately not explicit in effect: a list such as {{0x0001}, {0x1001}}
// converts straight into blocks.
struct Block {
  Block(int32_t n, std::vector<uint8_t> i = {}) : number(n), info(std::move(i)) {}
  int32_t number = 0;
  std::vector<uint8_t> info;  // block-information record (extended blocks)
};

struct FileSpec {
  explicit FileSpec(std::string i, int c = 0) : ident(std::move(i)), code(c) {}
  std::string ident;       // bare identification text
  int code = 0;            // module code (bits 4-15 of the revision word)
  std::string info = Lines({"TITLE : test"});
  std::string setup;       // empty: no setup section
  // WriteFile cuts or zero-pads each entry of descs to this length, so it must be set whenever
  // descs is filled.
  int desc_length = 0;     // bytes per measurement description
  std::vector<std::vector<uint8_t>> descs;
  std::vector<Block> blocks;
};

// Little-endian stores into a record.
inline void Put16(std::vector<uint8_t>& r, size_t at, int v) {
  // Grows the record with zeros when the value would not fit and never shrinks it, so fields may
  // be stored in any order.
  if (r.size() < at + 2) r.resize(at + 2);
  r[at] = static_cast<uint8_t>(v);
  r[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(std::vector<uint8_t>& r, size_t at, uint32_t v) {
  if (r.size() < at + 4) r.resize(at + 4);
  for (int i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutFloat(std::vector<uint8_t>& r, size_t at, float f) {
  uint32_t v;
  // Copies the bit pattern and leaves the byte order to Put32, so the file is little-endian on any
  // host.
  std::memcpy(&v, &f, 4);
  Put32(r, at, v);
}
inline void PutText(std::vector<uint8_t>& r, size_t at, const std::string& t) {
  // No terminator is stored; a reader depends on the zeros that follow in a longer record.
  if (r.size() < at + t.size()) r.resize(at + t.size());
  std::memcpy(r.data() + at, t.data(), t.size());
}

// True when the file was written completely.
inline bool WriteFile(const std::string& path, const FileSpec& s) {
  qv::_file_class f{};
  qv::create_empty_file(&f);
  bool ok = qv::create_qvfile(&f, path.c_str(), nullptr) == 1;
  // The container keeps the identification between two 0x04 bytes, while the spec holds it bare.
  const std::string framed = "\x04" + s.ident + "\x04";
  // The shift leaves the low four bits, the format revision, at zero in the word passed. After a
  // failure the later steps are skipped.
  ok = ok && qv::put_info(&f, framed.c_str(), s.code << 4, s.info.c_str()) == 0;
  if (ok && !s.setup.empty()) ok = qv::put_body(&f, s.setup.c_str()) == 0;
  std::vector<uint8_t> descs;
  // Taken by value, so the resize does not alter the caller's spec.
  for (auto d : s.descs) {
    d.resize(s.desc_length);
    descs.insert(descs.end(), d.begin(), d.end());
  }
  if (ok)
    ok = qv::put_measure_info(&f, descs.empty() ? nullptr : descs.data(),
                              static_cast<int>(s.descs.size()), s.desc_length, 16) >= 0;
  const uint8_t data[16] = {};
  for (const auto& b : s.blocks) {
    if (!ok) break;
    std::vector<uint8_t> info = b.info;
    // The header decides the record length, so info is cut or zero-padded to it. With an 8-byte
    // record, a type stored at offset 26 would be lost.
    info.resize(f.header ? f.header->block_info_length : 0);
    ok = qv::put_extended_data_block(&f, b.number, 0, 0, data, sizeof data,
                                     info.empty() ? nullptr : info.data(), info.size()) > 0;
  }
  // Reached after a failed step as well as after success.
  qv::unlink_qvfile(&f);
  return ok;
}

}  // namespace qv_test
