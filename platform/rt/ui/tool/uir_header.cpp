// uir_header <file.uir> <header.h>: writes the constants header of a panel
// resource file. The header is replaced only when its text changes (through
// a temporary file renamed over it), so an unchanged resource rebuilds
// nothing. Exits non-zero with the reason when the resource is malformed.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/rt/ui/ui_resource.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: uir_header <file.uir> <header.h>\n");
    return 2;
  }
  const std::string src = argv[1], dst = argv[2];
  qv::UirFile file;
  std::string error;
  if (qv::ReadUirFile(src, &file, &error) < 0) {
    std::fprintf(stderr, "uir_header: %s\n", error.c_str());
    return 1;
  }
  std::string name = src.substr(src.rfind('/') == std::string::npos ? 0 : src.rfind('/') + 1);
  const std::string text = qv::UirHeaderText(file, name);
  {
    std::ifstream old(dst, std::ios::binary);
    if (old) {
      std::ostringstream ss;
      ss << old.rdbuf();
      if (ss.str() == text) return 0;
    }
  }
  const std::string tmp = dst + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::fprintf(stderr, "uir_header: cannot write %s\n", tmp.c_str());
      std::remove(tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), dst.c_str()) != 0) {
    std::fprintf(stderr, "uir_header: cannot replace %s\n", dst.c_str());
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}
