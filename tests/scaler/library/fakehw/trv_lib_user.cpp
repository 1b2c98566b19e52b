// A program that uses the scaler library the way another program would:
//   trv_lib_user <library> <settings file> [close]
// loads the library, initialises it, prints "init <result> in_use <m0> <m1>"
// and ends, with TRV_close when "close" is given and without it otherwise.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "trv.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: trv_lib_user <library> <settings file> [close]\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  auto init = reinterpret_cast<decltype(&TRV_init)>(dlsym(lib, "TRV_init"));
  auto info = reinterpret_cast<decltype(&TRV_get_module_info)>(dlsym(lib, "TRV_get_module_info"));
  auto close = reinterpret_cast<decltype(&TRV_close)>(dlsym(lib, "TRV_close"));
  if (!init || !info || !close) return 4;
  int16_t r = init(argv[2]);
  _TRVModInfo m0{}, m1{};
  info(0, &m0);
  info(1, &m1);
  std::printf("init %d in_use %d %d\n", r, m0.in_use, m1.in_use);
  if (argc > 3 && std::strcmp(argv[3], "close") == 0) close();
  return 0;  // the library is unloaded at exit
}
