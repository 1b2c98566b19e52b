// Drive check on folders: a folder is ready when it exists and can be searched.

#include "common/drive_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace qv {

int IsDriveReady(const char* driveName, int* ready) {
  if (!driveName || !ready) return -1;
  if (!*driveName) return -2;
  std::string folder = driveName;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // A path inside the folder: take the folder part.
    size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : folder.substr(0, slash);
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *ready = 0;
      return 0;
    }
  }
  *ready = ::access(folder.c_str(), X_OK) == 0 ? 1 : 0;
  return 0;
}

}  // namespace qv
