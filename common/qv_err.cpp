// The message function and the log.
#include "common/qv_err.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>

#include "common/qv_file.h"
#include "platform/rt/rt_file.h"
#include "platform/rt/rt_time.h"
#ifdef QV_HAVE_RT_UI
#include "platform/rt/ui/rt_ui.h"
#include "platform/rt/ui/ui_view.h"
#endif

namespace qv {

int GenWrFileErr = 0;
char GenWrFileErrStr[kGenWrFileErrStrSize] = {};

namespace {

// ---- bounded text building ----

struct Out {
  char* buf;
  size_t size;
  size_t len = 0;
  void add(const char* s, size_t n) {
    if (size == 0) return;
    size_t room = size - 1 - len;
    if (n > room) n = room;
    std::memcpy(buf + len, s, n);
    len += n;
    buf[len] = '\0';
  }
  void add(const char* s) { add(s, std::strlen(s)); }
};

void copy_bounded(char* dst, size_t size, const char* src) {
  if (!dst || size == 0) return;
  Out o{dst, size};
  dst[0] = '\0';
  if (src) o.add(src);
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Formats numbers in the "C" locale whatever the program's locale is.
class CLocaleScope {
 public:
  CLocaleScope() {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (c_locale) old_ = uselocale(c_locale);
  }
  ~CLocaleScope() {
    if (old_) uselocale(old_);
  }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t old_ = static_cast<locale_t>(0);
};

// Widths and precisions beyond this give no longer messages anyway.
constexpr int kMaxFieldWidth = kErrMsgSize;

int read_number(const char*& p) {
  int v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v < 100000) v = v * 10 + (*p - '0');
    ++p;
  }
  return v;
}

// ---- popups ----

// Without a user interface the message goes to the standard error and the
// popup counts as answered: "Abort" for a fatal message, "Continue" or "OK"
// otherwise.
int console_popup(const char* title, const char* text, int buttons) {
  std::fprintf(stderr, "[%s] %s\n", title ? title : "", text ? text : "");
  return buttons == 2 ? 2 : 1;
}

#ifdef QV_HAVE_RT_UI
// The run-time's popups, with the normal mouse cursor while they are up. A
// popup that a headless run cannot answer (the view has said so on stderr;
// under a script, the script's failure ends the program) counts as answered
// with its default button, as on the console: the message is no fatal one
// for that.
int default_popup(const char* title, const char* text, int buttons) {
  if (!GetUiView()) return console_popup(title, text, buttons);
  int old_cursor = VAL_DEFAULT_CURSOR;
  bool restore = GetMouseCursor(&old_cursor) >= 0;
  SetMouseCursor(-1);  // the run-time's cursor value for message popups
  int result;
  if (buttons == 0) {
    const int st = MessagePopup(title, text);
    result = st >= 0 || st == UIE_UNEXPECTED_POPUP ? 1 : 0;
  } else if (buttons == 1) {
    result = GenericMessagePopup(title, text, "Abort", nullptr, nullptr, nullptr, 0, VAL_GENERIC_POPUP_BTN1,
                                 VAL_GENERIC_POPUP_BTN1, VAL_GENERIC_POPUP_BTN1);
  } else {
    result = GenericMessagePopup(title, text, "Cancel", "Continue", nullptr, nullptr, 0, VAL_GENERIC_POPUP_BTN2,
                                 VAL_GENERIC_POPUP_BTN2, VAL_GENERIC_POPUP_BTN2);
  }
  if (result == 0 && buttons != 0 && GetUILastError() == UIE_UNEXPECTED_POPUP) result = buttons == 2 ? 2 : 1;
  if (restore) SetMouseCursor(old_cursor);
  // A program that is ending shows no popup: the message is logged only, and
  // the missing answer does not make it fatal.
  if (result == 0 && TerminationRequested()) result = buttons == 2 ? 2 : 1;
  return result;
}
#else
int default_popup(const char* title, const char* text, int buttons) { return console_popup(title, text, buttons); }
#endif

ErrorPopupFn g_popup = default_popup;

int show_popup(const char* title, const char* text, int buttons) {
  return g_popup(title, text, buttons);
}

// ---- message file ----

// Reads one line of the message file into line (kErrMsgSize bytes): cut at
// 511 characters, the rest of a longer line skipped, a CR before the LF
// dropped. False at the end of the file.
bool read_message_line(FILE* f, char* line) {
  int c = std::fgetc(f);
  if (c == EOF) return false;
  size_t n = 0;
  while (c != EOF && c != '\n') {
    if (n < size_t(kErrMsgSize - 1)) line[n++] = char(c);
    c = std::fgetc(f);
  }
  if (n > 0 && line[n - 1] == '\r') --n;
  line[n] = '\0';
  return true;
}

[[noreturn]] void fatal_exit(const char* message) {
  std::printf("  Fatal error - %s\n", message ? message : "");
  std::fflush(stdout);
  std::exit(2);
}

// Shuts the program down and ends it. A fatal message met while the
// program's shutdown runs ends the process at once (no second shutdown).
[[noreturn]] void fatal_end(const char* message) {
  shutdown();
  fatal_exit(message);
}

bool is_fatal(char severity) { return severity == 'F' || severity == kErrNotFound; }

}  // namespace

// ---- formatting ----

size_t format_message(char* buf, size_t buf_size, const char* format, std::span<const ErrArg> args) {
  if (!buf || buf_size == 0) return 0;
  Out out{buf, buf_size};
  buf[0] = '\0';
  if (!format) return 0;
  CLocaleScope c_locale;
  size_t next = 0;
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      const char* q = std::strchr(p, '%');
      size_t n = q ? size_t(q - p) : std::strlen(p);
      out.add(p, n);
      p += n;
      continue;
    }
    const char* spec_begin = p++;
    if (*p == '%') {
      out.add("%", 1);
      ++p;
      continue;
    }
    std::string flags;
    while (*p && std::strchr("-+ #0", *p)) flags.push_back(*p++);
    bool star = false;
    int width = -1, precision = -1;
    if (*p == '*') {
      star = true;
      ++p;
    } else if (*p >= '0' && *p <= '9') {
      width = read_number(p);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        star = true;
        ++p;
      } else {
        precision = read_number(p);
      }
    }
    // Length modifiers are read and ignored: the argument's own type counts.
    while (*p && std::strchr("hlLqjztI", *p)) {
      if (*p == 'I' && (std::strncmp(p, "I64", 3) == 0 || std::strncmp(p, "I32", 3) == 0)) p += 2;
      ++p;
    }
    char conv = *p;
    if (conv) ++p;
    auto literal = [&] { out.add(spec_begin, size_t(p - spec_begin)); };
    if (!conv || star || !std::strchr("diuoxXcfFeEgGaAsp", conv) || next >= args.size()) {
      literal();
      continue;
    }
    const ErrArg& a = args[next];
    if (width > kMaxFieldWidth) width = kMaxFieldWidth;
    if (precision > kMaxFieldWidth) precision = kMaxFieldWidth;
    std::string spec = "%" + flags;
    if (width >= 0) spec += std::to_string(width);
    if (precision >= 0) spec += "." + std::to_string(precision);

    char tmp[2 * kMaxFieldWidth + 64];
    int n = -1;
    bool integer = a.kind == ErrArg::Signed || a.kind == ErrArg::Unsigned;
    switch (conv) {
      case 'd': case 'i':
        if (a.kind == ErrArg::Signed) n = std::snprintf(tmp, sizeof tmp, (spec + "lld").c_str(), a.i);
        else if (a.kind == ErrArg::Unsigned) n = std::snprintf(tmp, sizeof tmp, (spec + "llu").c_str(), a.u);
        break;
      case 'u': case 'o': case 'x': case 'X':
        if (integer) {
          unsigned long long v = a.kind == ErrArg::Unsigned ? a.u : static_cast<unsigned long long>(a.i);
          if (a.size > 0 && a.size < 8) v &= (1ULL << (8 * a.size)) - 1;  // the caller's width
          n = std::snprintf(tmp, sizeof tmp, (spec + "ll" + conv).c_str(), v);
        }
        break;
      case 'c':
        if (integer) {
          int c = int(static_cast<unsigned char>(a.kind == ErrArg::Signed ? a.i : (long long)a.u));
          n = std::snprintf(tmp, sizeof tmp, (spec + "c").c_str(), c);
        }
        break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': {
        double d;
        if (a.kind == ErrArg::Real) d = a.d;
        else if (a.kind == ErrArg::Signed) d = double(a.i);
        else if (a.kind == ErrArg::Unsigned) d = double(a.u);
        else break;
        n = std::snprintf(tmp, sizeof tmp, (spec + conv).c_str(), d);
        break;
      }
      case 's':
        if (a.kind == ErrArg::Text)
          n = std::snprintf(tmp, sizeof tmp, (spec + "s").c_str(), a.s ? a.s : "(null)");
        break;
      case 'p':
        if (a.kind == ErrArg::Pointer || a.kind == ErrArg::Text)
          n = std::snprintf(tmp, sizeof tmp, (spec + "p").c_str(), a.kind == ErrArg::Text ? (const void*)a.s : a.p);
        break;
    }
    if (n < 0) {
      literal();  // an argument of another kind: the conversion stays as written
      continue;
    }
    out.add(tmp, size_t(n) < sizeof tmp ? size_t(n) : sizeof tmp - 1);
    ++next;
  }
  return out.len;
}

// ---- message file lookup ----

int is_error_id(const char* id, const char* line, int* position) {
  if (!id || !line) return 0;
  for (int i = 0;; ++i) {
    char l = line[i];
    if (l == '\0') return 0;  // the line ended while both agreed
    if (l != id[i]) {
      if (l != ' ') return 0;
      if (position) *position = i;
      return 1;
    }
  }
}

char read_format(const char* id, char* prefix_buf, char* format_buf, const char* line, int position) {
  if (prefix_buf) prefix_buf[0] = '\0';
  if (format_buf) format_buf[0] = '\0';
  if (!line || position < 0) return '?';
  const char* p = line + position;
  while (*p == ' ' || *p == '\t') ++p;
  char severity = *p;
  if (severity == 'E' || severity == 'W' || severity == 'F') {
    if (prefix_buf) {
      Out o{prefix_buf, size_t(kErrMsgSize)};
      char head[2] = {severity, ' '};
      o.add(head, 2);
      o.add(id ? id : "");
      o.add(" ", 1);
    }
  } else {
    severity = '?';  // no severity letter: the text without prefix, not fatal
  }
  const char* q = std::strchr(p, '"');
  if (q && format_buf) {
    ++q;
    const char* e = std::strchr(q, '"');
    size_t n = e ? size_t(e - q) : std::strlen(q);
    Out o{format_buf, size_t(kErrMsgSize)};
    o.add(q, n);
  }
  return severity;
}

char search_error_id(const char* id, char* format_buf, char* msg_buf) {
  if (format_buf) format_buf[0] = '\0';
  if (msg_buf) msg_buf[0] = '\0';
  const char* wanted = id ? id : "";
  FILE* f = error_dat[0] ? fopen_regular(error_dat, "r") : nullptr;
  if (!f) {
    copy_bounded(msg_buf, kErrMsgSize,
                 std::strcmp(wanted, "MAIN_F_NOCONFIG") == 0 ? "F Cannot open configuration file"
                                                              : "F Cannot open error input file");
    return kErrNotFound;
  }
  char line[kErrMsgSize];
  char severity = kErrNotFound;
  while (read_message_line(f, line)) {
    if (!is_ascii_letter(line[0])) continue;
    int pos = 0;
    if (is_error_id(wanted, line, &pos)) {
      severity = read_format(wanted, msg_buf, format_buf, line, pos);
      break;
    }
  }
  std::fclose(f);
  if (severity == kErrNotFound && msg_buf) {
    Out o{msg_buf, size_t(kErrMsgSize)};
    o.add("E ");
    o.add(wanted);
    o.add(" Unknown error id !");
  }
  return severity;
}

// ---- output ----

ErrorPopupFn set_error_popup(ErrorPopupFn fn) {
  ErrorPopupFn old = g_popup == default_popup ? nullptr : g_popup;
  g_popup = fn ? fn : default_popup;
  return old;
}

int output_error(const char* text, char severity) {
  std::string shown = "     ";
  shown += text ? text : "";
  const char* title = severity == 'E' ? "Error" : severity == 'F' ? "Fatal Error" : "Warning";
  return show_popup(title, shown.c_str(), severity == 'F' ? 1 : 2);
}

int format_time_stamp(std::time_t t, char* buf, size_t buf_size) {
  static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (!buf || buf_size < 26) return -1;
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return -1;
  if (tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) return -1;
  int n = std::snprintf(buf, buf_size, "%s %s %2d %02d:%02d:%02d %d\n", kDays[tm.tm_wday], kMonths[tm.tm_mon],
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return (n > 0 && size_t(n) < buf_size) ? 0 : -1;
}

const char* time_stamp() {
  static char buf[64];
  if (format_time_stamp(WallTime(), buf, sizeof buf) != 0) copy_bounded(buf, sizeof buf, "??? ??? ?? ??:??:?? ????\n");
  return buf;
}

int output_error_to_file(const char* text, char severity) {
  FILE* f = error_out[0] ? fopen_log(error_out) : nullptr;
  if (f) {
    char line[kErrLogLineSize];
    Out o{line, sizeof line};
    std::string ts = time_stamp();
    if (!ts.empty() && ts.back() == '\n') ts.back() = ' ';
    o.add(ts.c_str());
    o.add(":: ");
    o.add(text ? text : "");
    // The line end always fits: the line is cut before it.
    if (o.len == sizeof line - 1) o.len--;
    line[o.len] = '\n';
    bool ok = std::fwrite(line, 1, o.len + 1, f) == o.len + 1;
    ok = (std::fclose(f) == 0) && ok;
    (void)ok;  // a log that opened but could not be written is not shown again
    return 1;
  }
  if (!errmsg_to_screen) {
    if (output_error(text, severity) == 0) return 0;
  }
  char warn[kErrMsgSize];
  Out o{warn, sizeof warn};
  o.add("Cannot open output file ");
  o.add(error_out);
  return output_error(warn, 'W') != 0 ? 1 : 0;
}

// ---- the message function ----

int error_args(const char* id, std::span<const ErrArg> args) {
  char format[kErrMsgSize];
  char message[kErrMsgSize];
  char severity = search_error_id(id, format, message);
  if (severity != kErrNotFound) {
    size_t n = std::strlen(message);
    format_message(message + n, sizeof message - n, format, args);
  }
  // A fatal message while the program shuts down: log it and end.
  if (is_fatal(severity) && shutdown_in_progress()) {
    if (errmsg_to_file) output_error_to_file(message, severity);
    fatal_exit(message);
  }
  int result = 0;
  if (errmsg_to_screen) {
    result = output_error(message, severity);
    if (result == 0) severity = 'F';
  }
  if (errmsg_to_file) {
    if (output_error_to_file(message, severity) == 0) severity = 'F';
  }
  if (is_fatal(severity)) fatal_end(message);
  return result;
}

int error_str(const char* text, char severity) {
  if (!text) return 0;
  char message[kErrMsgSize];
  copy_bounded(message, sizeof message, text);
  output_error(message, severity);
  int result = output_error_to_file(message, severity);
  if (is_fatal(severity)) fatal_end(message);
  return result;
}

// ---- write errors of the file object ----

void Set_GenWrFileErr(int code, const char* text) {
  if (GenWrFileErr != 0 || code == 0) return;
  GenWrFileErr = code;
  copy_bounded(GenWrFileErrStr, sizeof GenWrFileErrStr, text);
}

void Clear_GenWrFileErr() {
  GenWrFileErr = 0;
  GenWrFileErrStr[0] = '\0';
}

int Check_GenWrFileErr() {
  if (GenWrFileErr == 0) return 0;
  int code = GenWrFileErr;
  if (GenWrFileErrStr[0] == '\0') {
    Clear_GenWrFileErr();
    return 0;
  }
  std::string text = GenWrFileErrStr;
  Clear_GenWrFileErr();
  show_popup("General Writing File Error", text.c_str(), 0);
  return code;
}

int Check_WriteFileErr() {
  int code = GetFmtIOError();
  if (code != 0) show_popup("Writing File Error", GetFmtIOErrorString(code), 0);
  return code;
}

}  // namespace qv
