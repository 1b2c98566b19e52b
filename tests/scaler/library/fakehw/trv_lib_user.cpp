// A program that uses the scaler library the way another program would:
//   trv_lib_user <library> <settings file> [close]
// loads the library, initialises it, prints "init <result> in_use <m0> <m1>"
// and ends, with TRV_close when "close" is given and without it otherwise.
//
//   trv_lib_user <library> <settings file> run <step>...
// runs the steps in order, printing one line for each:
//   init       TRV_init              "init <result> in_use <m0> <m1>"
//   close      TRV_close             "close <result>"
//   sim        TRV_set_mode(41, 0, modules 0 and 1)   "mode <result> in_use <m0> <m1>"
//   hw         TRV_set_mode(0, 0, modules 0 and 1)    the same
//   wait       prints "waiting", then reads one line from standard input
//              (the test's go-ahead; end of input counts too)
// and ends without TRV_close (the library is unloaded at exit).
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "trv.h"

namespace {

struct Entries {
  decltype(&TRV_init) init = nullptr;
  decltype(&TRV_get_module_info) info = nullptr;
  decltype(&TRV_close) close = nullptr;
  decltype(&TRV_set_mode) set_mode = nullptr;

  void InUse(int* m0, int* m1) const {
    _TRVModInfo a{}, b{};
    info(0, &a);
    info(1, &b);
    *m0 = a.in_use;
    *m1 = b.in_use;
  }
};

void Print(const char* what, int result, const Entries& e) {
  int m0 = 0, m1 = 0;
  e.InUse(&m0, &m1);
  std::printf("%s %d in_use %d %d\n", what, result, m0, m1);
  std::fflush(stdout);
}

int RunSteps(const Entries& e, const char* ini, int count, char** steps) {
  const int16_t both[8] = {1, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < count; i++) {
    const char* s = steps[i];
    if (std::strcmp(s, "init") == 0) {
      Print("init", e.init(ini), e);
    } else if (std::strcmp(s, "close") == 0) {
      std::printf("close %d\n", e.close());
      std::fflush(stdout);
    } else if (std::strcmp(s, "sim") == 0) {
      Print("mode", e.set_mode(41, 0, both), e);
    } else if (std::strcmp(s, "hw") == 0) {
      Print("mode", e.set_mode(0, 0, both), e);
    } else if (std::strcmp(s, "wait") == 0) {
      std::printf("waiting\n");
      std::fflush(stdout);
      char line[64];
      if (!std::fgets(line, sizeof(line), stdin)) {
        // end of input: go on
      }
    } else {
      std::fprintf(stderr, "unknown step %s\n", s);
      return 5;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: trv_lib_user <library> <settings file> [close | run <step>...]\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  Entries e;
  e.init = reinterpret_cast<decltype(e.init)>(dlsym(lib, "TRV_init"));
  e.info = reinterpret_cast<decltype(e.info)>(dlsym(lib, "TRV_get_module_info"));
  e.close = reinterpret_cast<decltype(e.close)>(dlsym(lib, "TRV_close"));
  e.set_mode = reinterpret_cast<decltype(e.set_mode)>(dlsym(lib, "TRV_set_mode"));
  if (!e.init || !e.info || !e.close || !e.set_mode) return 4;
  if (argc > 3 && std::strcmp(argv[3], "run") == 0) return RunSteps(e, argv[2], argc - 4, argv + 4);
  Print("init", e.init(argv[2]), e);
  if (argc > 3 && std::strcmp(argv[3], "close") == 0) e.close();
  return 0;  // the library is unloaded at exit
}
