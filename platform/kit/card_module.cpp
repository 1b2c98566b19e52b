#include "platform/kit/card_module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/kit/card_model.h"

namespace qv::kit {

namespace {

struct LoadResult {
  bool ok = false;
  std::string error;
};

std::mutex g_module_mutex;

std::map<std::string, LoadResult>& Loaded() {
  static std::map<std::string, LoadResult> loaded;
  return loaded;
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

// Offered by the module for each of its models.
bool AddModel(void* /*context*/, const char* name, CardModelFactory factory) {
  if (!name || !*name || !factory || CardModelRegistered(name)) return false;
  RegisterCardModel(name, factory);
  return true;
}

LoadResult Load(const std::string& path) {
  LoadResult r;
  const std::string what = "the card models \"" + path + "\"";
  // RTLD_NOW: a module with unresolved names fails here, not in the middle of a bus access.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = ::dlerror();
    r.error = what + " cannot be loaded (" + (e ? e : "unknown reason") + ")";
    return r;
  }
  auto entry = reinterpret_cast<CardModelEntry>(::dlsym(handle, kCardModelEntryName));
  if (!entry) {
    r.error = what + " have no entry \"" + kCardModelEntryName + "\"";
    ::dlclose(handle);
    return r;
  }
  CardModelRegistrar registrar{kCardModelInterface, kCardModelJsonVersion, nullptr, &AddModel};
  int offered = -1;
  try {
    offered = entry(&registrar);
  } catch (...) {
    offered = -1;
  }
  if (offered < 0) {
    r.error = what + " were built for another version of the kit";
    // Kept loaded: a module that ran its entry may have left factories behind.
    return r;
  }
  r.ok = true;  // the module stays loaded: the registry holds its factories
  return r;
}

}  // namespace

std::string DefaultCardModelModulePath() {
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(&DefaultCardModelModulePath), &info,
                reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 &&
      map && map->l_name && map->l_name[0] != '\0') {
    // The kit lives in a shared library: the module sits beside it.
    char* real = ::realpath(map->l_name, nullptr);
    std::string lib = real ? real : map->l_name;
    std::free(real);
    return FolderOf(lib) + "/" + kCardModelModuleName;
  }
  const std::string program = ProgramPath();
  if (program.empty()) return kCardModelModuleName;
  return FolderOf(FolderOf(program)) + "/lib/" + kCardModelModuleName;
}

std::string CardModelModulePath() {
  const char* env = std::getenv("QV_FAKE_MODELS");
  if (env && *env) return env;
  return DefaultCardModelModulePath();
}

bool LoadCardModelModule(std::string* error) {
  const std::string path = CardModelModulePath();
  std::lock_guard<std::mutex> lock(g_module_mutex);
  auto it = Loaded().find(path);
  if (it == Loaded().end()) it = Loaded().emplace(path, Load(path)).first;
  if (!it->second.ok && error) *error = it->second.error;
  return it->second.ok;
}

}  // namespace qv::kit
