// The settings store that stands in for the registry.
//
// Store file format (one file per root and view, UTF-8 or any bytes, LF line
// ends; a CR before the LF is tolerated):
//
//   QV-REGISTRY 1
//   # comment lines may stand anywhere before "end"
//   key "Software\QV\TRV"
//   value "FilePath" sz "/opt/qv/trv"
//   value "Count" dword 0x0000002a
//   value "PanelAttr" binary "0a0b0c"
//   value "Path" expand_sz "%25HOME%25/data"
//   end 5
//
// - The first line is the magic word and the format version.
// - "key" opens a key (its full path as written, case kept; "" is the root
//   itself); the "value" lines after it belong to it. A key line may have no
//   value lines.
// - Quoted texts escape '"', '%', the bytes below 0x20 and 0x7F as %XX (two
//   hexadecimal digits); every other byte stands for itself. A value name ""
//   is the key's default value.
// - Types: sz and expand_sz (quoted text), dword (0x and 8 hex digits),
//   binary (quoted, two hex digits per byte).
// - "end N" closes the file; N counts the key and value lines. Nothing may
//   follow it. A file without it is damaged (for example cut short).
// Key paths and value names compare without regard to case (ASCII); a file
// with two keys or two values of one key that compare equal is damaged.
//
// Updates: lock "<file>.lock" (flock, exclusive), read the file, change it in
// memory, write "<file>.tmp.XXXXXX" in the same folder, fsync, rename it over
// the file, unlock. Readers take no lock: a rename replaces the file whole, so
// they see the old or the new file. Temporary files left by a writer that
// died are removed by the next writer (under the lock, no other writer can be
// writing one).
#include "platform/rt/rt_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rt/rt_file.h"
#include "platform/rt/rt_fd.h"

namespace qv {

namespace {

constexpr const char* kMagic = "QV-REGISTRY 1";
std::atomic<size_t> g_store_limit{kRegMaxStoreFile};

std::atomic<int> g_own_view{kRegView32};
std::atomic<RegUpdateHook> g_hook{nullptr};

void run_hook(int stage) {
  if (RegUpdateHook h = g_hook.load()) h(stage);
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// ---- the store in memory ----------------------------------------------------------

struct Value {
  std::string name;  // as written
  int type = REG_NONE;
  std::string data;  // text without terminator; dword 4 bytes little-endian; binary raw
};

struct Key {
  std::string path;                     // as written
  std::map<std::string, Value> values;  // by lower-case name
};

struct Store {
  std::map<std::string, Key> keys;  // by lower-case normalised path
};

// Normalises a key path: components separated by '\', empty components
// (leading, trailing or doubled separators) dropped. false when a component
// is too long.
bool normalise_key(const char* sub_key, std::string* out) {
  out->clear();
  std::string_view s(sub_key);
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('\\', i);
    if (j == std::string_view::npos) j = s.size();
    const std::string_view part = s.substr(i, j - i);
    if (!part.empty()) {
      if (part.size() > kRegMaxKeyComponent) return false;
      if (!out->empty()) out->push_back('\\');
      out->append(part);
    }
    i = j + 1;
  }
  return true;
}

// A key exists when it is recorded or lies above a recorded key; the root
// (empty path) always exists.
bool key_exists(const Store& st, const std::string& lower_path) {
  if (lower_path.empty()) return true;
  if (st.keys.count(lower_path)) return true;
  const std::string prefix = lower_path + '\\';
  auto it = st.keys.lower_bound(prefix);
  return it != st.keys.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// ---- file format ------------------------------------------------------------------

const char* type_word(int type) {
  switch (type) {
    case REG_SZ:
      return "sz";
    case REG_EXPAND_SZ:
      return "expand_sz";
    case REG_DWORD:
      return "dword";
    case REG_BINARY:
      return "binary";
    default:
      return nullptr;
  }
}

int type_from_word(std::string_view w) {
  if (w == "sz") return REG_SZ;
  if (w == "expand_sz") return REG_EXPAND_SZ;
  if (w == "dword") return REG_DWORD;
  if (w == "binary") return REG_BINARY;
  return REG_NONE;
}

const char kHex[] = "0123456789abcdef";

void put_quoted(std::string* out, std::string_view s) {
  out->push_back('"');
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '%') {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string serialise(const Store& st) {
  std::string out;
  out += kMagic;
  out += "\n# QV settings store. Written by the QV programs; keep the format when editing.\n";
  size_t records = 0;
  char dword[16];
  for (const auto& [lk, key] : st.keys) {
    out += "key ";
    put_quoted(&out, key.path);
    out += '\n';
    ++records;
    for (const auto& [lv, v] : key.values) {
      out += "value ";
      put_quoted(&out, v.name);
      out += ' ';
      out += type_word(v.type);
      out += ' ';
      if (v.type == REG_DWORD) {
        uint32_t x = 0;
        for (int b = 3; b >= 0; --b) x = (x << 8) | static_cast<unsigned char>(v.data[b]);
        std::snprintf(dword, sizeof dword, "0x%08x", x);
        out += dword;
      } else if (v.type == REG_BINARY) {
        out += '"';
        for (unsigned char c : v.data) {
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        }
        out += '"';
      } else {
        put_quoted(&out, v.data);
      }
      out += '\n';
      ++records;
    }
  }
  out += "end " + std::to_string(records) + "\n";
  return out;
}

// A strict reader of one line's fields.
struct LineParser {
  std::string_view s;
  size_t i = 0;

  bool word(std::string_view* w) {
    const size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    *w = s.substr(start, i - start);
    return !w->empty();
  }
  bool space() {
    if (i < s.size() && s[i] == ' ') {
      ++i;
      return true;
    }
    return false;
  }
  bool quoted(std::string* out) {
    out->clear();
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    while (i < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20 || c == 0x7F) return false;
      if (c == '%') {
        if (i + 2 >= s.size()) return false;
        const int h = hex_digit(s[i + 1]), l = hex_digit(s[i + 2]);
        if (h < 0 || l < 0) return false;
        out->push_back(static_cast<char>(h * 16 + l));
        i += 3;
      } else {
        out->push_back(static_cast<char>(c));
        ++i;
      }
    }
    return false;
  }
  bool at_end() const { return i == s.size(); }
};

// 0, or kRegErrStoreDamaged.
int parse(std::string_view text, Store* st) {
  st->keys.clear();
  size_t pos = 0;
  size_t line_no = 0;
  size_t records = 0;
  Key* current = nullptr;
  bool ended = false;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return kRegErrStoreDamaged;  // cut short
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_no;
    if (ended) return kRegErrStoreDamaged;  // anything after "end"
    if (line_no == 1) {
      if (line != kMagic) return kRegErrStoreDamaged;
      continue;
    }
    if (!line.empty() && line[0] == '#') continue;
    LineParser p{line};
    std::string_view w;
    if (!p.word(&w)) return kRegErrStoreDamaged;
    if (w == "key") {
      std::string path, norm;
      if (!p.space() || !p.quoted(&path) || !p.at_end()) return kRegErrStoreDamaged;
      if (path.find('\0') != std::string::npos || !normalise_key(path.c_str(), &norm) ||
          norm != path)
        return kRegErrStoreDamaged;
      const std::string lk = lower(norm);
      if (st->keys.count(lk)) return kRegErrStoreDamaged;
      current = &st->keys[lk];
      current->path = norm;
      ++records;
    } else if (w == "value") {
      if (!current) return kRegErrStoreDamaged;
      Value v;
      std::string_view tw;
      if (!p.space() || !p.quoted(&v.name) || !p.space() || !p.word(&tw) || !p.space())
        return kRegErrStoreDamaged;
      if (v.name.size() > kRegMaxValueName || v.name.find('\0') != std::string::npos)
        return kRegErrStoreDamaged;
      v.type = type_from_word(tw);
      if (v.type == REG_NONE) return kRegErrStoreDamaged;
      if (v.type == REG_DWORD) {
        std::string_view num;
        if (!p.word(&num) || num.size() != 10 || num[0] != '0' || num[1] != 'x')
          return kRegErrStoreDamaged;
        uint32_t x = 0;
        for (size_t k = 2; k < 10; ++k) {
          const int d = hex_digit(num[k]);
          if (d < 0) return kRegErrStoreDamaged;
          x = (x << 4) | static_cast<uint32_t>(d);
        }
        v.data.resize(4);
        for (int b = 0; b < 4; ++b) v.data[b] = static_cast<char>((x >> (8 * b)) & 0xFF);
      } else if (v.type == REG_BINARY) {
        std::string hex;
        if (!p.quoted(&hex) || hex.size() % 2) return kRegErrStoreDamaged;
        v.data.resize(hex.size() / 2);
        for (size_t k = 0; k < v.data.size(); ++k) {
          const int h = hex_digit(hex[2 * k]), l = hex_digit(hex[2 * k + 1]);
          if (h < 0 || l < 0) return kRegErrStoreDamaged;
          v.data[k] = static_cast<char>(h * 16 + l);
        }
      } else {
        if (!p.quoted(&v.data) || v.data.find('\0') != std::string::npos)
          return kRegErrStoreDamaged;
      }
      if (!p.at_end() || v.data.size() > kRegMaxValueData) return kRegErrStoreDamaged;
      const std::string lv = lower(v.name);
      if (current->values.count(lv)) return kRegErrStoreDamaged;
      current->values.emplace(lv, std::move(v));
      ++records;
    } else if (w == "end") {
      std::string_view num;
      if (!p.space() || !p.word(&num) || !p.at_end() || num.size() > 12) return kRegErrStoreDamaged;
      size_t n = 0;
      for (char c : num) {
        if (c < '0' || c > '9') return kRegErrStoreDamaged;
        n = n * 10 + static_cast<size_t>(c - '0');
      }
      if (n != records) return kRegErrStoreDamaged;
      ended = true;
    } else {
      return kRegErrStoreDamaged;
    }
  }
  return ended ? 0 : kRegErrStoreDamaged;
}

// ---- where the files are ------------------------------------------------------------

int resolve_view(int view, int* out) {
  if (view == kRegViewDefault) view = g_own_view.load();
  if (view != kRegView32 && view != kRegView64) return kRegErrOpenKey;
  *out = view;
  return 0;
}

int root_dir(unsigned root, std::string* dir, bool* per_user) {
  const char* moved = std::getenv("QV_REGISTRY_DIR");
  const bool is_moved = moved && *moved;
  if (root == HKEY_CURRENT_USER) {
    *per_user = true;
    if (is_moved) {
      *dir = std::string(moved) + "/user";
      return 0;
    }
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') {
      *dir = std::string(xdg) + "/qv";
      return 0;
    }
    const char* home = std::getenv("HOME");
    std::string h;
    if (home && home[0] == '/') {
      h = home;
    } else {
      struct passwd pw {};
      struct passwd* res = nullptr;
      std::vector<char> buf(16384);
      if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res || !pw.pw_dir ||
          pw.pw_dir[0] != '/')
        return kRegErrOpenKey;
      h = pw.pw_dir;
    }
    *dir = h + "/.config/qv";
    return 0;
  }
  if (root == HKEY_LOCAL_MACHINE) {
    *per_user = false;
    *dir = is_moved ? std::string(moved) + "/machine" : std::string("/etc/qv");
    return 0;
  }
  return kRegErrOpenKey;
}

struct Location {
  std::string dir;
  std::string file;
  bool per_user = true;
};

int locate(unsigned root, int view, Location* loc) {
  int v = 0;
  if (int rc = resolve_view(view, &v)) return rc;
  if (int rc = root_dir(root, &loc->dir, &loc->per_user)) return rc;
  loc->file = loc->dir + (v == kRegView32 ? "/registry32.qvreg" : "/registry64.qvreg");
  return 0;
}

// Reads the store file. A missing file (or folder) is an empty store.
// 0, kRegErrOpenKey (unreadable) or kRegErrStoreDamaged.
int load(const std::string& file, Store* st) {
  st->keys.clear();
  int raw;
  do {
    // Non-blocking: a FIFO in the store's place must not make the open wait.
    raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return errno == ENOENT ? 0 : kRegErrOpenKey;
  UniqueFd fd(raw);
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) return kRegErrOpenKey;
  const size_t limit = g_store_limit.load();
  if (static_cast<unsigned long long>(sb.st_size) > limit) return kRegErrStoreDamaged;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kRegErrOpenKey;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > limit) return kRegErrStoreDamaged;
  }
  fd.reset();
  return parse(text, st);
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void remove_stale_temps(const Location& loc) {
  const std::string base = loc.file.substr(loc.dir.size() + 1) + ".tmp.";
  DIR* d = ::opendir(loc.dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, base.c_str(), base.size()) == 0)
      ::unlink((loc.dir + "/" + e->d_name).c_str());
  }
  ::closedir(d);
}

// Runs one locked, atomic update of the store of root and view. change returns
// 0 to write the changed store, or a code to give up without writing.
int update(unsigned root, int view, const std::function<int(Store&)>& change) {
  Location loc;
  if (int rc = locate(root, view, &loc)) return rc;
  const mode_t dir_mode = loc.per_user ? 0700 : 0755;
  const mode_t file_mode = loc.per_user ? 0600 : 0644;
  if (!MakeDirectories(loc.dir.c_str(), dir_mode)) return kRegErrWriteValue;

  const std::string lock_path = loc.file + ".lock";
  int raw_lock;
  do {
    raw_lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, file_mode);
  } while (raw_lock < 0 && errno == EINTR);
  if (raw_lock < 0) return kRegErrWriteValue;
  // The lock is released when the descriptor is closed (at every return of
  // this function), also when the process dies.
  UniqueFd lock(raw_lock);
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return kRegErrWriteValue;
  }
  run_hook(kRegStageLocked);
  remove_stale_temps(loc);

  Store st;
  if (int rc = load(loc.file, &st)) return rc;
  if (int rc = change(st)) return rc;
  const std::string text = serialise(st);
  // A store larger than any reader accepts would be reported as damaged from
  // then on: refuse the update and keep the old file.
  if (text.size() > g_store_limit.load()) return kRegErrWriteValue;

  std::string tmp = loc.file + ".tmp.XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return kRegErrWriteValue;
  bool ok = ::fchmod(fd.get(), file_mode) == 0;
  const size_t half = text.size() / 2;
  ok = ok && write_all(fd.get(), text.data(), half);
  if (ok) run_hook(kRegStageTempHalfWritten);
  ok = ok && write_all(fd.get(), text.data() + half, text.size() - half);
  ok = ok && ::fsync(fd.get()) == 0;
  ok = (fd.reset() == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), loc.file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return kRegErrWriteValue;
  }
  run_hook(kRegStageRenamed);
  // Make the rename itself durable; a failure here loses nothing already read.
  UniqueFd dir(::open(loc.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return 0;
}

// Finds a value for reading. On success *out points into st.
int find_value(unsigned root, const char* sub_key, const char* value_name, int view, Store* st,
               const Value** out) {
  *out = nullptr;
  if (!sub_key) return kRegErrNullArg;
  Location loc;
  if (int rc = locate(root, view, &loc)) return rc;
  if (int rc = load(loc.file, st)) return rc;
  std::string norm;
  if (!normalise_key(sub_key, &norm)) return kRegErrNoKey;
  const std::string lk = lower(norm);
  if (!key_exists(*st, lk)) return kRegErrNoKey;
  auto k = st->keys.find(lk);
  if (k == st->keys.end()) return kRegErrNoValue;
  auto v = k->second.values.find(lower(value_name ? value_name : ""));
  if (v == k->second.values.end()) return kRegErrNoValue;
  *out = &v->second;
  return 0;
}

// The key record for writing (created with the path as written when missing).
Key& key_for_write(Store& st, const std::string& norm) {
  Key& k = st.keys[lower(norm)];
  if (k.path.empty()) k.path = norm;
  return k;
}

bool is_text(int type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

}  // namespace

const char* GetRegErrorString(int code) {
  switch (code) {
    case kRegSuccess:
      return "No error.";
    case kRegErrNullArg:
      return "A required argument (sub-key name or output) is missing.";
    case kRegErrBufferTooSmall:
      return "The buffer is too small for the value.";
    case kRegErrOpenKey:
      return "The registry key cannot be opened.";
    case kRegErrWriteValue:
      return "The registry value cannot be written.";
    case kRegErrReadValue:
      return "The registry value cannot be read.";
    case kRegErrNoValue:
      return "The registry value does not exist.";
    case kRegErrWrongType:
      return "The registry value has another type.";
    case kRegErrNoKey:
      return "The registry key does not exist.";
    case kRegErrStoreDamaged:
      return "The settings store file is damaged.";
    default:
      return "Unknown registry error.";
  }
}

int RegGetOwnView() { return g_own_view.load(); }

int RegSetOwnView(int view) {
  if (view != kRegView32 && view != kRegView64) return kRegErrOpenKey;
  g_own_view.store(view);
  return 0;
}

void RegSetUpdateHook(RegUpdateHook hook) { g_hook.store(hook); }

void RegSetStoreFileLimit(size_t bytes) { g_store_limit.store(bytes ? bytes : kRegMaxStoreFile); }

int RegGetStoreFile(unsigned root, int view, char* buffer, size_t buffer_size) {
  if (!buffer || buffer_size == 0) return kRegErrNullArg;
  buffer[0] = '\0';
  Location loc;
  if (int rc = locate(root, view, &loc)) return rc;
  const size_t n = loc.file.size() < buffer_size - 1 ? loc.file.size() : buffer_size - 1;
  std::memcpy(buffer, loc.file.data(), n);
  buffer[n] = '\0';
  return n == loc.file.size() ? 0 : kRegErrBufferTooSmall;
}

int RegQueryValueInfo(unsigned root, const char* sub_key, const char* value_name, int* type,
                      size_t* size, int view) {
  if (type) *type = REG_NONE;
  if (size) *size = 0;
  Store st;
  const Value* v = nullptr;
  if (int rc = find_value(root, sub_key, value_name, view, &st, &v)) return rc;
  if (type) *type = v->type;
  if (size) *size = v->data.size() + (is_text(v->type) ? 1 : 0);
  return 0;
}

int RegKeyExists(unsigned root, const char* sub_key, int view) {
  if (!sub_key) return kRegErrNullArg;
  Location loc;
  if (int rc = locate(root, view, &loc)) return rc;
  Store st;
  if (int rc = load(loc.file, &st)) return rc;
  std::string norm;
  if (!normalise_key(sub_key, &norm)) return 0;
  return key_exists(st, lower(norm)) ? 1 : 0;
}

int RegReadValue(unsigned root, const char* sub_key, const char* value_name, int* type,
                 void* buffer, size_t buffer_size, size_t* real_size, int view) {
  if (type) *type = REG_NONE;
  if (real_size) *real_size = 0;
  Store st;
  const Value* v = nullptr;
  if (int rc = find_value(root, sub_key, value_name, view, &st, &v)) return rc;
  const size_t need = v->data.size() + (is_text(v->type) ? 1 : 0);
  if (type) *type = v->type;
  if (real_size) *real_size = need;
  if (!buffer) return 0;
  if (buffer_size < need) return kRegErrBufferTooSmall;
  std::memcpy(buffer, v->data.data(), v->data.size());
  if (is_text(v->type)) static_cast<char*>(buffer)[v->data.size()] = '\0';
  return 0;
}

int RegReadString(unsigned root, const char* sub_key, const char* value_name, char* buffer,
                  size_t buffer_size, size_t* real_size, int view) {
  if (real_size) *real_size = 0;
  if (!buffer && !real_size) return kRegErrNullArg;
  Store st;
  const Value* v = nullptr;
  if (int rc = find_value(root, sub_key, value_name, view, &st, &v)) return rc;
  if (!is_text(v->type)) return kRegErrWrongType;
  const size_t need = v->data.size() + 1;
  if (real_size) *real_size = need;
  if (!buffer) return 0;
  if (buffer_size == 0) return kRegErrBufferTooSmall;
  const size_t n = need <= buffer_size ? v->data.size() : buffer_size - 1;
  std::memcpy(buffer, v->data.data(), n);
  buffer[n] = '\0';
  return need <= buffer_size ? 0 : kRegErrBufferTooSmall;
}

int RegReadULong(unsigned root, const char* sub_key, const char* value_name, uint32_t* data,
                 int view) {
  if (!data) return kRegErrNullArg;
  Store st;
  const Value* v = nullptr;
  if (int rc = find_value(root, sub_key, value_name, view, &st, &v)) return rc;
  if (v->type != REG_DWORD) return kRegErrWrongType;
  if (v->data.size() != 4) return kRegErrReadValue;
  uint32_t x = 0;
  for (int b = 3; b >= 0; --b) x = (x << 8) | static_cast<unsigned char>(v->data[b]);
  *data = x;
  return 0;
}

int RegReadBinary(unsigned root, const char* sub_key, const char* value_name, void* buffer,
                  size_t buffer_size, size_t* real_size, int view) {
  if (real_size) *real_size = 0;
  if (!buffer && !real_size) return kRegErrNullArg;
  Store st;
  const Value* v = nullptr;
  if (int rc = find_value(root, sub_key, value_name, view, &st, &v)) return rc;
  if (v->type != REG_BINARY) return kRegErrWrongType;
  if (real_size) *real_size = v->data.size();
  if (!buffer) return 0;
  if (buffer_size < v->data.size()) return kRegErrBufferTooSmall;
  if (!v->data.empty()) std::memcpy(buffer, v->data.data(), v->data.size());
  return 0;
}

int RegWriteValue(unsigned root, const char* sub_key, const char* value_name, int type,
                  const void* data, size_t size, int view) {
  if (!sub_key || (!data && size > 0)) return kRegErrNullArg;
  if (!type_word(type)) return kRegErrWriteValue;
  const std::string name = value_name ? value_name : "";
  if (name.size() > kRegMaxValueName) return kRegErrWriteValue;
  std::string norm;
  if (!normalise_key(sub_key, &norm)) return kRegErrWriteValue;
  std::string bytes;
  if (size > 0) bytes.assign(static_cast<const char*>(data), size);
  if (is_text(type)) {
    const size_t z = bytes.find('\0');
    if (z != std::string::npos) bytes.resize(z);
  } else if (type == REG_DWORD && size != 4) {
    return kRegErrWriteValue;
  }
  if (bytes.size() > kRegMaxValueData) return kRegErrWriteValue;
  return update(root, view, [&](Store& st) {
    Key& k = key_for_write(st, norm);
    const std::string lv = lower(name);
    auto it = k.values.find(lv);
    if (it == k.values.end()) it = k.values.emplace(lv, Value{name, REG_NONE, {}}).first;
    it->second.type = type;
    it->second.data = bytes;
    return 0;
  });
}

int RegWriteString(unsigned root, const char* sub_key, const char* value_name, const char* text,
                   int view) {
  if (!text) return kRegErrNullArg;
  return RegWriteValue(root, sub_key, value_name, REG_SZ, text, std::strlen(text), view);
}

int RegWriteULong(unsigned root, const char* sub_key, const char* value_name, uint32_t data,
                  int view) {
  unsigned char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>((data >> (8 * i)) & 0xFF);
  return RegWriteValue(root, sub_key, value_name, REG_DWORD, b, 4, view);
}

int RegWriteBinary(unsigned root, const char* sub_key, const char* value_name, const void* data,
                   size_t size, int view) {
  return RegWriteValue(root, sub_key, value_name, REG_BINARY, data, size, view);
}

int RegCreateKey(unsigned root, const char* sub_key, int view) {
  if (!sub_key) return kRegErrNullArg;
  std::string norm;
  if (!normalise_key(sub_key, &norm)) return kRegErrWriteValue;
  if (norm.empty()) return 0;  // the root always exists
  return update(root, view, [&](Store& st) {
    key_for_write(st, norm);
    return 0;
  });
}

int RegRemoveValue(unsigned root, const char* sub_key, const char* value_name, int view) {
  if (!sub_key) return kRegErrNullArg;
  std::string norm;
  if (!normalise_key(sub_key, &norm)) return kRegErrNoKey;
  const std::string lk = lower(norm);
  const std::string lv = lower(value_name ? value_name : "");
  return update(root, view, [&](Store& st) {
    if (!key_exists(st, lk)) return kRegErrNoKey;
    auto k = st.keys.find(lk);
    if (k == st.keys.end() || !k->second.values.erase(lv)) return kRegErrNoValue;
    return 0;
  });
}

int RegRemoveKey(unsigned root, const char* sub_key, int view) {
  if (!sub_key) return kRegErrNullArg;
  std::string norm;
  if (!normalise_key(sub_key, &norm)) return kRegErrNoKey;
  if (norm.empty()) return kRegErrWriteValue;
  const std::string lk = lower(norm);
  return update(root, view, [&](Store& st) {
    if (!key_exists(st, lk)) return kRegErrNoKey;
    st.keys.erase(lk);
    const std::string prefix = lk + '\\';
    auto it = st.keys.lower_bound(prefix);
    while (it != st.keys.end() && it->first.compare(0, prefix.size(), prefix) == 0)
      it = st.keys.erase(it);
    return 0;
  });
}

}  // namespace qv
