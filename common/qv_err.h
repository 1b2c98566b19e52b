// The message function and the log.
//
// error(id, args...) looks the id up in the message text file (error_dat),
// composes "letter id text", shows it in a popup when errmsg_to_screen is set
// and appends it with a time stamp to the log (error_out) when
// errmsg_to_file is set. A fatal message (severity F), an unknown id or a
// missing message file runs the program's shutdown hook, prints
// "  Fatal error - <message>" and ends the process with exit code 2.
//
// The message file is outside input: its format texts are applied only to
// the arguments the caller really passed, by their real types. A conversion
// without a matching argument (or of another kind, or %n) is printed as it
// stands; nothing is read that was not passed.
//
// Message file lines (at most 511 characters; longer lines are cut):
//   <id><blank><blanks/tabs><severity E|W|F> ... "<format>" <ignored>
// Lines that do not begin with a letter are skipped. A line matches a
// request when its id equals the requested id or is a leading part of it
// (the first differing character of the line is the blank after its id).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/qv_prog.h"

namespace qv {

// Working buffer sizes: format and message 512 bytes, log line 542 bytes.
constexpr int kErrMsgSize = 512;
constexpr int kErrLogLineSize = 542;
// Severity code for "no message text found" (unknown id, no message file).
constexpr char kErrNotFound = '0';

// ---- one argument of a message, kept with its real type ----
struct ErrArg {
  enum Kind { Signed, Unsigned, Real, Text, Pointer } kind;
  int size = 0;  // bytes of the caller's integer type
  long long i = 0;
  unsigned long long u = 0;
  double d = 0.0;
  const char* s = nullptr;
  const void* p = nullptr;
};

template <class T>
ErrArg make_err_arg(const T& v) {
  ErrArg a{ErrArg::Pointer};
  a.size = int(sizeof(T));
  if constexpr (std::is_same_v<T, bool>) {
    a.kind = ErrArg::Signed;
    a.i = v ? 1 : 0;
  } else if constexpr (std::is_enum_v<T>) {
    a.kind = ErrArg::Signed;
    a.i = static_cast<long long>(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = ErrArg::Signed;
    a.i = v;
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = ErrArg::Unsigned;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = ErrArg::Real;
    a.d = static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const T&, const char*>) {
    a.kind = ErrArg::Text;
    a.s = static_cast<const char*>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    a.kind = ErrArg::Text;
    a.s = v.c_str();
  } else if constexpr (std::is_pointer_v<T>) {
    a.kind = ErrArg::Pointer;
    a.p = static_cast<const void*>(v);
  } else {
    static_assert(std::is_pointer_v<T>, "error(): unsupported argument type");
  }
  return a;
}

// Formats `format` with the given arguments into buf (buf_size bytes, always
// terminated, cut to fit). Conversions take the arguments in order when the
// kinds agree (d i u o x X c: integers; e E f F g G a A: reals, integers are
// converted; s: texts, a null text prints "(null)"; p: pointers; %%).
// A conversion without an argument, of another kind, with '*' or %n is
// copied as it stands. Numbers are formatted without regard to the locale.
// Returns the length written.
size_t format_message(char* buf, size_t buf_size, const char* format, std::span<const ErrArg> args);

// The message function with the arguments already collected.
int error_args(const char* id, std::span<const ErrArg> args);

// The message function: id, then the arguments the message's format takes.
// Returns the popup's button (1 first, 2 second) or 0 without popup; does not
// return for a fatal message.
template <class... Args>
int error(const char* id, const Args&... args) {
  const ErrArg a[] = {make_err_arg(args)..., ErrArg{ErrArg::Pointer}};
  return error_args(id, std::span<const ErrArg>(a, sizeof...(Args)));
}

// Shows and logs an already composed text regardless of the two switches;
// for severity F or kErrNotFound it then shuts down and exits with code 2.
// 0 for a null text, else the result of output_error_to_file.
int error_str(const char* text, char severity);

// Looks the id up in the message file. The format (severity prefix
// "E <id> " excluded) goes to format_buf, the prefix or, when nothing was
// found, the complete replacement message to msg_buf (both kErrMsgSize
// bytes). Returns the severity letter found, '?' for a line whose severity is
// none of E, W, F (its text is then used without prefix), or kErrNotFound.
char search_error_id(const char* id, char* format_buf, char* msg_buf);

// 1 when the line carries the id; *position gets the index of the blank that
// ends the line's id.
int is_error_id(const char* id, const char* line, int* position);

// Reads the severity and the format of a matching line: the severity prefix
// ("E <id> ") goes to prefix_buf, the text between the first two double
// quotes after position to format_buf (both kErrMsgSize bytes). Returns the
// severity letter ('?' when the line has none of E, W, F).
char read_format(const char* id, char* prefix_buf, char* format_buf, const char* line, int position);

// Shows the message in a popup ("Error", "Warning", "Fatal Error"; buttons
// "Cancel"/"Continue", or "Abort" for F). Returns the button chosen.
int output_error(const char* text, char severity);

// Appends "<ctime text> :: <message>" to the log. 1 when logged or the
// failure was acknowledged, 0 otherwise.
int output_error_to_file(const char* text, char severity);

// The current local time as ctime text ("Wed Jun 30 21:49:08 1993\n"),
// from the run-time's wall clock (its fake time in tests). The text lives in
// a buffer that the next call overwrites.
const char* time_stamp();
// The same for a given moment into buf (at least 26 bytes); 0 or -1.
int format_time_stamp(std::time_t t, char* buf, size_t buf_size);

// ---- write errors of the file object ----
constexpr int kGenWrFileErrStrSize = 256;
// The first write error met since the last clear (0 = none) and its text.
extern int GenWrFileErr;
extern char GenWrFileErrStr[kGenWrFileErrStrSize];
// Records a write error unless one is pending (the first one is kept).
void Set_GenWrFileErr(int code, const char* text);
void Clear_GenWrFileErr();
// Shows a pending write error ("General Writing File Error") and clears it;
// returns its code, or 0.
int Check_GenWrFileErr();
// The run-time's last formatted-I/O error, shown in a popup ("Writing File
// Error") when there is one; returns its code (0 = none).
int Check_WriteFileErr();

// ---- popups ----
// The message function shows its popups through this function; the default
// uses the run-time's popups. buttons: 0 (a plain message with "OK"), 1
// ("Abort") or 2 ("Cancel", "Continue", the second active and chosen by Enter
// and Escape). Returns the button chosen (from 1), 0 when the popup could not
// be shown.
using ErrorPopupFn = int (*)(const char* title, const char* text, int buttons);
ErrorPopupFn set_error_popup(ErrorPopupFn fn);  // null: the default

}  // namespace qv
