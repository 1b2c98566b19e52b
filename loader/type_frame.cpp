// The analysers' common frame and bounded readers (see type_frame.h).
#include "loader/type_frame.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <cstring>

#include "common/qv_bytes.h"
#include "common/qvblock.h"
#include "common/qvfile.h"
#include "common/util_fun.h"
#include "platform/rt/rt_toolbox.h"

namespace qv::loader {
namespace {

// A section holds at most 32767 bytes; its lines come back compressed, each
// with a zero byte, and an empty line at the end.
constexpr size_t kSectionRoom = 32768 + 16;

std::string framed(const char* text) { return std::string("\x04") + text + "\x04"; }

// Splits at zero bytes and stops at the first empty line, which marks the end of a section:
// "A\0B\0\0" gives A and B, and anything after the double zero is dropped.
std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < bytes.size() && bytes[pos] != '\0') {
    size_t end = bytes.find('\0', pos);
    if (end == std::string::npos) end = bytes.size();  // no terminator: the line ends here
    lines.emplace_back(bytes, pos, end - pos);
    pos = end + 1;
  }
  return lines;
}

}  // namespace

// The file structure is set up here so that the destructor can release it even when Open was never
// called or returned early.
FamilyFile::FamilyFile() { create_empty_file(&f_); }
FamilyFile::~FamilyFile() { unlink_qvfile(&f_); }

bool FamilyFile::Open(const char* path, const char* setup_ident,
                      std::initializer_list<const char*> data_idents) {
  if (!path) return false;
  char ext[QV_MAXEXT] = "";
  fnsplit(path, nullptr, nullptr, nullptr, ext);
  // With an empty data list a ".sdt" path fails this test, then the ".set" test, and so ends in
  // false.
  if (StrICmp(ext, ".sdt") == 0 && data_idents.size() > 0)
    data_ = true;
  else if (StrICmp(ext, ".set") == 0)
    data_ = false;
  else
    return false;
  if (open_qvfile(&f_, path, nullptr) != 1) return false;
  path_ = path;
  std::vector<const char*> idents;
  if (data_)
    idents.assign(data_idents.begin(), data_idents.end());
  else
    idents.push_back(setup_ident);
  // The first text that matches wins, so the order of the list counts. The framed text is kept
  // because Section must pass the same one to get_info; the section readers therefore need a
  // successful Open first.
  for (const char* id : idents) {
    const std::string text = framed(id);
    uint16_t code = 0;
    const int rev = valid_qvfile_ext(&f_, text.c_str(), &code);
    if (rev != 0) {
      revision_ = rev;
      code_ = code;
      ident_ = text;
      return true;
    }
  }
  return false;
}

std::string FamilyFile::Section(bool setup) {
  std::string buf(kSectionRoom, '\0');
  const int n = setup ? get_body(&f_, buf.data(), buf.size())
                      : get_info(&f_, buf.data(), buf.size(), ident_.c_str());
  if (n <= 0) return {};
  // The reader's count is held to the buffer size, so resize can only shorten the text and never
  // append bytes that were not read.
  buf.resize(std::min(static_cast<size_t>(n), buf.size()));
  return buf;
}

std::vector<std::string> FamilyFile::InfoLines() { return lines_of(Section(false)); }
std::vector<std::string> FamilyFile::SetupLines() { return lines_of(Section(true)); }
std::string FamilyFile::SetupBytes() { return Section(true); }

bool FamilyFile::BlockNumbers(std::vector<int32_t>* numbers, int* warning) {
  numbers->clear();
  *warning = 0;
  uint32_t total = 0, length = 0;
  // The count first, to size the list; a block takes at least its header, so
  // no file holds more blocks than its size allows.
  if (!get_data_info(&f_, &total, &length, nullptr, 0, warning)) return false;
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path_, ec);
  // An unreadable file size gives a limit of 0, so a file that reports blocks is then refused
  // while one without blocks still succeeds.
  const uint64_t most = ec ? 0 : size / QV_BLOCK_HEADER_SIZE;
  // This must come before the resize, since a damaged count would otherwise decide how much memory
  // is asked for.
  if (total > most) return false;
  numbers->resize(total);
  if (total == 0) return true;
  if (!get_data_info(&f_, &total, &length, numbers->data(), numbers->size(), warning))
    return false;
  // The second walk sets total again. A smaller total cuts the unused tail, and a larger one keeps
  // just the entries the list had room for.
  numbers->resize(std::min<size_t>(total, numbers->size()));
  return true;
}

std::vector<uint8_t> FamilyFile::FirstBlockInfo(int32_t first_block_no) {
  if (!f_.header) return {};
  const size_t len = f_.header->block_info_length;
  if (len == 0) return {};
  std::vector<uint8_t> info(len);
  int type = 0, meas = 0;
  // No room is passed for the data itself, because only the block's information record is wanted.
  if (get_extended_data_block(&f_, first_block_no, 0, &type, &meas, nullptr, 0, info.data(),
                              info.size()) < 0)
    return {};
  return info;
}

std::vector<uint8_t> FamilyFile::FirstDescription() {
  int count = 0, length = 0;
  // Called without a buffer to learn the sizes; the second call below then fills a buffer of that
  // many bytes.
  const int bytes = get_measure_info(&f_, nullptr, 0, &count, &length);
  if (bytes <= 0 || count <= 0 || length <= 0) return {};
  std::vector<uint8_t> all(static_cast<size_t>(bytes));
  if (get_measure_info(&f_, all.data(), all.size(), &count, &length) <= 0) return {};
  // The buffer holds the descriptions from the first one on, so cutting it to one length leaves
  // the first. The minimum keeps resize from growing it with zeros.
  all.resize(std::min(all.size(), static_cast<size_t>(length)));
  return all;
}

bool record_i16(const std::vector<uint8_t>& rec, size_t offset, int16_t* value) {
  if (offset + 2 > rec.size()) return false;
  *value = static_cast<int16_t>(rec[offset] | (rec[offset + 1] << 8));
  return true;
}

bool record_i32(const std::vector<uint8_t>& rec, size_t offset, int32_t* value) {
  if (offset + 4 > rec.size()) return false;
  uint32_t v = 0;
  // Goes from the highest byte down, so the result does not depend on the host's byte order: bytes
  // 78 56 34 12 give 0x12345678.
  for (int i = 3; i >= 0; --i) v = (v << 8) | rec[offset + i];
  *value = static_cast<int32_t>(v);
  return true;
}

bool record_f32(const std::vector<uint8_t>& rec, size_t offset, float* value) {
  int32_t bits = 0;
  if (!record_i32(rec, offset, &bits)) return false;
  // The bits are copied because reading an int32_t through a float pointer is undefined in C++.
  std::memcpy(value, &bits, sizeof(float));
  return true;
}

int distinct_modules(const std::vector<int32_t>& blocks, int shift, size_t capacity,
                     bool start_at_1) {
  std::vector<uint32_t> seen;
  for (int32_t b : blocks) {
    // The shift is done unsigned so that a block number with the top bit set brings in zeros, not
    // copies of the sign. With shift 24, 0x01000000, 0x01000005 and 0x02000000 give modules 1, 1
    // and 2, a count of two.
    const uint32_t module = static_cast<uint32_t>(b) >> shift;
    if (std::find(seen.begin(), seen.end(), module) != seen.end()) continue;
    // With the table full, the first further new module ends the count, so the result never
    // exceeds capacity.
    if (seen.size() >= capacity) break;
    seen.push_back(module);
  }
  if (seen.empty()) return start_at_1 ? 1 : 0;
  return static_cast<int>(seen.size());
}

const _ModuleModel* find_model(const _ModuleModel* rows, int count, std::string_view name,
                               bool ignore_case) {
  // A string_view need not end in a zero byte, which both comparisons below rely on, so the name
  // is copied first.
  const std::string n(name);
  for (int i = 0; i < count; ++i) {
    const bool same = ignore_case ? StrICmp(rows[i].name, n.c_str()) == 0
                                  : std::strcmp(rows[i].name, n.c_str()) == 0;
    if (same) return &rows[i];
  }
  return nullptr;
}

void put_model(char* model, const char* name) {
  // A null buffer means the caller does not want the name. Otherwise it must have room for
  // kModelNameSize characters.
  if (model) StringCopyMax(model, name, kModelNameSize);
}

void put_suffix(char* suffix, const char* text) {
  if (suffix) StringCopyMax(suffix, text, kModelSuffixSize);
}

bool number_after(const std::string& line, std::string_view key, double* value) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return false;
  size_t i = at + key.size();
  while (i < line.size() && line[i] == ' ') ++i;
  // std::from_chars does not accept a leading plus sign, so it is stepped over here.
  if (i < line.size() && line[i] == '+') ++i;
  const char* first = line.data() + i;
  const char* last = line.data() + line.size();
  double v = 0;
  const auto r = std::from_chars(first, last, v);
  // Text behind the number is ignored, so "0.5]" gives 0.5. The self-comparison is false only for
  // NaN, which is refused; on failure value keeps what it held.
  if (r.ec != std::errc() || !(v == v)) return false;
  *value = v;
  return true;
}

bool int_after_colon(const std::string& line, int* value) {
  const size_t at = line.find(':');
  if (at == std::string::npos) return false;
  size_t i = at + 1;
  while (i < line.size() && line[i] == ' ') ++i;
  int v = 0;
  const auto r = std::from_chars(line.data() + i, line.data() + line.size(), v);
  if (r.ec != std::errc()) return false;
  *value = v;
  return true;
}

}  // namespace qv::loader
