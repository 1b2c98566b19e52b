// Parameter records in settings files: loading a module record from any
// settings file of the driver, and storing one into a settings file whose
// head (and, on request, the comments of its key lines) come from a source
// file. The destination is replaced in one step by a complete temporary
// file beside it, so a failed save leaves it as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/qv_ini.h"
#include "common/util_fun.h"
#include "photon/core/zpn_err.h"
#include "photon/core/zpn_state.h"
#include "photon/driver/zpn.h"
#include "photon/driver/zpn_par_table.h"

namespace qv {

namespace {

// Keys written, in this order, with their type letters (DISPLAY_TIME and
// SCAN_CONTROL are not written).
struct SaveKey {
  int16_t id;
  char letter;
};
constexpr SaveKey kSaveKeys[] = {
    {kParCfdLimitLow, 'F'},    {kParCfdLimitHigh, 'F'},  {kParCfdZcLevel, 'F'},
    {kParCfdHoldoff, 'F'},     {kParSyncZcLevel, 'F'},   {kParSyncFreqDiv, 'U'},
    {kParSyncHoldoff, 'F'},    {kParSyncThreshold, 'F'}, {kParTacRange, 'F'},
    {kParTacGain, 'I'},        {kParTacOffset, 'F'},     {kParTacLimitLow, 'F'},
    {kParTacLimitHigh, 'F'},   {kParAdcResolution, 'I'}, {kParExtLatchDelay, 'I'},
    {kParCollectTime, 'F'},    {kParRepeatTime, 'F'},    {kParStopOnTime, 'I'},
    {kParStopOnOvfl, 'I'},     {kParDitherRange, 'I'},   {kParCountIncr, 'I'},
    {kParMemBank, 'I'},        {kParDeadTimeComp, 'I'},  {kParRoutingMode, 'U'},
    {kParTacEnableHold, 'F'},  {kParMode, 'U'},          {kParScanSizeX, 'U'},
    {kParScanSizeY, 'U'},      {kParScanRoutX, 'U'},     {kParScanRoutY, 'U'},
    {kParScanPolarity, 'U'},   {kParScanFlyback, 'U'},   {kParScanBorders, 'U'},
    {kParPixelTime, 'F'},      {kParPixelClock, 'U'},    {kParLineCompression, 'U'},
    {kParTrigger, 'U'},        {kParExtPixclkDiv, 'U'},  {kParRateCountTime, 'F'},
    {kParMacroTimeClk, 'U'},   {kParAddSelect, 'I'},     {kParAdcZoom, 'I'},
    {kParXyGain, 'I'},         {kParImgSizeX, 'I'},      {kParImgSizeY, 'I'},
    {kParImgRoutX, 'I'},       {kParImgRoutY, 'I'},      {kParMasterClock, 'I'},
    {kParAdcSampleDelay, 'I'}, {kParDetectorType, 'I'},  {kParXAxisType, 'I'},
    {kParChanEnable, 'X'},     {kParChanSlope, 'X'},     {kParChanSpecNo, 'X'},
};
static_assert(sizeof kSaveKeys / sizeof kSaveKeys[0] == 54);

constexpr size_t kHeadChunk = 1024;

int16_t fail(int16_t code) { return g_zpn.zpn_error = code; }

// Key set of the module section; freed with the object.
struct ModuleKeys {
  _ParSet set{};
  bool ok = false;
  ModuleKeys() {
    const char* names[kZpnParCount];
    for (int i = 0; i < kZpnParCount; ++i) names[i] = zpn_par_table[i].key;
    ok = create_parset(&set, kZpnParCount, names) == 0;
    set.name = "[ZPN_MODULE]";
  }
  ~ModuleKeys() { free_parset(&set); }
  ModuleKeys(const ModuleKeys&) = delete;
  ModuleKeys& operator=(const ModuleKeys&) = delete;
};

struct File {
  FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
};

// The value of a key as the writer takes it: float for F, a 32-bit int for
// I and U, a long holding the zero-extended 32 bits for X.
struct KeyValue {
  float f = 0;
  int32_t i = 0;
  long l = 0;
  const void* ptr(char letter) const {
    if (letter == 'F') return &f;
    if (letter == 'X') return &l;
    return &i;
  }
};

KeyValue value_of(const CountingData& d, const SaveKey& k) {
  const ZpnParDescr& row = zpn_par_table[k.id];
  const auto* base = reinterpret_cast<const uint8_t*>(&d) + row.offset;
  KeyValue v;
  uint32_t u = 0;
  switch (row.field) {
    case ZpnField::kF32:
      std::memcpy(&v.f, base, 4);
      return v;
    case ZpnField::kU32:
      std::memcpy(&u, base, 4);
      break;
    case ZpnField::kU16: {
      uint16_t x;
      std::memcpy(&x, base, 2);
      u = x;
      break;
    }
    case ZpnField::kI16: {
      int16_t x;
      std::memcpy(&x, base, 2);
      // Signed fields go out sign-extended, except under U where only
      // MACRO_TIME_CLK and SYNC_FREQ_DIV are taken with their sign.
      const bool sign = k.letter != 'U' || k.id == kParMacroTimeClk || k.id == kParSyncFreqDiv;
      u = sign ? static_cast<uint32_t>(static_cast<int32_t>(x)) : static_cast<uint16_t>(x);
      break;
    }
  }
  v.i = static_cast<int32_t>(u);
  v.l = static_cast<long>(u);
  return v;
}

std::string folder_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (!slash) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

}  // namespace

int16_t ZPN_read_parameters_from_inifile(CountingData* data, const char* inifile) {
  auto& z = g_zpn;
  if (!z.zpn_init_done) return ZPN_NOT_INIT;
  z.zpn_error = 0;
  if (!data) return fail(ZPN_WRONG_PAR1);
  if (!inifile) return fail(ZPN_WRONG_PAR2);
  if (check_if_valid(inifile, "KVOZ") != 0) return fail(ZPN_FILE_NVALID);
  File src;
  src.f = std::fopen(inifile, "rb");
  if (!src.f) return fail(ZPN_OPEN_FILE);
  ModuleKeys keys;
  if (!keys.ok) return fail(ZPN_MEM_ALLOC);
  const long pos = get_section_pos(src.f, &keys.set);
  if (pos == -4) return fail(ZPN_FILE_NVALID);  // an over-long line hides the section
  if (pos < 0) return fail(ZPN_OPEN_FILE);
  read_module_ini_parameters(src.f, &keys.set, pos, data);
  return z.zpn_error;
}

int16_t ZPN_save_parameters_to_inifile(const CountingData* data, const char* dest_inifile,
                                       const char* source_inifile, int16_t with_comments) {
  auto& z = g_zpn;
  if (!z.zpn_init_done) return ZPN_NOT_INIT;
  z.zpn_error = 0;
  if (!data) return fail(ZPN_WRONG_PAR1);
  if (!dest_inifile) return fail(ZPN_WRONG_PAR2);
  std::string source;
  if (source_inifile && source_inifile[0]) {
    if (check_if_valid(source_inifile, "KVOZ") != 0) return fail(ZPN_FILE_NVALID);
    source = source_inifile;
  } else {
    source = z.ini_file_name;
    if (source.empty()) return fail(ZPN_NOT_INIT);
  }
  int writable = 0;
  MyGetFileWritability(dest_inifile, &writable);
  if (!writable) return fail(ZPN_OPEN_FILE);
  File src;
  src.f = std::fopen(source.c_str(), "rb");
  if (!src.f) return fail(ZPN_OPEN_FILE);
  ModuleKeys keys;
  if (!keys.ok) return fail(ZPN_MEM_ALLOC);
  const long pos = get_section_pos(src.f, &keys.set);
  if (pos < 0) return fail(pos == -4 ? ZPN_FILE_NVALID : ZPN_OPEN_FILE);
  std::rewind(src.f);

  // The temporary beside the destination, created exclusively.
  std::string tmp_name = folder_of(dest_inifile) + "/ini$$XXXXXX.TMP";
  std::vector<char> tmp_path(tmp_name.begin(), tmp_name.end());
  tmp_path.push_back('\0');
  const int fd = ::mkstemps(tmp_path.data(), 4);
  if (fd < 0) return fail(ZPN_OPEN_FILE);
  File tmp;
  tmp.f = ::fdopen(fd, "wb");
  if (!tmp.f) {
    ::close(fd);
    ::unlink(tmp_path.data());
    return fail(ZPN_OPEN_FILE);
  }
  auto give_up = [&](int16_t code) {
    std::fclose(tmp.f);
    tmp.f = nullptr;
    ::unlink(tmp_path.data());
    return fail(code);
  };

  // The head, copied in pieces whatever its length.
  std::vector<char> chunk(kHeadChunk);
  long left = pos;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<long>(left, static_cast<long>(chunk.size())));
    const size_t got = std::fread(chunk.data(), 1, want, src.f);
    if (got != want) return give_up(ZPN_READ_STR);
    if (std::fwrite(chunk.data(), 1, got, tmp.f) != got) return give_up(ZPN_WRITE_STR);
    left -= static_cast<long>(got);
  }

  char line[kHeadChunk];
  for (const SaveKey& k : kSaveKeys) {
    const KeyValue v = value_of(*data, k);
    const int r = WriteModifiedParToFile(src.f, &keys.set, pos, k.id, v.ptr(k.letter), k.letter,
                                         line, sizeof line, tmp.f, with_comments ? 1 : 0);
    // -4 only says the source ended below a key line.
    if (r < 0 && r != -4) return give_up(ZPN_WRITE_STR);
  }
  if (std::fflush(tmp.f) != 0 || std::ferror(tmp.f) || ::fsync(::fileno(tmp.f)) != 0)
    return give_up(ZPN_WRITE_STR);

  // The replaced file keeps its permission bits; a new one gets the usual ones.
  struct stat st {};
  mode_t mode = 0;
  if (::stat(dest_inifile, &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(::fileno(tmp.f), mode);
  if (std::fclose(tmp.f) != 0) {
    tmp.f = nullptr;
    ::unlink(tmp_path.data());
    return fail(ZPN_WRITE_STR);
  }
  tmp.f = nullptr;
  std::fclose(src.f);
  src.f = nullptr;
  if (std::rename(tmp_path.data(), dest_inifile) != 0) {
    ::unlink(tmp_path.data());
    return fail(ZPN_OPEN_FILE);
  }
  return z.zpn_error;
}

int16_t ZPNstd_read_parameters_from_inifile(CountingData* data, const char* inifile) {
  return ZPN_read_parameters_from_inifile(data, inifile);
}
int16_t ZPNstd_save_parameters_to_inifile(const CountingData* data, const char* dest_inifile,
                                          const char* source_inifile, int32_t with_comments) {
  return ZPN_save_parameters_to_inifile(data, dest_inifile, source_inifile,
                                        static_cast<int16_t>(with_comments));
}

}  // namespace qv
