// A driver library as its callers load it: dlopen'ed on its own, entries
// looked up by name, and the names it exports. Include as
// "support/shared_library.h".
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <string>

namespace qv_test {

// The names of the dynamic symbols `lib` defines (nm -D --defined-only).
inline std::set<std::string> DefinedDynamicSymbols(const std::string& lib) {
  std::set<std::string> names;
  const std::string cmd = "nm -D --defined-only '" + lib + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[512];
  while (std::fgets(line, sizeof(line), p)) {
    char addr[64], type[8], name[400];
    if (std::sscanf(line, "%63s %7s %399s", addr, type, name) == 3) names.insert(name);
  }
  pclose(p);
  return names;
}

// The library loaded with its own symbols (RTLD_LOCAL); unloaded at the end
// or on Unload(). `handle` is null when it could not be loaded.
struct LoadedLibrary {
  void* handle = nullptr;
  explicit LoadedLibrary(const std::string& path) { handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
  ~LoadedLibrary() { Unload(); }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  void Unload() {
    if (handle) dlclose(handle);
    handle = nullptr;
  }
  template <class F>
  F Get(const char* name) {
    return reinterpret_cast<F>(dlsym(handle, name));
  }
};

}  // namespace qv_test
