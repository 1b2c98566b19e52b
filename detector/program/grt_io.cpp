/*
 * Writes the detector parameters to a setup file and applies them again from one. Saving builds an
 * information section and a setup text in memory, then writes both through the file object in
 * g_grt. Loading checks the file's identification, reads one section into a buffer, and for setup
 * text passes it line by line into the modules' parameter sets. Both directions share that one
 * file object, so each starts by closing and emptying it. The parameter sets must exist
 * beforehand, since modules without one are skipped.
 */
#include "detector/program/grt_io.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <vector>

#include "common/qv_apps.h"
#include "common/qv_err.h"
#include "common/qv_setup_text.h"
#include "common/qvfile.h"
#include "detector/driver/grt_fun.h"
#include "detector/program/grt_state.h"
#include "detector/program/grt_syst.h"
#include "platform/rt/rt_time.h"

namespace qv {

namespace {

// Written by store_setup_text and compared by load_setup as whole lines, case included, so
// changing either marker makes existing setup files load nothing or run past their end.
constexpr const char* kBegin = "SYS_PARA_BEGIN:";
constexpr const char* kEnd = "SYS_PARA_END:";
constexpr size_t kMaxField = 257;  // key and value characters of a setup line

// One-shot flag: save clears it when it reaches the check after its writes, so a save that fails
// earlier leaves it set for the next one.
bool g_fail_next_save = false;

// Zero, negative or too large error codes select the fallback, which keeps the index inside
// bfile_error_strings.
const char* file_error_id(const _file_class& f, int fallback) {
  const int e = f.error > 0 && f.error < BFILE_ERROR_COUNT ? f.error : fallback;
  return bfile_error_strings[e];
}

// Because stat follows links, a link to a regular file passes, while directories, pipes and
// missing paths do not.
bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Modules count from 0 in memory and from 1 in the text, so module 0 gives a line starting "#MP1
// [".
std::string module_line(int m, int id) {
  const _ParamSet* set = g_grt.mod[static_cast<size_t>(m)];
  const char type = parameter_type(set, id);
  std::string line = "#MP" + std::to_string(m + 1) + " [" + modparm_strings[id] + "," + type + ",";
  char buf[300];
  if (format_setup_value(type, read_parameter(set, id), buf, sizeof buf) >= 0) {
    line += buf;
    line += ']';
  }
  return line;
}

}  // namespace

const char* setup_identifier() {
  static char ident[32] = {};
  // The text is built on the first call and kept; while it is still empty, each call tries again.
  if (!ident[0]) qv_file_ident_text(QV_APP_GRT, 1, ident, sizeof ident);
  return ident;
}

void grt_fail_next_save() { g_fail_next_save = true; }

std::string store_setup_text() {
  std::string out;
  auto add = [&](const std::string& s) {
    out += s;
    out.push_back('\0');
  };
  add(kBegin);
  for (int m = 0; m < kGrtMods; ++m) {
    if (GRT_test_if_active(static_cast<int16_t>(m)) != 1 || !g_grt.mod[static_cast<size_t>(m)])
      continue;
    const int count = g_grt.mod[static_cast<size_t>(m)]->count;
    for (int id = 0; id < count; ++id) add(module_line(m, id));
  }
  add(kEnd);
  // This second NUL forms the empty line at which load_setup stops reading.
  out.push_back('\0');
  return out;
}

int store_setup(char* dst, size_t size) {
  const std::string text = store_setup_text();
  // A return value larger than size tells the caller that nothing was copied and how many bytes
  // are needed.
  if (dst && text.size() <= size) std::memcpy(dst, text.data(), text.size());
  return static_cast<int>(text.size());
}

void fillfilehdr(const std::string& fname, GrtInfoLine lines[8], const char* const* values) {
  static const char* const keys[8] = {"TITLE : ", "VERSION : ", "REVISION : ", "DATE : ",
                                      "TIME : ",  "AUTHOR : ",  "COMPANY : ",  "CONTENTS : "};
  auto given = [&](int i) -> const char* {
    return values && values[i] && values[i][0] ? values[i] : nullptr;
  };
  size_t slash = fname.rfind('/');
  std::string title = fname.substr(slash == std::string::npos ? 0 : slash + 1);
  // The title ends at the first dot, not the last: "/data/run.1.set" gives "run".
  title = title.substr(0, title.find('.'));
  std::string vals[8];
  vals[0] = title;
  vals[1] = given(1) ? given(1) : "1";
  vals[2] = "2.40";
  vals[3] = DateStr();
  vals[4] = TimeStr();
  // A null values array marks the automatic save, while an array with an empty entry gives
  // "Unknown" here.
  vals[5] = values ? (given(5) ? given(5) : "Unknown") : "System";
  vals[6] = given(6) ? given(6) : "Unknown";
  vals[7] =
      values ? (given(7) ? given(7) : "") : "Autoconfiguration setup file made by system on exit";
  for (int i = 0; i < 8; ++i) {
    GrtInfoLine& l = lines[i];
    std::memset(l.text, 0, sizeof l.text);
    const size_t klen = std::strlen(keys[i]);
    std::memcpy(l.text, keys[i], klen);
    l.value_pos = static_cast<int>(klen);
    // For "TITLE : ", 8 characters long, 128 - 1 - 8 leaves 119 for the value; anything longer is
    // cut.
    const size_t room = sizeof l.text - 1 - klen;  // the line keeps its NUL
    const size_t n = std::min(vals[i].size(), room);
    std::memcpy(l.text + klen, vals[i].data(), n);
  }
}

int save(const std::string& fname, const char* const* values) {
  _file_class& f = g_grt.setup_file;
  unlink_qvfile(&f);
  create_empty_file(&f);
  if (create_qvfile(&f, fname.c_str(), nullptr) < 0) {
    error(file_error_id(f, BFILE_CREATE), fname.c_str());
    abandon_qvfile(&f);
    return -1;
  }
  GrtInfoLine lines[8];
  fillfilehdr(fname, lines, values);
  // Both sections are completed before the first put call, so running out of memory here abandons
  // the file with nothing yet put into it.
  std::string info, body;
  try {
    for (const auto& l : lines) {
      info += l.text;
      info.push_back('\0');
    }
    if (values)
      for (int i = 8; i < kGrtHeaderValues && values[i]; ++i) {
        info.append(values[i], strnlen(values[i], kGrtInfoLineSize - 1));
        info.push_back('\0');
      }
    info.push_back('\0');
    body = store_setup_text();
  } catch (const std::bad_alloc&) {
    abandon_qvfile(&f);
    error("NOT_ALLOC", "setup");
    return -1;
  }
  const int bin_ident = get_app_ident(QV_APP_GRT, 100) << 4;
  int r = put_info(&f, setup_identifier(), bin_ident, info.c_str());
  if (r >= 0) {
    end_file(&f);
    r = put_body(&f, body.c_str());
  }
  if (g_fail_next_save) {
    g_fail_next_save = false;
    f.write_failed = 1;
  }
  if (r < 0) {
    // The message id is picked while f still holds the state of the failed write, before
    // abandon_qvfile gets the object.
    const char* id = file_error_id(f, BFILE_WRITE);
    abandon_qvfile(&f);
    error(id, fname.c_str());
    return -1;
  }
  // Closing is part of the save: only when it succeeds is the result 0, and after a failure the
  // object is emptied for the next use.
  if (unlink_qvfile(&f) < 0) {
    error(file_error_id(f, BFILE_WRITE), fname.c_str());
    create_empty_file(&f);
    return -1;
  }
  return 0;
}

int load(const std::string& fname, int what, int mode) {
  _file_class& f = g_grt.setup_file;
  unlink_qvfile(&f);
  create_empty_file(&f);
  if (!regular_file(fname) || open_qvfile(&f, fname.c_str(), nullptr) < 0) {
    error(file_error_id(f, BFILE_OPEN), fname.c_str());
    unlink_qvfile(&f);
    return -1;
  }
  if (valid_qvfile(&f, setup_identifier(), 0) == 0) {
    error("INV_SETUP", fname.c_str());
    unlink_qvfile(&f);
    return -1;
  }
  int size = 0;
  // Cleared so that an error set below can only come from the size query, which is what separates
  // a damaged section from an empty one.
  f.error = 0;
  if (what == 3)
    size = get_body(&f, nullptr, 0);
  else if (what == 1)
    size = get_info(&f, nullptr, 0, setup_identifier());
  if (size <= 0) {
    // An empty section loads nothing and says nothing; one that the header
    // places past the end of the file is a damaged file, and says so.
    const bool damaged = (what == 1 || what == 3) && f.error > 0 && f.error < BFILE_ERROR_COUNT;
    const char* id = file_error_id(f, BFILE_READ);
    unlink_qvfile(&f);
    if (damaged) error(id, fname.c_str());
    return -1;
  }
  std::vector<char> buf;
  try {
    // The two extra zero bytes keep the text ended even when the section itself lacks its final
    // NULs.
    buf.assign(static_cast<size_t>(size) + 2, '\0');
  } catch (const std::bad_alloc&) {
    unlink_qvfile(&f);
    error("NOT_ALLOC", "setup");
    return -1;
  }
  const int got = what == 3 ? get_body(&f, buf.data(), buf.size())
                            : get_info(&f, buf.data(), buf.size(), setup_identifier());
  unlink_qvfile(&f);
  if (got <= 0) {
    error(bfile_error_strings[BFILE_READ], fname.c_str());
    return -1;
  }
  // Lines that load_setup_line rejects are reported there and do not change the result, so 0 means
  // the section was read, not that every line was applied.
  if (what == 3) load_setup(buf.data(), static_cast<size_t>(got), mode == 1 ? 2 : mode);
  return 0;
}

namespace {

void load_setup_line(std::string line) {
  // Key, type letter and value are all raised to upper case, so hand-edited files may use either
  // case for the type letter and "#mp".
  for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (line.empty() || line[0] != '#') {
    error("IO_ERR_USCMD", line.c_str());
    return;
  }
  int m = -1;
  for (int i = 0; i < kGrtMods && m < 0; ++i)
    if (line.compare(0, 4, "#MP" + std::to_string(i + 1)) == 0) m = i;
  const size_t open = line.find('[');
  const size_t c1 = open == std::string::npos ? open : line.find(',', open + 1);
  // The search starts behind the type letter, and the later test c2 == c1 + 2 demands exactly one
  // character there. In "#MP2 [KEY,F,1.5]" open is 5, c1 9, c2 11 and close 15, giving module
  // index 1, key "KEY", letter 'F' and value "1.5".
  const size_t c2 =
      c1 == std::string::npos || c1 + 1 >= line.size() ? std::string::npos : line.find(',', c1 + 2);
  const size_t close = c2 == std::string::npos ? c2 : line.find(']', c2 + 1);
  if (m < 0 || close == std::string::npos || c2 != c1 + 2) {
    error("IO_ERR_USCMD", line.c_str());
    return;
  }
  // Overlong keys and values are cut to kMaxField characters rather than refused.
  const std::string key = line.substr(open + 1, std::min(c1 - open - 1, kMaxField));
  const char letter = line[c1 + 1];
  const std::string value = line.substr(c2 + 1, std::min(close - c2 - 1, kMaxField));
  _ParamSet* set = g_grt.mod[static_cast<size_t>(m)];
  if (!set) return;
  int id = -1;
  for (int j = 0; j < set->count && j < kGrtModParams && id < 0; ++j)
    if (key == modparm_strings[j]) id = j;
  if (id < 0) {
    error("UNKNOWN_PAR", key.c_str());
    return;
  }
  const char own = parameter_type(set, id);
  // The letter must equal the parameter's own type, except 'X', which is accepted for every
  // parameter and sorted out below.
  if (letter != 'X' && letter != own) {
    error("WRONG_TYPE", modparm_strings[id], letter, 0);
    return;
  }
  _ParVal v{};
  const bool listed = set->entries[id]->discrete >= 0;
  if (letter == 'X' && listed) {
    convert_setup_value('X', value.c_str(), &v);
    // For a parameter with a list, the number in an 'X' line is a position in that list, not the
    // value itself.
    set_parameter_index(set, id, v.i);
    return;
  }
  // An "X" line of a parameter without a list carries a plain value of the
  // parameter's own kind.
  convert_setup_value(own, value.c_str(), &v);
  if (g_grt.act_mod[static_cast<size_t>(m)])
    set_module_parameter(static_cast<int16_t>(m), static_cast<int16_t>(id), v);
}

}  // namespace

void load_setup(const char* text, size_t size, int mode) {
  if (mode != 2 || !text) return;
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < size) {
    const char* start = text + pos;
    const size_t len = strnlen(start, size - pos);
    // strnlen also stops at size, so a last line without its NUL is still taken whole and then
    // ends the loop.
    if (len == 0) break;  // the empty line ends the text
    lines.emplace_back(start, len);
    pos += len + 1;
  }
  size_t i = 0;
  while (i < lines.size() && lines[i] != kBegin) ++i;
  if (i >= lines.size()) return;
  // Anything before the begin marker is ignored; without an end marker, lines are applied up to
  // the end of the text.
  for (++i; i < lines.size() && lines[i] != kEnd; ++i) load_setup_line(lines[i]);
}

}  // namespace qv
