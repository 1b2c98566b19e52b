/*
 * Locates the shared library of fake models, opens it and runs its registering entries.
 * LoadFakeModels gets the path, looks it up in a process-wide map and opens the module on first
 * use. It then runs the named entry through the caller's callback unless that path already holds a
 * result for it. One mutex covers the whole sequence.
 */
#include "platform/rt/rt_module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace qv {

namespace {

struct Opened {
  void* handle = nullptr;
  std::string error;                           // why the file did not load
  std::map<std::string, std::string> entries;  // entry run -> why it failed ("": it registered)
};

std::mutex g_mutex;

// Callers hold g_mutex while they use the map or a reference into it.
std::map<std::string, Opened>& OpenedModules() {
  static std::map<std::string, Opened> opened;
  return opened;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ProgramPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string DefaultFakeModelModulePath() {
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(&DefaultFakeModelModulePath), &info,
                reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 &&
      map && map->l_name && map->l_name[0] != '\0') {
    // This code lives in a shared library: the module sits beside it.
    char* real = ::realpath(map->l_name, nullptr);
    // Symbolic links are resolved first, so the folder is that of the real library file; the
    // unresolved name serves when realpath fails.
    std::string lib = real ? real : map->l_name;
    std::free(real);
    return FolderOf(lib) + "/" + kFakeModelModuleName;
  }
  // The main program's link_map has an empty name, so code linked into the program itself arrives
  // here.
  const std::string program = ProgramPath();
  if (program.empty()) return kFakeModelModuleName;
  // /a/build/bin/tool is cut to /a/build/bin, then to /a/build, which gives /a/build/lib/ and the
  // module name.
  return FolderOf(FolderOf(program)) + "/lib/" + kFakeModelModuleName;
}

std::string FakeModelModulePath() {
  const char* env = std::getenv("QV_FAKE_MODELS");
  if (env && *env) return env;
  return DefaultFakeModelModulePath();
}

bool LoadFakeModels(const char* entry, const char* what, const char* layer,
                    int (*call)(void* entry), std::string* error) {
  const std::string path = FakeModelModulePath();
  // Held while the entry runs as well, so an entry must not call LoadFakeModels: the mutex is not
  // recursive.
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = OpenedModules().find(path);
  if (it == OpenedModules().end()) {
    Opened o;
    // RTLD_NOW: a module with unresolved names fails here, not in the middle of a device access.
    o.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!o.handle) {
      const char* e = ::dlerror();
      o.error = std::string("cannot be loaded (") + (e ? e : "unknown reason") + ")";
    }
    it = OpenedModules().emplace(path, o).first;
  }
  Opened& module = it->second;
  auto done = module.entries.find(entry);
  // Failures are kept like successes: a later call for the same path and entry repeats the
  // recorded text without a retry.
  if (done == module.entries.end()) {
    std::string why = module.error;
    if (module.handle) {
      void* symbol = ::dlsym(module.handle, entry);
      int offered = -1;
      if (!symbol) {
        why = std::string("have no entry \"") + entry + "\"";
      } else {
        try {
          offered = call(symbol);
        } catch (...) {
          offered = -1;
        }
        // Zero is a success too; only a negative result is recorded as a failure.
        if (offered < 0) why = std::string("were built for another version of ") + layer;
      }
    }
    done = module.entries.emplace(entry, why).first;
  }
  if (done->second.empty()) return true;
  if (error) *error = std::string(what) + " \"" + path + "\" " + done->second;
  return false;
}

}  // namespace qv
