/*
 * Works out file names for the scaler program: the panel resource path, the first and last
 * auto-save names of a run, and the data-directory path of a bare name, reading its directories
 * from g_prog.
 */
#include "scaler/program/trv_names.h"

#include <cstdio>
#include <cstring>

#include "scaler/program/trv_glob.h"

namespace qv {

std::string trv_uir_path() { return std::string(g_prog.data_dir) + kTrvUir; }

int autosave_names(const char* spec, int repeat, int cycles, char* first, char* last, size_t size) {
  if (repeat && cycles == -1) return -1;
  // A repeated run counts one file more than cycles: 11 cycles make 12 files, so two digits are
  // used and run01.sdt gives run01.sdt and run12.sdt.
  const int files = repeat ? cycles + 1 : 1;
  char num[16];
  std::snprintf(num, sizeof num, "%d", files);
  const size_t digits = std::strlen(num);
  std::string s = spec ? spec : "";
  const size_t slash = s.rfind('/');
  const size_t dot = s.rfind('.');
  // A dot inside a folder name is no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    if (s.size() + 1 > size) return -2;
    std::snprintf(first, size, "%s", s.c_str());
    std::snprintf(last, size, "%s", s.c_str());
    return 1;  // no dot: no dialog
  }
  const size_t file_start = slash == std::string::npos ? 0 : slash + 1;
  // The digit run sits right before the dot, inside the file part.
  const size_t from = dot >= file_start + digits ? dot - digits : file_start;
  const std::string head = s.substr(0, from);
  char n1[16];
  std::snprintf(n1, sizeof n1, "%0*d", static_cast<int>(digits), 1);
  const std::string f = head + n1 + ".sdt";
  const std::string l = head + num + ".sdt";
  if (f.size() + 1 > size || l.size() + 1 > size) return -2;
  std::snprintf(first, size, "%s", f.c_str());
  std::snprintf(last, size, "%s", l.c_str());
  return 0;
}

bool in_data_dir(char* name, size_t size) {
  if (!name || !name[0] || std::strchr(name, '/') || !g_prog.pdata_dir[0]) return true;
  std::string dir = g_prog.pdata_dir;
  if (dir.back() != '/') dir += '/';
  const std::string full = dir + name;
  // size includes the terminator, so a path of exactly size characters is refused before name is
  // touched.
  if (full.size() >= size) return false;
  std::memcpy(name, full.c_str(), full.size() + 1);
  return true;
}

}  // namespace qv
