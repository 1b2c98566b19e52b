// Every test program runs with private XDG folders: Qt's own settings (the
// file dialogs' QtProject.conf) and caches never reach the user's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QStandardPaths>

#include <cstdlib>
#include <string>

namespace {

TEST(TestProcessFolders, QtWritesIntoPrivateFoldersOnly) {
  const char* home = std::getenv("HOME");
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    const char* dir = std::getenv(var);
    ASSERT_NE(dir, nullptr) << var;
    struct stat st {};
    ASSERT_EQ(::stat(dir, &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u) << var << " must be the owner's only";
    if (home && *home) {
      EXPECT_NE(std::string(dir).rfind(std::string(home) + "/", 0), 0u) << dir;
    }
  }
  EXPECT_EQ(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString(),
            std::getenv("XDG_CONFIG_HOME"));
  EXPECT_EQ(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation).toStdString(),
            std::getenv("XDG_CACHE_HOME"));
}

}  // namespace
