// The programs' command-line help and the note on ignored arguments.
#include "common/qv_usage.h"

#include <cstdio>
#include <cstring>

namespace qv {

bool print_usage_if_asked(int argc, char** argv, const char* text) {
  // Starts behind the program name. Only whole arguments match, wherever they stand, so the value
  // of another option counts too.
  for (int i = 1; i < argc && argv; ++i) {
    const char* a = argv[i];
    if (!a) continue;
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0 || std::strcmp(a, "-H") == 0) {
      std::fputs(text ? text : "", stdout);
      std::fflush(stdout);
      return true;
    }
  }
  return false;
}

void report_ignored_argument(const char* program, const char* arg, const char* why) {
  // Null strings get substitutes, since printing null with %s is undefined.
  const char* p = program ? program : "";
  std::fprintf(stderr, "%s: ignoring \"%s\": %s; %s --help lists the options\n", p, arg ? arg : "",
               why ? why : "not an option", p);
}

}  // namespace qv
