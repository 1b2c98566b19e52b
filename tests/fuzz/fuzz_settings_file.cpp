// Fuzz entry point over the sectioned settings-file reader and its line
// writer. The input is taken as a whole settings file: the identification
// check, the section search and every key of the scaler's and the
// step-motor's sections are read with every type letter, and the writer
// rewrites a key keeping its comments.
//
// Checks beyond "no crash": a text value is terminated inside its buffer and
// holds no byte of the poison its buffer was filled with; a result of 1 or
// -4 never leaves a partly written value; the writer's line copy is what it
// wrote to the file, cut to fit.
//
// Built as a libFuzzer target with clang (-DQV_FUZZ=ON) and replayed over the
// corpus in tests/fuzz/corpus/settings_file by the ordinary test programs.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qv_ini.h"

namespace {

constexpr unsigned char kPoison = 0xA5;

// Sections and keys as the drivers ask for them.
const char* const kScalerBase[] = {"SIMULATION", "TEST_EEPROM", "BASE_SYNC_ADR"};
const char* const kScalerModule[] = {"BASE_ADR", "ACTIVE", "MEAS_MODE", "ENABLE_MEAS", "TRIGGER",
                                     "GATE_LEVEL_A", "COLLECT_TIME", "START_PTR", "END_PTR", "SWEEPS"};
const char* const kMotorBase[] = {"BASEADR", "USE_MOT", "USE_DEV", "SIMULATION", "PCI_CARD_NO"};
const char* const kMotor[] = {"TMIN", "TMAX", "PHASES", "MIN_LIM", "DEVICE", "STEPS"};
const char* const kDevice[] = {"MIN", "MAX", "TURN_INCR", "UNIT", "SCALE"};

struct Section {
  const char* name;
  const char* const* keys;
  int count;
};
const Section kSections[] = {
    {"TRV_BASE", kScalerBase, 3},     {"TRV_MODULE0", kScalerModule, 10}, {"TRV_MODULE7", kScalerModule, 10},
    {"BASE", kMotorBase, 5},          {"MOTOR1", kMotor, 6},              {"DEVICE2", kDevice, 5},
};

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "settings-file fuzz: %s\n", what);
  std::abort();
}

char g_path[256] = "";
bool g_input_has_poison = false;

void remove_scratch() { ::unlink(g_path); }

// The input as a file (the identification check takes a path).
FILE* scratch_file(const uint8_t* data, size_t size) {
  if (g_path[0] == '\0') {
    std::snprintf(g_path, sizeof g_path, "/tmp/qv_fuzz_settings_XXXXXX");
    int fd = ::mkstemp(g_path);
    if (fd < 0) fault("no scratch file");
    ::close(fd);
    std::atexit(remove_scratch);
  }
  FILE* f = std::fopen(g_path, "wb");
  if (!f) fault("scratch file cannot be written");
  if (size && std::fwrite(data, 1, size, f) != size) fault("scratch file short");
  std::fclose(f);
  return std::fopen(g_path, "rb");
}

void check_value(FILE* f, const qv::_ParSet* set, long pos, int key, char type) {
  unsigned char buf[40];
  const size_t size = type == 'S' ? 24 : sizeof(double);
  std::memset(buf, kPoison, sizeof buf);
  const int r = qv::get_parameter(f, set, pos, key, buf, type, size);
  if (r != 0 && r != 1 && r != -4) fault("get_parameter result");
  for (size_t i = size; i < sizeof buf; ++i)
    if (buf[i] != kPoison) fault("get_parameter wrote past its buffer");
  if (r != 1) {
    for (size_t i = 0; i < size; ++i)
      if (buf[i] != kPoison) fault("a value was stored without a result of 1");
    return;
  }
  if (type == 'S') {
    const size_t n = strnlen(reinterpret_cast<const char*>(buf), size);
    if (n >= size) fault("text not terminated inside its buffer");
    for (size_t i = 0; i < n; ++i)
      if ((buf[i] == kPoison && !g_input_has_poison) || buf[i] == '\n' || buf[i] == '\r' || buf[i] == 0x1A)
        fault("text holds bytes never read or a line end");
  }
}

void check_writer(FILE* f, const qv::_ParSet* set, long pos) {
  FILE* out = std::tmpfile();
  if (!out) return;
  char line[32];
  std::memset(line, static_cast<char>(kPoison), sizeof line);
  const double d = 1.25;
  const int r = qv::WriteModifiedParToFile(f, set, pos, 0, &d, 'D', line, sizeof line, out, 1);
  if (r < -4) fault("writer result");
  const size_t n = strnlen(line, sizeof line);
  if (n >= sizeof line) fault("writer's line copy not terminated");
  std::string written;
  std::rewind(out);
  for (int c; (c = std::fgetc(out)) != EOF;) written.push_back(static_cast<char>(c));
  std::fclose(out);
  if (r != qv::kIniWriteError && written.compare(0, n, line, n) != 0)
    fault("writer's line copy differs from the line written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  g_input_has_poison = size > 0 && std::memchr(data, kPoison, size) != nullptr;
  FILE* f = scratch_file(data, size);
  if (!f) return 0;
  const int valid = qv::check_if_valid(g_path, "TRV300");
  if (valid != 0 && valid != -2 && valid != -4) fault("check_if_valid result");
  for (const Section& s : kSections) {
    qv::_ParSet set{};
    if (qv::create_parset(&set, s.count, s.keys) != 0) continue;
    set.name = s.name;
    const long pos = qv::get_section_pos(f, &set);
    if (pos < -1 && pos != -4) fault("get_section_pos result");
    if (pos >= 0) {
      for (int k = 0; k < s.count; ++k)
        for (char type : {'I', 'U', 'L', 'C', 'D', 'F', 'S'}) check_value(f, &set, pos, k, type);
      check_writer(f, &set, pos);
    }
    qv::free_parset(&set);
  }
  std::fclose(f);
  return 0;
}
