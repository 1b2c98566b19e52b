// For the tests of the settings files and the message function: switches
// LC_NUMERIC to a locale with a decimal comma. When none is installed, one is
// built once into the build tree with localedef (and found through LOCPATH).
#pragma once

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qv::test {

// True when LC_NUMERIC now uses a decimal comma.
inline bool use_decimal_comma_locale() {
  auto comma = [] { return std::localeconv()->decimal_point[0] == ','; };
  for (const char* n : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8"})
    if (std::setlocale(LC_NUMERIC, n) && comma()) return true;
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(QV_BINARY_DIR) / "test-locale";
  std::error_code ec;
  if (!fs::exists(dir / "de_DE.UTF-8", ec)) {
    // Built beside, then renamed into place, so parallel tests never see half a locale.
    const fs::path tmp = fs::path(QV_BINARY_DIR) / ("test-locale." + std::to_string(getpid()));
    fs::create_directories(tmp, ec);
    std::string cmd = "localedef -i de_DE -f UTF-8 '" + (tmp / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0 || fs::exists(tmp / "de_DE.UTF-8" / "LC_NUMERIC", ec)) fs::rename(tmp, dir, ec);
    fs::remove_all(tmp, ec);
  }
  setenv("LOCPATH", dir.c_str(), 1);
  return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && comma();
}

}  // namespace qv::test
