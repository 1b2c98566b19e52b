// The settings store: typed values, views, codes, damaged files, rights,
// locations, and several real processes at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/rt/rt_registry.h"
#include "support/test_env.h"

// Exercises the settings store through its public calls and, where the format or the survival of a
// file matters, through the raw bytes on disk. The fixture points QV_REGISTRY_DIR at a new folder
// for each test, and afterwards resets the view, hook and size limit that the process holds. Most
// tests write values and read them back under other names, views, types or buffer sizes. The last
// two start a helper program as separate processes; they receive this process's environment,
// declared here, and so work on the same store files.
extern char** environ;

namespace {

using qv::HKEY_CURRENT_USER;
using qv::HKEY_LOCAL_MACHINE;
using qv_test::ScopedEnv;
using qv_test::TempDir;

// Backslashes separate the levels, so this names three nested keys. Writing a value here makes the
// two upper ones exist as well.
const char* const kKey = "Software\\QV\\TRV";

// Binary mode keeps carriage returns and zero bytes, so the result can be compared byte for byte.
// A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file, and has it closed on return. The folder must exist already: a failed
// open is not reported, and the test would go on with no file there.
void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every test gets a store of its own in a fresh folder.
class Store : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
  // These three settings belong to the process, not to the store folder, so a new folder alone
  // would not undo them. Without the reset a small file limit or the 64-bit view would reach into
  // the next test, and one of the tests expects to start in the 32-bit view.
  void TearDown() override {
    qv::RegSetOwnView(qv::kRegView32);
    qv::RegSetUpdateHook(nullptr);
    qv::RegSetStoreFileLimit(0);
  }
  std::string store_file(unsigned root = HKEY_CURRENT_USER, int view = qv::kRegView32) {
    char buf[4096];
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // a string cannot do.
    EXPECT_EQ(qv::RegGetStoreFile(root, view, buf, sizeof buf), 0);
    return buf;
  }

  // Must stay above env, whose initialiser uses its path: members are built in the order of
  // declaration. They are destroyed in reverse, so env goes first, while the folder is still
  // there.
  TempDir dir;
  ScopedEnv env{"QV_REGISTRY_DIR", dir.path().c_str()};
};

TEST_F(Store, EachTypeRoundTripsWithItsType) {
  // Gathers the characters a line-based, quoted text format must escape: the quote, the percent
  // sign that starts an escape, control characters and line ends. The two bytes C3 A4 are one
  // UTF-8 letter.
  const std::string awkward =
      "quote \" percent % tab \t newline \n cr \r del \x7F utf-8 \xC3\xA4 end";
  // The explicit length of 6 is needed because the first byte is zero, which would otherwise end
  // the text at once.
  const std::string bytes("\x00\x01\"%\n\xFF", 6);
  // The rows include an empty text and an empty binary, which must stay apart by type and size.
  // The 32-bit row holds its bytes lowest first: 78 56 34 12 reads back as 0x12345678.
  const struct {
    int type;
    std::string data;  // text without terminator
  } cases[] = {
      {qv::REG_SZ, "C:/data/run1.sdt"},
      {qv::REG_SZ, ""},
      {qv::REG_SZ, awkward},
      {qv::REG_EXPAND_SZ, "%HOME%/data"},
      {qv::REG_BINARY, bytes},
      {qv::REG_BINARY, std::string()},
      {qv::REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
  };
  int n = 0;
  // All rows are written before one is read, so the second loop also shows that later updates kept
  // the earlier values.
  for (const auto& c : cases) {
    const std::string name = "Value" + std::to_string(n++);
    SCOPED_TRACE(name);
    ASSERT_EQ(qv::RegWriteValue(HKEY_CURRENT_USER, kKey, name.c_str(), c.type, c.data.data(),
                                c.data.size()),
              0);
  }
  n = 0;
  for (const auto& c : cases) {
    const std::string name = "Value" + std::to_string(n++);
    SCOPED_TRACE(name);
    int type = -1;
    size_t size = 0;
    ASSERT_EQ(qv::RegQueryValueInfo(HKEY_CURRENT_USER, kKey, name.c_str(), &type, &size), 0);
    EXPECT_EQ(type, c.type);
    const bool text = c.type == qv::REG_SZ || c.type == qv::REG_EXPAND_SZ;
    // The stored size of a text counts its terminator, so the empty text has size 1 while the
    // empty binary has size 0.
    EXPECT_EQ(size, c.data.size() + (text ? 1 : 0));
    // One byte more than needed, filled with 'Z', so that a text returned without its terminator
    // would run on into the filler and fail the comparison.
    std::vector<char> buf(size + 1, 'Z');
    size_t real = 0;
    if (text) {
      ASSERT_EQ(
          qv::RegReadString(HKEY_CURRENT_USER, kKey, name.c_str(), buf.data(), buf.size(), &real),
          0);
      EXPECT_EQ(std::string(buf.data()), c.data);
    } else if (c.type == qv::REG_BINARY) {
      ASSERT_EQ(
          qv::RegReadBinary(HKEY_CURRENT_USER, kKey, name.c_str(), buf.data(), buf.size(), &real),
          0);
      EXPECT_EQ(std::string(buf.data(), real), c.data);
    } else {
      uint32_t v = 0;
      ASSERT_EQ(qv::RegReadULong(HKEY_CURRENT_USER, kKey, name.c_str(), &v), 0);
      EXPECT_EQ(v, 0x12345678u);
      // RegReadULong gives no size, so the fixed width is put in for the common check below.
      real = 4;
    }
    EXPECT_EQ(real, size);
  }
  // The typed writers.
  ASSERT_EQ(qv::RegWriteULong(HKEY_CURRENT_USER, kKey, "Count", 0xFFFFFFFFu), 0);
  uint32_t v = 0;
  ASSERT_EQ(qv::RegReadULong(HKEY_CURRENT_USER, kKey, "Count", &v), 0);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  // The 14 bytes not listed are zero. A binary value must keep such trailing zeros, hence the
  // checks for a size of 20 and for the full content.
  const unsigned char panel[20] = {1, 2, 3, 0, 0, 250};
  ASSERT_EQ(
      qv::RegWriteBinary(HKEY_CURRENT_USER, "Software\\QV\\TRV\\PanelAttr", "MAIN", panel, 20), 0);
  unsigned char back[20] = {};
  size_t real = 0;
  ASSERT_EQ(
      qv::RegReadBinary(HKEY_CURRENT_USER, "Software\\QV\\TRV\\PanelAttr", "MAIN", back, 20, &real),
      0);
  EXPECT_EQ(real, 20u);
  EXPECT_EQ(std::memcmp(back, panel, 20), 0);
  // Overwriting changes the type too.
  ASSERT_EQ(qv::RegWriteString(HKEY_CURRENT_USER, kKey, "Count", "now text"), 0);
  int type = 0;
  ASSERT_EQ(qv::RegQueryValueInfo(HKEY_CURRENT_USER, kKey, "Count", &type, nullptr), 0);
  EXPECT_EQ(type, qv::REG_SZ);
}

TEST_F(Store, ViewsAndRootsAreKeptApart) {
  ASSERT_EQ(
      qv::RegWriteString(HKEY_LOCAL_MACHINE, kKey, "InstallDir", "/opt/qv/32", qv::kRegView32), 0);
  char buf[64];
  // The result is a missing key, not a missing value, because the key was written in the 32-bit
  // view alone and the other file knows nothing of it.
  EXPECT_EQ(qv::RegReadString(HKEY_LOCAL_MACHINE, kKey, "InstallDir", buf, sizeof buf, nullptr,
                              qv::kRegView64),
            qv::kRegErrNoKey);
  EXPECT_EQ(qv::RegReadString(HKEY_CURRENT_USER, kKey, "InstallDir", buf, sizeof buf, nullptr,
                              qv::kRegView32),
            qv::kRegErrNoKey);
  ASSERT_EQ(
      qv::RegWriteString(HKEY_LOCAL_MACHINE, kKey, "InstallDir", "/opt/qv/64", qv::kRegView64), 0);
  // Read again after the 64-bit write, to show that the second value did not replace the first.
  ASSERT_EQ(qv::RegReadString(HKEY_LOCAL_MACHINE, kKey, "InstallDir", buf, sizeof buf, nullptr,
                              qv::kRegView32),
            0);
  EXPECT_STREQ(buf, "/opt/qv/32");
  ASSERT_EQ(qv::RegReadString(HKEY_LOCAL_MACHINE, kKey, "InstallDir", buf, sizeof buf, nullptr,
                              qv::kRegView64),
            0);
  EXPECT_STREQ(buf, "/opt/qv/64");

  // The default view is the process's own one.
  EXPECT_EQ(qv::RegGetOwnView(), qv::kRegView32);
  ASSERT_EQ(qv::RegReadString(HKEY_LOCAL_MACHINE, kKey, "InstallDir", buf, sizeof buf, nullptr), 0);
  EXPECT_STREQ(buf, "/opt/qv/32");
  ASSERT_EQ(qv::RegSetOwnView(qv::kRegView64), 0);
  ASSERT_EQ(qv::RegReadString(HKEY_LOCAL_MACHINE, kKey, "InstallDir", buf, sizeof buf, nullptr), 0);
  EXPECT_STREQ(buf, "/opt/qv/64");
  // 16 is not a known view. The refusal uses the same code as an unknown root or view in the other
  // calls.
  EXPECT_EQ(qv::RegSetOwnView(16), qv::kRegErrOpenKey);

  // Four files: two roots, two views.
  EXPECT_NE(store_file(HKEY_CURRENT_USER, qv::kRegView32),
            store_file(HKEY_CURRENT_USER, qv::kRegView64));
  // The root picks the folder and the view picks the number in the file name.
  EXPECT_EQ(store_file(HKEY_CURRENT_USER), dir / "user/registry32.qvreg");
  EXPECT_EQ(store_file(HKEY_LOCAL_MACHINE, qv::kRegView64), dir / "machine/registry64.qvreg");
}

TEST_F(Store, ErrorCodes) {
  ASSERT_EQ(qv::RegWriteString(HKEY_CURRENT_USER, kKey, "FilePath", "/opt/qv/trv"), 0);
  ASSERT_EQ(qv::RegWriteULong(HKEY_CURRENT_USER, kKey, "Count", 3), 0);
  char buf[64];
  uint32_t u = 0;
  size_t size = 0;
  // The calls run while this array is being initialised, top to bottom, and the loop below merely
  // compares their codes. They share buf, u and size, so what these hold afterwards means nothing.
  // The writes among them must all fail, so the store keeps just the two values from above.
  const struct {
    const char* what;
    int got;
    int want;
  } cases[] = {
      {"missing key",
       qv::RegReadString(HKEY_CURRENT_USER, "Software\\QV\\NONE", "FilePath", buf, 64, &size),
       qv::kRegErrNoKey},
      {"missing key below a value",
       qv::RegReadULong(HKEY_CURRENT_USER, "Software\\QV\\TRV\\X", "Count", &u), qv::kRegErrNoKey},
      {"missing value", qv::RegReadString(HKEY_CURRENT_USER, kKey, "DataDir", buf, 64, &size),
       qv::kRegErrNoValue},
      {"value of a key that only lies above others",
       qv::RegReadString(HKEY_CURRENT_USER, "Software\\QV", "FilePath", buf, 64, &size),
       qv::kRegErrNoValue},
      {"text read as 32-bit", qv::RegReadULong(HKEY_CURRENT_USER, kKey, "FilePath", &u),
       qv::kRegErrWrongType},
      {"32-bit read as text", qv::RegReadString(HKEY_CURRENT_USER, kKey, "Count", buf, 64, &size),
       qv::kRegErrWrongType},
      {"text read as binary",
       qv::RegReadBinary(HKEY_CURRENT_USER, kKey, "FilePath", buf, 64, &size),
       qv::kRegErrWrongType},
      {"null sub-key", qv::RegReadString(HKEY_CURRENT_USER, nullptr, "FilePath", buf, 64, &size),
       qv::kRegErrNullArg},
      {"null sub-key query",
       qv::RegQueryValueInfo(HKEY_CURRENT_USER, nullptr, "FilePath", nullptr, &size),
       qv::kRegErrNullArg},
      {"no buffer and no size",
       qv::RegReadString(HKEY_CURRENT_USER, kKey, "FilePath", nullptr, 0, nullptr),
       qv::kRegErrNullArg},
      {"null 32-bit output", qv::RegReadULong(HKEY_CURRENT_USER, kKey, "Count", nullptr),
       qv::kRegErrNullArg},
      {"null text to write", qv::RegWriteString(HKEY_CURRENT_USER, kKey, "X", nullptr),
       qv::kRegErrNullArg},
      {"unknown root", qv::RegReadString(7, kKey, "FilePath", buf, 64, &size), qv::kRegErrOpenKey},
      {"unknown view", qv::RegReadString(HKEY_CURRENT_USER, kKey, "FilePath", buf, 64, &size, 48),
       qv::kRegErrOpenKey},
      {"unknown type", qv::RegWriteValue(HKEY_CURRENT_USER, kKey, "X", 99, "a", 1),
       qv::kRegErrWriteValue},
      {"32-bit value of 3 bytes",
       qv::RegWriteValue(HKEY_CURRENT_USER, kKey, "X", qv::REG_DWORD, "abc", 3),
       qv::kRegErrWriteValue},
      {"key name part too long",
       qv::RegWriteString(HKEY_CURRENT_USER, ("Software\\" + std::string(256, 'k')).c_str(), "X",
                          "v"),
       qv::kRegErrWriteValue},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // Too small a buffer: the code, the real size, and a cut text that is terminated.
  char small[5];
  std::memset(small, 'Z', sizeof small);
  // Cleared because the calls above have used the same variable, and an old 12 would hide a
  // missing result.
  size = 0;
  EXPECT_EQ(qv::RegReadString(HKEY_CURRENT_USER, kKey, "FilePath", small, sizeof small, &size),
            qv::kRegErrBufferTooSmall);
  EXPECT_EQ(size, 12u);
  EXPECT_STREQ(small, "/opt");
  // Exactly the size fits.
  char exact[12];
  EXPECT_EQ(qv::RegReadString(HKEY_CURRENT_USER, kKey, "FilePath", exact, sizeof exact, &size), 0);
  EXPECT_STREQ(exact, "/opt/qv/trv");
  // Only the size.
  EXPECT_EQ(qv::RegReadString(HKEY_CURRENT_USER, kKey, "FilePath", nullptr, 0, &size), 0);
  EXPECT_EQ(size, 12u);
  // Binary too small: untouched buffer, size given.
  ASSERT_EQ(qv::RegWriteBinary(HKEY_CURRENT_USER, kKey, "Blob", "12345678", 8), 0);
  // Cut binary data would look complete, as it has no terminator to go by, so unlike text it is
  // not copied in part.
  char four[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(qv::RegReadBinary(HKEY_CURRENT_USER, kKey, "Blob", four, 4, &size),
            qv::kRegErrBufferTooSmall);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::string(four, 4), "abcd");
  // A value too large to be kept.
  std::vector<char> huge(qv::kRegMaxValueData + 1, 'x');
  EXPECT_EQ(qv::RegWriteBinary(HKEY_CURRENT_USER, kKey, "Huge", huge.data(), huge.size()),
            qv::kRegErrWriteValue);

  // 12345 is no known code, so a listed code that shares its text has no message of its own. A new
  // code has to be added to this list to be checked.
  for (int code : {0, -65, -57, -5065, -5066, -5067, -5068, -5069, -5070, -5071}) {
    const char* t = qv::GetRegErrorString(code);
    ASSERT_NE(t, nullptr);
    EXPECT_STRNE(t, qv::GetRegErrorString(12345)) << code;
  }
}

TEST_F(Store, UpdateThatWouldOverfillTheStoreFailsAndKeepsIt) {
  // A file above the limit would be refused by every reader afterwards, so
  // the writer refuses to make one. (A small limit keeps the test fast.)
  qv::RegSetStoreFileLimit(4096);
  const std::string chunk(1000, 'a');
  int written = 0;
  int rc = 0;
  // Counts the writes that succeed and stops at the first refusal. The bound of 10 ends the loop
  // if the limit is not applied at all.
  while ((rc = qv::RegWriteString(HKEY_CURRENT_USER, kKey, ("V" + std::to_string(written)).c_str(),
                                  chunk.c_str())) == 0)
    ASSERT_LT(++written, 10);
  EXPECT_EQ(rc, qv::kRegErrWriteValue);
  // Three texts of 1000 bytes fit into 4096. A fourth makes 4000 bytes of text alone, and the
  // names, quotes and the other lines take the file over the limit.
  EXPECT_EQ(written, 3);
  const std::string path = store_file();
  // The refused write has happened already, so this is the store as it was left. The next refusal
  // must not change a byte of it.
  const std::string before = slurp(path);
  EXPECT_LE(before.size(), 4096u);
  EXPECT_EQ(qv::RegWriteString(HKEY_CURRENT_USER, kKey, "Again", chunk.c_str()),
            qv::kRegErrWriteValue);
  EXPECT_EQ(slurp(path), before);
  // The store stays readable, and what still fits is written.
  size_t size = 0;
  EXPECT_EQ(qv::RegQueryValueInfo(HKEY_CURRENT_USER, kKey, "V2", nullptr, &size), 0);
  EXPECT_EQ(size, chunk.size() + 1);
  EXPECT_EQ(qv::RegWriteULong(HKEY_CURRENT_USER, kKey, "Small", 1), 0);
  // A file above the limit is damaged for the reader.
  qv::RegSetStoreFileLimit(1024);
  EXPECT_EQ(qv::RegQueryValueInfo(HKEY_CURRENT_USER, kKey, "V2", nullptr, &size),
            qv::kRegErrStoreDamaged);
}

TEST_F(Store, NamesCompareWithoutCaseAndKeepTheirCase) {
  ASSERT_EQ(
      qv::RegWriteString(HKEY_CURRENT_USER, "Software\\QV\\TRV\\FileDialog", "FileDir1", "/data/A"),
      0);
  char buf[64];
  ASSERT_EQ(qv::RegReadString(HKEY_CURRENT_USER, "SOFTWARE\\qv\\trv\\filedialog", "FILEDIR1", buf,
                              sizeof buf, nullptr),
            0);
  EXPECT_STREQ(buf, "/data/A");  // the value keeps its case
  // This must find the existing key and value and replace the data. If it added a second entry,
  // the file would hold two names that differ in case alone, which a reader takes for damage.
  ASSERT_EQ(
      qv::RegWriteString(HKEY_CURRENT_USER, "software\\qv\\TRV\\FILEDIALOG", "filedir1", "/data/B"),
      0);
  const std::string text = slurp(store_file());
  // The first spelling of both names stays while the data is the new one.
  EXPECT_NE(text.find("key \"Software\\QV\\TRV\\FileDialog\""), std::string::npos) << text;
  EXPECT_NE(text.find("value \"FileDir1\" sz \"/data/B\""), std::string::npos) << text;
  EXPECT_EQ(text.find("FILEDIALOG"), std::string::npos);

  // Separators as written are tolerated: doubled, leading or trailing.
  ASSERT_EQ(qv::RegReadString(HKEY_CURRENT_USER, "\\Software\\\\QV\\TRV\\FileDialog\\", "FileDir1",
                              buf, sizeof buf, nullptr),
            0);
  // Keys above a written key exist; the root always does.
  EXPECT_EQ(qv::RegKeyExists(HKEY_CURRENT_USER, "Software\\QV"), 1);
  EXPECT_EQ(qv::RegKeyExists(HKEY_CURRENT_USER, "software"), 1);
  EXPECT_EQ(qv::RegKeyExists(HKEY_CURRENT_USER, ""), 1);
  // Keys must be compared by whole parts between backslashes; a plain prefix comparison would find
  // "Software\Q" in "Software\QV".
  EXPECT_EQ(qv::RegKeyExists(HKEY_CURRENT_USER, "Software\\Q"), 0);  // a prefix of a name is no key
  EXPECT_EQ(qv::RegKeyExists(HKEY_CURRENT_USER, "Software\\QV\\TRV\\FileDialogX"), 0);
}

TEST_F(Store, DefaultValueCreateAndRemove) {
  // A null name and an empty name both mean the key's default value: it is written with one and
  // read with the other.
  ASSERT_EQ(qv::RegWriteString(HKEY_CURRENT_USER, kKey, nullptr, "default text"), 0);
  char buf[32];
  ASSERT_EQ(qv::RegReadString(HKEY_CURRENT_USER, kKey, "", buf, sizeof buf, nullptr), 0);
  EXPECT_STREQ(buf, "default text");
  ASSERT_EQ(qv::RegCreateKey(HKEY_CURRENT_USER, "Software\\QV\\TRV\\OpenedFiles"), 0);
  EXPECT_EQ(qv::RegKeyExists(HKEY_CURRENT_USER, "Software\\QV\\TRV\\OpenedFiles"), 1);
  // A key that was created without values is present, so the answer is a missing value and not a
  // missing key.
  EXPECT_EQ(qv::RegQueryValueInfo(HKEY_CURRENT_USER, "Software\\QV\\TRV\\OpenedFiles", "X", nullptr,
                                  nullptr),
            qv::kRegErrNoValue);

  // Values may sit on the root itself.
  ASSERT_EQ(qv::RegWriteString(HKEY_CURRENT_USER, "", "AtRoot", "r"), 0);
  ASSERT_EQ(qv::RegReadString(HKEY_CURRENT_USER, "\\", "atroot", buf, sizeof buf, nullptr), 0);
  EXPECT_STREQ(buf, "r");

  EXPECT_EQ(qv::RegRemoveValue(HKEY_CURRENT_USER, kKey, nullptr), 0);
  // The second removal reports a missing value, not a missing key: the key stays when its default
  // value is gone.
  EXPECT_EQ(qv::RegRemoveValue(HKEY_CURRENT_USER, kKey, nullptr), qv::kRegErrNoValue);
  EXPECT_EQ(qv::RegRemoveValue(HKEY_CURRENT_USER, "Software\\None", "X"), qv::kRegErrNoKey);
  EXPECT_EQ(qv::RegRemoveKey(HKEY_CURRENT_USER, "Software\\QV"), 0);  // with everything below
  EXPECT_EQ(qv::RegKeyExists(HKEY_CURRENT_USER, kKey), 0);
  EXPECT_EQ(qv::RegRemoveKey(HKEY_CURRENT_USER, "Software\\QV"), qv::kRegErrNoKey);
  // The root cannot be removed, which fits with its existing in an empty store.
  EXPECT_EQ(qv::RegRemoveKey(HKEY_CURRENT_USER, ""), qv::kRegErrWriteValue);
}

TEST_F(Store, ReadsAHandWrittenFile) {
  // No write has made this folder yet, and spit does not create folders.
  std::filesystem::create_directories(dir / "machine");
  // Shows what the reader accepts beyond its own output: CR LF line ends and a comment line. %22
  // stands for a quote and %25 for a percent sign. The number in the end line counts the key and
  // value lines, here two keys and three values, without the first line and the comment.
  spit(dir / "machine/registry32.qvreg",
       "QV-REGISTRY 1\r\n"
       "# written by hand\r\n"
       "key \"SOFTWARE\\QV\\ZPN\"\r\n"
       "value \"InstallDir\" sz \"/opt/qv zpn/%22x%22 100%25\"\r\n"
       "value \"Flags\" dword 0x0000002A\r\n"
       "key \"SOFTWARE\\QV\\ZPN\\Empty\"\r\n"
       "value \"Blob\" binary \"00ff10\"\r\n"
       "end 5\r\n");
  char buf[64];
  ASSERT_EQ(qv::RegReadString(HKEY_LOCAL_MACHINE, "Software\\QV\\ZPN", "InstallDir", buf,
                              sizeof buf, nullptr),
            0);
  EXPECT_STREQ(buf, "/opt/qv zpn/\"x\" 100%");
  uint32_t u = 0;
  ASSERT_EQ(qv::RegReadULong(HKEY_LOCAL_MACHINE, "Software\\QV\\ZPN", "Flags", &u), 0);
  EXPECT_EQ(u, 42u);
  unsigned char b[3];
  ASSERT_EQ(
      qv::RegReadBinary(HKEY_LOCAL_MACHINE, "Software\\QV\\ZPN\\Empty", "Blob", b, 3, nullptr), 0);
  // The hex pairs 00, ff and 10 give three bytes, so index 1 must be 0xFF.
  EXPECT_EQ(b[1], 0xFF);
}

TEST_F(Store, DamagedFileIsReportedAndNotReplaced) {
  ASSERT_EQ(qv::RegWriteString(HKEY_CURRENT_USER, kKey, "FilePath", "/opt/qv/trv"), 0);
  ASSERT_EQ(qv::RegWriteString(HKEY_CURRENT_USER, kKey, "DataDir", "/home/u/data"), 0);
  const std::string path = store_file();
  const std::string good = slurp(path);
  // The hand-made entries are meant to break one rule at a time, so the end count is right where
  // something else is wrong: one key and one value make "end 2". The entry with "x" and "X" has
  // the same value name twice, as case does not count.
  const std::string damages[] = {
      good.substr(0, good.size() / 2),    // cut short
      good.substr(0, good.rfind("end")),  // no end line
      good + "key \"After\"\n",           // something after the end
      std::string(),                      // empty file
      "garbage\n",                        // no magic
      std::string("QV-REGISTRY 1\nkey \"A\"\nvalue \"x\" sz \"bad %zz\"\nend 2\n"),  // bad escape
      std::string("QV-REGISTRY 1\nkey \"A\"\nvalue \"x\" dword 12\nend 2\n"),        // bad number
      std::string("QV-REGISTRY 1\nkey \"A\"\nkey \"a\"\nend 2\n"),                   // key twice
      std::string("QV-REGISTRY 1\nkey \"A\"\nvalue \"x\" sz \"1\"\nvalue \"X\" sz \"2\"\nend 3\n"),
      std::string("QV-REGISTRY 1\nvalue \"x\" sz \"1\"\nend 1\n"),  // value without key
      std::string("QV-REGISTRY 1\nkey \"A\"\nend 7\n"),             // wrong count
      std::string("QV-REGISTRY 1\nkey \"A\"\nvalue \"x\" binary \"abc\"\nend 2\n"),  // odd hex
      std::string("QV-REGISTRY 1\nkey \"A\\\\B\"\nend 1\n"),  // not normalised
      std::string("QV-REGISTRY 1\nkey \"A\" \nend 1\n"),      // trailing blank
      std::string("\x00\x01\x02\xff", 4),
  };
  for (size_t i = 0; i < std::size(damages); ++i) {
    SCOPED_TRACE(::testing::Message() << "damage " << i);
    spit(path, damages[i]);
    char buf[64];
    size_t size = 0;
    EXPECT_EQ(qv::RegReadString(HKEY_CURRENT_USER, kKey, "FilePath", buf, sizeof buf, &size),
              qv::kRegErrStoreDamaged);
    EXPECT_EQ(qv::RegQueryValueInfo(HKEY_CURRENT_USER, kKey, "FilePath", nullptr, &size),
              qv::kRegErrStoreDamaged);
    // The damage code is not zero, so a caller has to compare with 1; a plain truth test would
    // take a damaged store for an existing key.
    EXPECT_EQ(qv::RegKeyExists(HKEY_CURRENT_USER, kKey), qv::kRegErrStoreDamaged);
    // A write reads the old store first and must stop there. Starting afresh would discard
    // whatever could still be recovered from the damaged file.
    EXPECT_EQ(qv::RegWriteString(HKEY_CURRENT_USER, kKey, "FilePath", "/new"),
              qv::kRegErrStoreDamaged);
    EXPECT_EQ(slurp(path), damages[i]) << "the damaged file was replaced";
  }
  // The other view's file is not affected.
  EXPECT_EQ(qv::RegWriteString(HKEY_CURRENT_USER, kKey, "FilePath", "/x", qv::kRegView64), 0);
  // A store file that is a folder cannot be opened.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  size_t size = 0;
  EXPECT_EQ(qv::RegQueryValueInfo(HKEY_CURRENT_USER, kKey, "FilePath", nullptr, &size),
            qv::kRegErrOpenKey);
  // Any failure will do here; the code is left open, unlike that of the query above.
  EXPECT_NE(qv::RegWriteString(HKEY_CURRENT_USER, kKey, "FilePath", "/new"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(Store, WriteWithoutTheRightToItFails) {
  // The machine folder is unusable (a file stands where it should be): this
  // works when the tests run as root, too.
  spit(dir / "machine", "not a folder");
  EXPECT_EQ(qv::RegWriteString(HKEY_LOCAL_MACHINE, kKey, "InstallDir", "/opt/qv"),
            qv::kRegErrWriteValue);
  EXPECT_EQ(qv::RegWriteULong(HKEY_LOCAL_MACHINE, kKey, "N", 1), qv::kRegErrWriteValue);
  EXPECT_EQ(qv::RegCreateKey(HKEY_LOCAL_MACHINE, kKey), qv::kRegErrWriteValue);
  // Something that blocks the folder is an open error. A store that is merely absent counts as
  // empty instead and gives a missing key, as the block below shows.
  EXPECT_EQ(qv::RegQueryValueInfo(HKEY_LOCAL_MACHINE, kKey, "InstallDir", nullptr, nullptr),
            qv::kRegErrOpenKey);
  EXPECT_EQ(slurp(dir / "machine"), "not a folder");
  // The per-user store is unaffected.
  EXPECT_EQ(qv::RegWriteString(HKEY_CURRENT_USER, kKey, "FilePath", "/opt/qv/trv"), 0);

  // Root passes over permission bits, so for root the folder below would be writable and the check
  // would fail.
  if (::geteuid() != 0) {
    // A folder without write permission, as /etc/qv is for an ordinary user.
    const std::string ro = dir / "ro";
    std::filesystem::create_directories(ro + "/machine");
    ::chmod((ro + "/machine").c_str(), 0555);
    // Overrides the fixture's setting until the end of this block.
    ScopedEnv moved("QV_REGISTRY_DIR", ro.c_str());
    EXPECT_EQ(qv::RegWriteString(HKEY_LOCAL_MACHINE, kKey, "InstallDir", "/opt/qv"),
              qv::kRegErrWriteValue);
    EXPECT_EQ(qv::RegQueryValueInfo(HKEY_LOCAL_MACHINE, kKey, "InstallDir", nullptr, nullptr),
              qv::kRegErrNoKey);
  }
}

TEST_F(Store, LocationsFollowTheEnvironment) {
  char buf[4096];
  {
    // The fixture has set this variable, and it would take precedence over the locations tested
    // here, so it has to be out of the way.
    ScopedEnv no_move("QV_REGISTRY_DIR", nullptr);
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").c_str());
    ASSERT_EQ(qv::RegGetStoreFile(HKEY_CURRENT_USER, qv::kRegView64, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), dir / "xdg/qv/registry64.qvreg");
    // No view is given, so this writes the 32-bit file although the path asked for above was the
    // 64-bit one. It also creates the folders whose rights are checked at the end.
    ASSERT_EQ(qv::RegWriteString(HKEY_CURRENT_USER, kKey, "FilePath", "/x"), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "xdg/qv/registry32.qvreg"));
    ASSERT_EQ(qv::RegGetStoreFile(HKEY_LOCAL_MACHINE, qv::kRegView32, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/etc/qv/registry32.qvreg");  // only the path; nothing is written there
  }
  {
    ScopedEnv no_move("QV_REGISTRY_DIR", nullptr);
    // A relative path would depend on the working directory, so it is passed over and the folder
    // below HOME is used.
    ScopedEnv relative_xdg("XDG_CONFIG_HOME", "relative/ignored");
    ScopedEnv home("HOME", (dir / "home").c_str());
    ASSERT_EQ(qv::RegGetStoreFile(HKEY_CURRENT_USER, qv::kRegView32, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), dir / "home/.config/qv/registry32.qvreg");
  }
  char tiny[8];
  EXPECT_EQ(qv::RegGetStoreFile(HKEY_CURRENT_USER, qv::kRegView32, tiny, sizeof tiny),
            qv::kRegErrBufferTooSmall);
  // The path is cut to 7 characters and terminated even though the call fails.
  EXPECT_EQ(std::strlen(tiny), 7u);
  // The user's folder is private.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "xdg/qv").c_str(), &st), 0);
  // The mask 077 selects the rights of group and others: 0700 leaves 0, while 0750 would leave
  // 050.
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(::stat((dir / "xdg/qv/registry32.qvreg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// ---- several processes ----------------------------------------------------------

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which outlive the call. posix_spawn wants them
  // non-const and the list closed by a null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The first argument must be a path, as posix_spawn does not search PATH. Passing environ is
  // what hands QV_REGISTRY_DIR to the child.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so it is repeated in that case
  // alone.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// All writers share one key in one file, and each owns a value there. An update has to read the
// file, change it and put it back under a lock; without that, two writers could start from the
// same content and the later one would wipe out the other's value.
TEST_F(Store, ConcurrentWritersLoseNothing) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 25;
  const char* key = "Software\\QV\\Stress";
  std::vector<pid_t> pids;
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = spawn({QV_RT_STORE_WRITER, "write", key, "Writer" + std::to_string(i),
                       "final value of writer " + std::to_string(i), std::to_string(kRounds)});
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  // Meanwhile this process reads: it never sees a half-written store.
  std::vector<int> statuses(kWriters, -1);
  int running = kWriters, reads = 0, bad = 0;
  while (running > 0) {
    size_t size = 0;
    const int rc = qv::RegQueryValueInfo(HKEY_CURRENT_USER, key, "Writer0", nullptr, &size);
    ++reads;
    // A missing key or value is legitimate until Writer0 has written: the store may be empty, or
    // another writer may have created the key first. Any other code means that the reader met a
    // broken state.
    if (rc != 0 && rc != qv::kRegErrNoKey && rc != qv::kRegErrNoValue) ++bad;
    for (int i = 0; i < kWriters; ++i) {
      if (statuses[i] != -1) continue;
      int status = 0;
      // With WNOHANG the call returns 0 at once while the child is running, so the loop keeps
      // reading the store in the meantime.
      if (::waitpid(pids[i], &status, WNOHANG) == pids[i]) {
        statuses[i] = status;
        --running;
      }
    }
  }
  for (int status : statuses) {
    // The exit status has a meaning only for a process that ended normally, so this is asserted
    // first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_GT(reads, 0);
  EXPECT_EQ(bad, 0);
  for (int i = 0; i < kWriters; ++i) {
    char buf[64];
    const std::string name = "Writer" + std::to_string(i);
    ASSERT_EQ(qv::RegReadString(HKEY_CURRENT_USER, key, name.c_str(), buf, sizeof buf, nullptr), 0)
        << name;
    EXPECT_EQ(std::string(buf), "final value of writer " + std::to_string(i));
  }
}

TEST_F(Store, WriterKilledMidUpdateLeavesOldOrNewValue) {
  ASSERT_EQ(qv::RegWriteString(HKEY_CURRENT_USER, kKey, "FilePath", "old"), 0);
  // The new content counts from the rename on, so death before it must leave "old". The
  // half-written stage stands last because its temporary has to survive the loop; any later round
  // would begin with a write that clears it away.
  const struct {
    int stage;
    const char* want;
  } cases[] = {
      {qv::kRegStageLocked, "old"},
      {qv::kRegStageRenamed, "new"},
      {qv::kRegStageTempHalfWritten, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "killed at stage " << c.stage);
    // Restores the starting value, which the round killed after the rename has changed to "new".
    // It also shows that a dead writer's lock does not block the next writer.
    ASSERT_EQ(qv::RegWriteString(HKEY_CURRENT_USER, kKey, "FilePath", "old"), 0);
    pid_t pid =
        spawn({QV_RT_STORE_WRITER, "die", std::to_string(c.stage), kKey, "FilePath", "new"});
    ASSERT_GT(pid, 0);
    const int status = wait_status(pid);
    // A helper that ended normally did not die at the wanted stage, and the value read below would
    // then prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    char buf[16];
    ASSERT_EQ(qv::RegReadString(HKEY_CURRENT_USER, kKey, "FilePath", buf, sizeof buf, nullptr), 0);
    EXPECT_STREQ(buf, c.want);
  }
  // The dead writer's temporary file lies there until the next writer, which
  // gets the lock (released by the kernel) and clears it away.
  auto temps = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir / "user"))
      n += e.path().filename().string().find(".tmp.") != std::string::npos;
    return n;
  };
  EXPECT_EQ(temps(), 1);
  ASSERT_EQ(qv::RegWriteString(HKEY_CURRENT_USER, kKey, "After", "x"), 0);
  EXPECT_EQ(temps(), 0);
}

}  // namespace
