// Strings, POSIX paths, the write probe and the drive check.

#include "common/util_fun.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/container_testutil.h"
#include "common/drive_info.h"

namespace qv {
namespace {

using testutil::read_text;
using testutil::TempDir;
using testutil::write_text;

// Both helpers return a pointer into the text they were given, so results are compared as
// addresses. That pins the position of a match, which comparing the text would not: the same word
// can occur twice.
TEST(Strings, SearchesAndSpaces) {
  const char* text = "Setup FILE";
  EXPECT_EQ(strIstr(text, "file"), text + 6);
  const char* both = "File FILE file";
  // Without regard to case "file" matches at offsets 0 and 5 as well, yet offset 10 is expected
  // because only that one agrees in case. A single left-to-right scan that ignores case would
  // return 0.
  EXPECT_EQ(strIstr(both, "file"), both + 10) << "an exact match comes first";
  EXPECT_EQ(strIstr(both, "fILe"), both) << "else the first match without case";
  EXPECT_EQ(strIstr("ab", "abc"), nullptr);
  EXPECT_EQ(strIstr("abc", "x"), nullptr);

  const char* s1 = "ab cd";
  EXPECT_EQ(find_space(s1), s1 + 2);
  const char* s2 = "ab\tc";
  EXPECT_EQ(find_space(s2), s2 + 2);
  const char* s3 = "ab\x1a";
  // The control character 0x1A ends the search just as a blank or tab does.
  EXPECT_EQ(find_space(s3), s3 + 2);
  const char* s4 = "abc";
  // With nothing to find, the result is the terminating null at offset 3, not a null pointer, so a
  // caller may dereference it.
  EXPECT_EQ(find_space(s4), s4 + 3);
}

TEST(Paths, FnsplitTable) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
    const char* ext;
    int bits;
  };
  // Kept in named strings because the table stores only the c_str() pointer, which must stay valid
  // through the loop. The extension is 41 characters with its dot.
  const std::string long_ext = "." + std::string(40, 'e');
  const std::string long_ext_path = "/d/n" + long_ext;
  // As the rows show, the bits add up: 0x08 for a folder, 0x04 for a name, 0x02 for an extension
  // and 0x01 for a wildcard. "run*.sdt" gives 4 + 2 + 1 = 0x07. A lone dot counts as an extension,
  // ".." counts as a name, and leading blanks are skipped.
  const Case cases[] = {
      {"/data/run1.sdt", "/data/", "run1", ".sdt", 0x0E},
      {"run*.sdt", "", "run*", ".sdt", 0x07},
      {"../x", "../", "x", "", 0x0C},
      {"..", "", "..", "", 0x04},
      {"/", "/", "", "", 0x08},
      {"", "", "", "", 0x00},
      {"a.b.c", "", "a.b", ".c", 0x06},
      {"/d.x/file", "/d.x/", "file", "", 0x0C},
      {"  /lead/x.t", "/lead/", "x", ".t", 0x0E},
      {"dir/", "dir/", "", "", 0x08},
      {"Sub/Run.SDT", "Sub/", "Run", ".SDT", 0x0E},
      {"file.", "", "file", ".", 0x06},
      {"a?c", "", "a?c", "", 0x05},
      // A field that does not fit is refused, never cut.
      {long_ext_path.c_str(), "", "", "", 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each buffer starts as "x", so a field that fnsplit leaves unwritten shows up. An absent part
    // has to come back as an empty string.
    char drive[QV_MAXDRIVE] = "x", dir[QV_MAXDIR] = "x", name[QV_MAXFILE] = "x", ext[QV_MAXEXT] = "x";
    EXPECT_EQ(fnsplit(c.path, drive, dir, name, ext), c.bits);
    EXPECT_STREQ(drive, "");
    EXPECT_STREQ(dir, c.dir);
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(ext, c.ext);
    // Each output may be null and the bits stay the same, even for the extension that is too long.
    // The length limit therefore holds without a buffer to fill.
    EXPECT_EQ(fnsplit(c.path, nullptr, nullptr, nullptr, nullptr), c.bits);
  }
}

// Runs a test body in a fresh current folder and restores the old one.
struct InTempCwd {
  TempDir dir;
  std::string old;
  InTempCwd() {
    old = std::filesystem::current_path().string();
    std::filesystem::current_path(dir.path());
  }
  // The destructor body runs before the members are destroyed, so the process has left the
  // temporary folder by the time dir goes away.
  ~InTempCwd() { std::filesystem::current_path(old); }
  // Asks the system instead of using dir.path(), since the reported current folder has its
  // symlinks resolved and could differ in spelling. Expected values must use the same spelling as
  // the code under test.
  std::string cwd() const { return std::filesystem::current_path().string(); }
};

TEST(Paths, FullpathTable) {
  InTempCwd here;
  const std::string cwd = here.cwd();
  struct Case {
    const char* path;
    const char* result;  // null: fails
  };
  const std::string rel = cwd + "/x/y";
  const std::string up = std::filesystem::path(cwd).parent_path().string() + "/z";
  // The result is worked out from the text alone, as these folders need not exist. Repeated and
  // trailing slashes go, so "//a///b/" becomes "/a/b". Climbing above the root is a failure here,
  // while "/a/.." may still end at "/".
  const Case cases[] = {
      {"/a/b/../c/./d.txt", "/a/c/d.txt"},
      {"/..", nullptr},
      {"/", "/"},
      {"//a///b/", "/a/b"},
      {"/a/..", "/"},
      {"/Case/Kept.SDT", "/Case/Kept.SDT"},
      {"x/y", rel.c_str()},
      {"./x/./y/", rel.c_str()},
      {"../z", up.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    char buf[QV_MAX_PATH];
    char* r = _fullpath(buf, c.path, sizeof buf);
    if (!c.result) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_EQ(r, buf);
    EXPECT_STREQ(buf, c.result);
  }
  // Six bytes hold five characters and the null: "/abcd" fits exactly, "/abcdef" needs eight.
  char small[6];
  EXPECT_EQ(_fullpath(small, "/abcdef", sizeof small), nullptr) << "a result that does not fit fails";
  EXPECT_NE(_fullpath(small, "/abcd", sizeof small), nullptr);
  // With a null buffer the function allocates the result and ignores the size of 0; the caller
  // then owns it and releases it with free.
  char* owned = _fullpath(nullptr, "/p/../q", 0);
  ASSERT_NE(owned, nullptr);
  EXPECT_STREQ(owned, "/q");
  std::free(owned);
}

TEST(Paths, GetDirTable) {
  InTempCwd here;
  const std::string cwd = here.cwd();
  // This file makes the "here.sdt" row differ from "x.sdt": a bare name that exists in the current
  // folder resolves there and not in /base/.
  write_text(cwd + "/here.sdt", "x");
  const std::string here_full = cwd + "/here.sdt";
  const std::string cwd_dir = cwd + "/";
  // 252 characters, which fit the folder buffer by themselves; adding "sub/x.sdt" makes 261, too
  // many for the joined path.
  const std::string long_dir = "/" + std::string(250, 'd') + "/";
  struct Case {
    const char* file_in;
    const char* dir_in;
    const char* file_out;
    const char* dir_out;
    const char* name_out;
  };
  const Case cases[] = {
      {"sub/x.sdt", "/base/", "/base/sub/x.sdt", "/base/sub/", "x.sdt"},
      {"sub/x.sdt", "/base", "/base/sub/x.sdt", "/base/sub/", "x.sdt"},
      {"/abs/dir/y.set", "/base/", "/abs/dir/y.set", "/abs/dir/", "y.set"},
      {"/abs/../p/q.sdt", "/base/", "/p/q.sdt", "/p/", "q.sdt"},
      {"sub/", "/base/", "/base/sub/", "/base/sub/", ""},
      {"Sub/X.SDT", "/Base/", "/Base/Sub/X.SDT", "/Base/Sub/", "X.SDT"},
      {"sub/*.sdt", "/base/", "/base/sub/*.sdt", "/base/", "*.sdt"},
      {"x.sdt", "/base/", "/base/x.sdt", "/base/", "x.sdt"},
      {"here.sdt", "/base/", here_full.c_str(), cwd_dir.c_str(), "here.sdt"},
      {"noext", "/base/", "noext", "/base/", "noext"},
      {"*.sdt", "/base/", "*.sdt", "/base/", "*.sdt"},
      {"sub/x.sdt", long_dir.c_str(), "sub/x.sdt", long_dir.c_str(), "x.sdt"},  // would not fit
      {"/../x.sdt", "/base/", "/../x.sdt", "/base/", "x.sdt"},                  // cannot be made absolute
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file_in) + " in " + c.dir_in);
    char file[QV_MAX_PATH], dir[QV_MAX_PATH], name[QV_MAX_PATH] = "#";
    // The arguments are changed in place and may grow, so they are copied into full-size buffers.
    std::strcpy(file, c.file_in);
    std::strcpy(dir, c.dir_in);
    get_dir(file, dir, name);
    EXPECT_STREQ(file, c.file_out);
    EXPECT_STREQ(dir, c.dir_out);
    EXPECT_STREQ(name, c.name_out);
  }
  char file[QV_MAX_PATH] = "x.sdt";
  // Without a folder there is nothing to join, so the name stays as it is.
  get_dir(file, nullptr, nullptr);
  EXPECT_STREQ(file, "x.sdt");
  char dir[QV_MAX_PATH] = "/base/";
  get_dir(file, dir, nullptr);
  EXPECT_STREQ(file, "/base/x.sdt") << "the result does not depend on whether the name is asked for";
}

// No function cuts a path: two long names in one folder stay two paths, a
// long folder never becomes its shorter namesake, and what does not fit is
// refused (left unchanged or empty).
TEST(Paths, LongNamesAreNeverCut) {
  TempDir dir;
  // Names longer than a name field, that differ only behind its length.
  const std::string stem(200, 'n');
  const std::string a = stem + "_first.sdt", b = stem + "_second.sdt";
  const std::string base = dir.path() + "/";
  // Checking b is enough, because it is one character longer than a. If it did not fit, a refusal
  // would be correct and the test would prove nothing.
  ASSERT_LT(base.size() + b.size(), size_t(QV_MAX_PATH));
  char fa[QV_MAX_PATH], fb[QV_MAX_PATH], da[QV_MAX_PATH], db[QV_MAX_PATH];
  std::strcpy(fa, a.c_str());
  std::strcpy(fb, b.c_str());
  std::strcpy(da, base.c_str());
  std::strcpy(db, base.c_str());
  get_dir(fa, da, nullptr);
  get_dir(fb, db, nullptr);
  EXPECT_EQ(std::string(fa), base + a);
  EXPECT_EQ(std::string(fb), base + b);
  // An extension longer than its field.
  const std::string ext_a = "x." + std::string(40, 'e') + "1", ext_b = "x." + std::string(40, 'e') + "2";
  // The two extensions differ only in their last character, so cutting even one character would
  // make the paths equal.
  std::strcpy(fa, ("sub/" + ext_a).c_str());
  std::strcpy(fb, ("sub/" + ext_b).c_str());
  std::strcpy(da, base.c_str());
  std::strcpy(db, base.c_str());
  get_dir(fa, da, nullptr);
  get_dir(fb, db, nullptr);
  EXPECT_EQ(std::string(fa), base + "sub/" + ext_a);
  EXPECT_EQ(std::string(fb), base + "sub/" + ext_b);

  // A folder longer than the folder field is not taken for a shorter one.
  std::string deep = dir.path();
  while (deep.size() < 200) deep += "/" + std::string(40, 'f');
  // The loop adds 41 characters at a time until at least 200 are reached; this last part fills up
  // to 255. From a start of 20 the loop stops at 225, and '/' plus 29 letters completes it.
  deep += "/" + std::string(254 - deep.size(), 'g');  // 255 characters, 256 with its '/'
  const std::string short_one = deep.substr(0, deep.rfind('/'));
  std::filesystem::create_directories(short_one);  // exists; the long one does not
  const std::string in_deep = deep + "/r";
  ASSERT_LT(in_deep.size(), size_t(QV_MAX_PATH));
  // The path has 257 characters and its real parent is missing. Cutting the folder back to
  // short_one, which exists, would wrongly give 1.
  EXPECT_EQ(IsPathValid(in_deep.c_str()), 0);
  char valid[QV_MAX_PATH];
  EXPECT_EQ(GetValidPath(in_deep.c_str(), "/def/", valid), 1);
  EXPECT_STREQ(valid, "/def/r");
  // A path too long for the buffers is refused whole.
  const std::string too_long = dir.path() + "/" + std::string(300, 'z') + ".sdt";
  EXPECT_EQ(IsPathValid(too_long.c_str()), 0);
  EXPECT_EQ(GetValidPath(too_long.c_str(), "/def/", valid), 1);
  EXPECT_STREQ(valid, "") << "the name alone does not fit either";
}

TEST(Paths, WriteProbeTouchesNothingOfTheUser) {
  TempDir dir;
  const std::string probe_name = dir.file("temp01.$$$");
  write_text(probe_name, "user data");
  const std::string target = dir.file("new.sdt");
  EXPECT_EQ(IsPathValid(target.c_str()), 1);
  EXPECT_EQ(read_text(probe_name), "user data") << "a file named like the probe survives";
  char valid[QV_MAX_PATH];
  EXPECT_EQ(GetValidPath(target.c_str(), "/default", valid), 0);
  EXPECT_STREQ(valid, target.c_str());
  EXPECT_EQ(read_text(probe_name), "user data");
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // The one entry is the user's temp01.$$$; new.sdt must not be left behind either.
  EXPECT_EQ(entries, 1) << "the probe removes what it created, and only that";

  // Existing files and bare names count as usable.
  EXPECT_EQ(IsPathValid(probe_name.c_str()), 1);
  // A bare name has no folder part to probe, so it passes although no such file was made here.
  EXPECT_EQ(IsPathValid("bare.sdt"), 1);
  EXPECT_EQ(IsPathValid(dir.file("missing/x.sdt").c_str()), 0);
}

TEST(Paths, GetValidPathFallsBackToTheDefault) {
  TempDir dir;
  char valid[QV_MAX_PATH];
  const std::string missing = dir.file("gone/run.sdt");
  EXPECT_EQ(GetValidPath(missing.c_str(), "/def/", valid), 1) << "a folder that is not there";
  EXPECT_STREQ(valid, "/def/run.sdt");
  EXPECT_EQ(GetValidPath(missing.c_str(), "/def", valid), 1);
  EXPECT_STREQ(valid, "/def/run.sdt");
  // A return of 0 does not mean the path is unchanged: callers have to use the output buffer, not
  // their input.
  EXPECT_EQ(GetValidPath("bare.sdt", "/def/", valid), 0) << "a bare name is usable but placed in the default";
  EXPECT_STREQ(valid, "/def/bare.sdt");
  // The output may be null when only the verdict is wanted.
  EXPECT_EQ(GetValidPath(missing.c_str(), "/def/", nullptr), 1);
}

TEST(Paths, FileWritability) {
  TempDir dir;
  const std::string existing = dir.file("keep.set");
  write_text(existing, "contents");
  int w = -1;
  // The return value says whether the query worked; the answer is in w. A missing folder therefore
  // gives 0 with w set to 0.
  EXPECT_EQ(MyGetFileWritability(existing.c_str(), &w), 0);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(read_text(existing), "contents") << "an existing file is not emptied";
  const std::string absent = dir.file("absent.set");
  EXPECT_EQ(MyGetFileWritability(absent.c_str(), &w), 0);
  EXPECT_EQ(w, 1);
  EXPECT_FALSE(std::filesystem::exists(absent)) << "what the probe created is removed";
  EXPECT_EQ(MyGetFileWritability(dir.file("no/such.set").c_str(), &w), 0);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(MyGetFileWritability(dir.path().c_str(), &w), 0);
  EXPECT_EQ(w, 0) << "a folder is not a writable file";
}

TEST(Paths, DriveReady) {
  TempDir dir;
  int ready = 7;
  EXPECT_EQ(IsDriveReady(dir.path().c_str(), &ready), 0);
  EXPECT_EQ(ready, 1);
  // x.sdt does not exist, but its folder does, and that is enough. In "none/deeper/" the parent is
  // missing too.
  EXPECT_EQ(IsDriveReady(dir.file("x.sdt").c_str(), &ready), 0) << "a path inside the folder";
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(IsDriveReady(dir.file("none/deeper/").c_str(), &ready), 0);
  EXPECT_EQ(ready, 0);
  ready = 7;
  EXPECT_EQ(IsDriveReady(nullptr, &ready), -1);
  EXPECT_EQ(IsDriveReady("", &ready), -2);
  EXPECT_EQ(ready, 7) << "left unchanged when the query fails";
}

// The data folder: XDG_DATA_HOME, else the home folder; without HOME the
// password database gives it, never a shared place such as /tmp.
TEST(Paths, DataFolderOfAProgram) {
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  // Copied at once, because getpwuid may return static storage that a later lookup overwrites.
  const std::string db_home = pw->pw_dir;
  struct Case {
    const char* home;
    const char* xdg;
    std::string want;
  };
  // Empty or relative values count as unset for both variables: "relative" in XDG_DATA_HOME falls
  // back to HOME, and "relative/home" in HOME falls back to the password database. A trailing
  // slash is not doubled.
  const Case cases[] = {
      {"/home/lab", "/data/xdg", "/data/xdg/qv/trv/"},
      {"/home/lab", "/data/xdg/", "/data/xdg/qv/trv/"},
      {"/home/lab", nullptr, "/home/lab/.local/share/qv/trv/"},
      {"/home/lab/", "relative", "/home/lab/.local/share/qv/trv/"},
      {nullptr, nullptr, db_home + "/.local/share/qv/trv/"},
      {"", "", db_home + "/.local/share/qv/trv/"},
      {"relative/home", nullptr, db_home + "/.local/share/qv/trv/"},
      {nullptr, "/data/xdg", "/data/xdg/qv/trv/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.home ? c.home : "(no HOME)") + " " + (c.xdg ? c.xdg : "(no XDG)"));
    qv_test::ScopedEnv home("HOME", c.home);
    qv_test::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(user_data_dir("trv"), c.want);
  }
  qv_test::ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(user_home_dir(), db_home);
}

// Only a folder of the user's own that nobody else may write is used.
TEST(Paths, FolderOfTheUsersOwn) {
  TempDir dir;
  struct Case {
    const char* name;
    mode_t mode;
    bool other_owner;
    const char* why;  // null: accepted
    bool as_user = false;  // root may write any folder
  };
  const Case cases[] = {
      {"private", 0700, false, nullptr},
      {"readable", 0755, false, nullptr},
      {"group", 0770, false, "other users may write to it"},
      {"world", 0777, false, "other users may write to it"},
      {"sticky", 01777, false, "other users may write to it"},
      {"planted", 0755, true, "it belongs to another user"},
      {"read-only", 0500, false, "it is not writable (Permission denied)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // mkdir masks its mode with the umask, so 0777 could end up as 0755; chmod sets the exact bits
    // the row asks for.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.as_user && ::geteuid() == 0) continue;
    if (c.other_owner) {
      if (::geteuid() != 0) continue;  // only root can give a folder away
      // Mode 0755 passes for the user's own folder, so a refusal here can only come from the
      // owner.
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    std::string why = "untouched";
    EXPECT_EQ(check_user_folder(path.c_str(), &why), c.why ? -1 : 0);
    // An accepted folder must leave the reason text alone, which the "untouched" marker shows.
    EXPECT_EQ(why, c.why ? c.why : "untouched");
    // A symlink leads to what it names, whoever made it.
    const std::string link = path + ".link";
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(check_user_folder(link.c_str(), nullptr), c.why ? -1 : 0);
  }
  write_text(dir.file("file"), "x");
  std::string why;
  EXPECT_EQ(check_user_folder(dir.file("file").c_str(), &why), -1);
  EXPECT_EQ(why, "it is not a folder");
  EXPECT_EQ(check_user_folder(dir.file("missing").c_str(), &why), -1);
  // Only the fixed part of the message is compared here.
  EXPECT_NE(why.find("cannot be read"), std::string::npos);
  EXPECT_EQ(check_user_folder("", nullptr), -1);
}

}  // namespace
}  // namespace qv
