// A program that uses the detector-control library the way another program
// would:
//   grt_lib_user <library> <settings file> <step>...
// runs the steps in order, printing one line for each:
//   init    GRT_init        "init <result> slots <slot of module 0> <slot of module 1>"
//   close   GRT_close       "close <result>"
//   usb     GRTUSB_init     "usb <result> serials <module 0> <module 1>"
//   wait    prints "waiting", then reads one line from standard input
//           (the test's go-ahead; end of input counts too)
// and ends without closing anything (the library is unloaded at exit).
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "grt.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: grt_lib_user <library> <settings file> <step>...\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  auto init = reinterpret_cast<decltype(&GRT_init)>(dlsym(lib, "GRT_init"));
  auto close = reinterpret_cast<decltype(&GRT_close)>(dlsym(lib, "GRT_close"));
  auto info = reinterpret_cast<decltype(&GRT_get_module_info)>(dlsym(lib, "GRT_get_module_info"));
  auto usb_init = reinterpret_cast<decltype(&GRTUSB_init)>(dlsym(lib, "GRTUSB_init"));
  auto usb_info =
      reinterpret_cast<decltype(&GRTUSB_get_module_info)>(dlsym(lib, "GRTUSB_get_module_info"));
  if (!init || !close || !info || !usb_init || !usb_info) return 4;
  for (int i = 3; i < argc; i++) {
    const char* s = argv[i];
    if (std::strcmp(s, "init") == 0) {
      const int r = init(argv[2]);
      _GRTModInfo a{}, b{};
      info(0, &a);
      info(1, &b);
      std::printf("init %d slots %d %d\n", r, a.slot_number, b.slot_number);
    } else if (std::strcmp(s, "close") == 0) {
      std::printf("close %d\n", close());
    } else if (std::strcmp(s, "usb") == 0) {
      const int r = usb_init(argv[2]);
      GRTUSBModInfo a{}, b{};
      usb_info(0, &a);
      usb_info(1, &b);
      std::printf("usb %d serials %s %s\n", r, a.serial_no[0] ? a.serial_no : "-",
                  b.serial_no[0] ? b.serial_no : "-");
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
    std::fflush(stdout);
  }
  return 0;  // the library is unloaded at exit
}
