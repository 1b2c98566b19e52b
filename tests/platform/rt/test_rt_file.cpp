// Run-time files: handle I/O, 64-bit positions, error codes and texts, file
// information.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/rt/rt_file.h"
#include "support/test_env.h"

namespace {

using qv_test::TempDir;

// Checks the run-time file layer against real files in a temporary folder. Two plain stream
// helpers write and read whole files without going through the layer, so a handle's own reads
// cannot hide a wrong write. The layer keeps a pending error that is cleared by reading it, so the
// fixture drains it before a test and the checks fetch it straight after a failing call. The last
// part covers temporaries that are written beside a target and then renamed onto it.
void write_text_file(const std::string& path, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed when this statement ends and the path
  // can be opened on the caller's next line. A failed open is silent.
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, not an error, so an empty result does not by
// itself prove that the file exists.
std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RtFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no path is built from an empty
    // folder name.
    ASSERT_FALSE(dir.path().empty());
    qv::GetFmtIOError();  // start from a clear error state
  }
  TempDir dir;
};

TEST_F(RtFile, WriteReadBackAndSeek) {
  const std::string path = dir / "data.bin";
  int h = qv::OpenFile(path.c_str(), qv::kFileReadWrite, qv::kFileTruncate, qv::kFileBinary);
  ASSERT_GE(h, 0);
  const char text[] = "0123456789";
  EXPECT_EQ(qv::WriteFile(h, text, 10), 10);
  // A zero-length write is valid and returns 0, distinct from the -1 of a failure.
  EXPECT_EQ(qv::WriteFile(h, text, 0), 0);

  // The rows depend on their order, because the one-byte read after a seek moves the position for
  // the next row. Reading '4' leaves 5, so +2 gives 7, and reading '7' leaves 8. From the end, 10
  // - 3 is 7 again, and -1 from the 8 that follows gives 7 once more.
  const struct {
    int64_t offset;
    int origin;
    int64_t want_pos;
    char want_byte;
  } seeks[] = {
      {0, qv::kFileFromStart, 0, '0'},   {4, qv::kFileFromStart, 4, '4'},
      {2, qv::kFileFromCurrent, 7, '7'},  // after reading '4' the position was 5
      {-3, qv::kFileFromEnd, 7, '7'},    {-1, qv::kFileFromCurrent, 7, '7'},
  };
  for (const auto& s : seeks) {
    SCOPED_TRACE(::testing::Message() << "offset " << s.offset << " origin " << s.origin);
    EXPECT_EQ(qv::SetFilePtr(h, s.offset, s.origin), s.want_pos);
    char c = 0;
    EXPECT_EQ(qv::ReadFile(h, &c, 1), 1);
    EXPECT_EQ(c, s.want_byte);
  }
  // A position before the start is refused and leaves the position as it was.
  EXPECT_EQ(qv::SetFilePtr(h, -100, qv::kFileFromStart), -1);
  EXPECT_EQ(qv::GetFmtIOError(), qv::kFmtIOBadArgument);
  // A zero move from the current position asks where the handle stands. It is 8 because the last
  // row read the byte at 7.
  EXPECT_EQ(qv::SetFilePtr(h, 0, qv::kFileFromCurrent), 8);
  EXPECT_EQ(qv::SetFilePtr(h, 0, 7), -1);  // unknown origin
  EXPECT_EQ(qv::GetFmtIOError(), qv::kFmtIOBadArgument);

  // A read past the end returns what is there and reports the end of the file.
  char buf[16] = {};
  // Two bytes are left from position 8, so the 16-byte request gives a short count, and the error
  // is set although the call delivered data.
  EXPECT_EQ(qv::ReadFile(h, buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "89");
  EXPECT_EQ(qv::GetFmtIOError(), qv::kFmtIOEndOfFile);
  EXPECT_EQ(qv::GetFmtIOError(), qv::kFmtIONoErr);  // reading the error cleared it
  EXPECT_EQ(qv::ReadFile(h, buf, sizeof buf), 0);
  EXPECT_EQ(qv::CloseFile(h), 0);
  EXPECT_EQ(read_text_file(path), "0123456789");
}

TEST_F(RtFile, OpenActions) {
  const std::string path = dir / "actions.txt";
  write_text_file(path, "abc");
  // The rows form a chain in which a row starts with the file the one before it left. 'X'
  // overwrites one byte of "abc", the two appends add at the end, and truncation drops "Xbcdef"
  // before 'g' is written. The last row writes nothing, so its empty result comes from the opening
  // alone.
  const struct {
    int mode, action;
    const char* write;
    const char* want;
  } cases[] = {
      {qv::kFileReadWrite, qv::kFileOpenAsIs, "X", "Xbc"},
      {qv::kFileWriteOnly, qv::kFileAppend, "de", "Xbcde"},
      {qv::kFileReadWrite, qv::kFileAppend, "f", "Xbcdef"},
      {qv::kFileReadWrite, qv::kFileTruncate, "g", "g"},
      {qv::kFileWriteOnly, qv::kFileTruncate, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    int h = qv::OpenFile(path.c_str(), c.mode, c.action, qv::kFileAscii);
    ASSERT_GE(h, 0);
    EXPECT_EQ(qv::WriteFile(h, c.write, static_cast<int64_t>(std::strlen(c.write))),
              static_cast<int64_t>(std::strlen(c.write)));
    EXPECT_EQ(qv::CloseFile(h), 0);
    EXPECT_EQ(read_text_file(path), c.want);
  }
  // Reading from a write-only handle fails without damage.
  int h = qv::OpenFile(path.c_str(), qv::kFileWriteOnly, qv::kFileOpenAsIs, qv::kFileBinary);
  ASSERT_GE(h, 0);
  char c;
  EXPECT_EQ(qv::ReadFile(h, &c, 1), -1);
  EXPECT_NE(qv::GetFmtIOError(), qv::kFmtIONoErr);
  EXPECT_EQ(qv::CloseFile(h), 0);
  // A writing mode creates a missing file; read-only never does.
  const std::string fresh = dir / "fresh.bin";
  // Must run while the file is still missing: the open below creates it, and a read-only open
  // would then succeed.
  EXPECT_EQ(qv::OpenFile(fresh.c_str(), qv::kFileReadOnly, qv::kFileOpenAsIs, qv::kFileBinary), -1);
  h = qv::OpenFile(fresh.c_str(), qv::kFileReadWrite, qv::kFileOpenAsIs, qv::kFileBinary);
  ASSERT_GE(h, 0);
  EXPECT_EQ(qv::CloseFile(h), 0);
  EXPECT_EQ(qv::FileExists(fresh.c_str(), nullptr), 1);
}

TEST_F(RtFile, PositionsAboveFourGiB) {
  const std::string path = dir / "sparse.bin";
  int h = qv::OpenFile(path.c_str(), qv::kFileReadWrite, qv::kFileTruncate, qv::kFileBinary);
  ASSERT_GE(h, 0);
  // The sum is 5368721465, more than 32 bits hold. Cut to 32 bits it would become 1 GiB + 12345,
  // which the comparisons below would notice.
  const int64_t far = (int64_t{5} << 30) + 12345;  // 5 GiB and a bit
  // Seeking beyond the end does not write anything itself; the four bytes that follow stretch the
  // file to far + 4.
  ASSERT_EQ(qv::SetFilePtr(h, far, qv::kFileFromStart), far);
  EXPECT_EQ(qv::WriteFile(h, "tail", 4), 4);
  EXPECT_EQ(qv::SetFilePtr(h, 0, qv::kFileFromEnd), far + 4);
  EXPECT_EQ(qv::SetFilePtr(h, -4, qv::kFileFromEnd), far);
  char buf[4];
  EXPECT_EQ(qv::ReadFile(h, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "tail");
  // The hole reads as zeros.
  EXPECT_EQ(qv::SetFilePtr(h, int64_t{4} << 30, qv::kFileFromStart), int64_t{4} << 30);
  EXPECT_EQ(qv::ReadFile(h, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
  EXPECT_EQ(qv::CloseFile(h), 0);
  int64_t size = 0;
  EXPECT_EQ(qv::GetFileInfo(path.c_str(), &size), 1);
  EXPECT_EQ(size, far + 4);
}

TEST_F(RtFile, ErrorCodesAndTextsForMissingAndReadOnlyFiles) {
  const std::string missing = dir / "no_such.dat";
  EXPECT_EQ(qv::OpenFile(missing.c_str(), qv::kFileReadOnly, qv::kFileOpenAsIs, qv::kFileBinary),
            -1);
  // Kept in a variable because a second call for the text lookup would find the error already
  // cleared.
  int e = qv::GetFmtIOError();
  EXPECT_EQ(e, qv::kFmtIOFileNotFound);
  EXPECT_STREQ(qv::GetFmtIOErrorString(e), "File not found.");
  const std::string in_missing_dir = dir / "no_dir/x.dat";
  // Truncation creates a missing file but not a missing folder, which is reported with the same
  // code as a missing file.
  EXPECT_EQ(
      qv::OpenFile(in_missing_dir.c_str(), qv::kFileReadWrite, qv::kFileTruncate, qv::kFileBinary),
      -1);
  EXPECT_EQ(qv::GetFmtIOError(), qv::kFmtIOFileNotFound);

  // No write bit: read-only for everybody, root included.
  const std::string ro = dir / "readonly.dat";
  write_text_file(ro, "keep me");
  ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);
  for (int mode : {qv::kFileReadWrite, qv::kFileWriteOnly}) {
    // All six pairs must be refused, opening as is included, because the mode asks for write
    // access whatever the action.
    for (int action : {qv::kFileTruncate, qv::kFileAppend, qv::kFileOpenAsIs}) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << " action " << action);
      EXPECT_EQ(qv::OpenFile(ro.c_str(), mode, action, qv::kFileBinary), -1);
      e = qv::GetFmtIOError();
      EXPECT_EQ(e, qv::kFmtIOAccessDenied);
      EXPECT_STREQ(qv::GetFmtIOErrorString(e), "File access permission denied.");
    }
  }
  EXPECT_EQ(read_text_file(ro), "keep me");  // a refused truncation truncated nothing
  int h = qv::OpenFile(ro.c_str(), qv::kFileReadOnly, qv::kFileTruncate, qv::kFileBinary);
  ASSERT_GE(h, 0);  // reading is fine, and read-only mode ignores the action
  char buf[7];
  // Getting all 7 bytes of "keep me" shows that the truncate action had no effect.
  EXPECT_EQ(qv::ReadFile(h, buf, 7), 7);
  EXPECT_EQ(qv::WriteFile(h, "x", 1), -1);
  EXPECT_NE(qv::GetFmtIOError(), qv::kFmtIONoErr);
  EXPECT_EQ(qv::CloseFile(h), 0);

  // A folder is not a file.
  EXPECT_EQ(qv::OpenFile(dir.path().c_str(), qv::kFileReadOnly, qv::kFileOpenAsIs, qv::kFileBinary),
            -1);
  EXPECT_EQ(qv::GetFmtIOError(), qv::kFmtIOIsDirectory);
  // Bad arguments.
  EXPECT_EQ(qv::OpenFile(nullptr, qv::kFileReadOnly, 0, 0), -1);
  EXPECT_EQ(qv::GetFmtIOError(), qv::kFmtIOBadArgument);
  EXPECT_EQ(qv::OpenFile(ro.c_str(), 3, 0, 0), -1);
  EXPECT_EQ(qv::GetFmtIOError(), qv::kFmtIOBadArgument);
}

TEST_F(RtFile, OnlyItsOwnHandlesAreAccepted) {
  // A descriptor that OpenFile did not give is never touched.
  int fds[2];
  // Both ends are open descriptors to the kernel, so a check that merely asked whether a number is
  // open would accept them.
  ASSERT_EQ(::pipe(fds), 0);
  char c = 'x';
  EXPECT_EQ(qv::WriteFile(fds[1], &c, 1), -1);
  EXPECT_EQ(qv::GetFmtIOError(), qv::kFmtIOBadHandle);
  EXPECT_EQ(qv::CloseFile(fds[0]), -1);
  EXPECT_EQ(qv::GetFmtIOError(), qv::kFmtIOBadHandle);
  // Writing to a pipe without a reader fails, so success here shows that the refused CloseFile
  // left the read end open, too.
  EXPECT_EQ(::write(fds[1], &c, 1), 1);  // still open
  ::close(fds[0]);
  ::close(fds[1]);

  const std::string path = dir / "h.bin";
  int h = qv::OpenFile(path.c_str(), qv::kFileReadWrite, qv::kFileTruncate, qv::kFileBinary);
  ASSERT_GE(h, 0);
  EXPECT_EQ(qv::CloseFile(h), 0);
  // The number must be forgotten at the first close: the kernel may hand it out again, and a
  // second close would then hit somebody else's file.
  EXPECT_EQ(qv::CloseFile(h), -1);  // twice
  EXPECT_EQ(qv::ReadFile(h, &c, 1), -1);
  EXPECT_EQ(qv::SetFilePtr(h, 0, 0), -1);
  EXPECT_EQ(qv::ReadFile(-1, &c, 1), -1);
  EXPECT_EQ(qv::GetFmtIOError(), qv::kFmtIOBadHandle);
}

TEST(RtFileErrors, EveryCodeHasItsOwnText) {
  std::set<std::string> texts;
  // The codes must be contiguous, as a gap in the range would need a text of its own. A new code
  // is covered here once kFmtIOLastCode includes it.
  for (int code = qv::kFmtIONoErr; code <= qv::kFmtIOLastCode; ++code) {
    const char* t = qv::GetFmtIOErrorString(code);
    ASSERT_NE(t, nullptr);
    EXPECT_GT(std::strlen(t), 0u);
    EXPECT_TRUE(texts.insert(t).second) << "code " << code << " shares its text";
  }
  // Numbers outside the range still need a non-null text, since a std::string is built from it,
  // but one that no code in the range uses.
  EXPECT_EQ(texts.count(qv::GetFmtIOErrorString(999)), 0u);
  EXPECT_EQ(texts.count(qv::GetFmtIOErrorString(-1)), 0u);
}

TEST_F(RtFile, FileInfoAndAttributes) {
  const std::string path = dir / "info.txt";
  write_text_file(path, "12345");
  int64_t size = -1;
  EXPECT_EQ(qv::GetFileInfo(path.c_str(), &size), 1);
  EXPECT_EQ(size, 5);
  // A missing path is an ordinary answer of 0 and resets the size, replacing the 5 from above; a
  // null path is a failure with -1.
  EXPECT_EQ(qv::GetFileInfo((dir / "missing").c_str(), &size), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(qv::GetFileInfo(dir.path().c_str(), &size), 0);  // a folder
  EXPECT_EQ(qv::GetFileInfo(nullptr, &size), -1);
  EXPECT_EQ(qv::GetFileInfo(path.c_str(), nullptr), 1);

  int ro = -1, sys = -1, hidden = -1, archive = -1;
  EXPECT_EQ(qv::GetFileAttrs(path.c_str(), &ro, &sys, &hidden, &archive), 0);
  EXPECT_EQ(ro, 0);
  EXPECT_EQ(hidden, 0);
  EXPECT_EQ(qv::SetFileAttrs(path.c_str(), 1, -1, -1, -1), 0);
  EXPECT_EQ(qv::GetFileAttrs(path.c_str(), &ro, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ro, 1);
  EXPECT_EQ(qv::OpenFile(path.c_str(), qv::kFileReadWrite, qv::kFileOpenAsIs, qv::kFileBinary), -1);
  // The read-only flag has to go before the next open, which asks for write access to the same
  // file.
  EXPECT_EQ(qv::SetFileAttrs(path.c_str(), 0, -1, -1, -1), 0);
  int h = qv::OpenFile(path.c_str(), qv::kFileReadWrite, qv::kFileOpenAsIs, qv::kFileBinary);
  EXPECT_GE(h, 0);
  EXPECT_EQ(qv::CloseFile(h), 0);
  EXPECT_EQ(qv::GetFileAttrs(dir.path().c_str(), nullptr, nullptr, nullptr, nullptr), 1);
  // The leading dot in the name is what makes the file count as hidden.
  write_text_file(dir / ".hidden", "");
  EXPECT_EQ(qv::GetFileAttrs((dir / ".hidden").c_str(), nullptr, nullptr, &hidden, nullptr), 0);
  EXPECT_EQ(hidden, 1);
  EXPECT_EQ(qv::GetFileAttrs((dir / "missing").c_str(), &ro, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(qv::SetFileAttrs((dir / "missing").c_str(), 1, 0, 0, 0), -1);
}

// A temporary committed through the descriptor its writer still holds: the
// commit does not close it, and the lock on it keeps the temporary from
// being taken for a killed writer's leftover until the rename.
TEST_F(RtFile, CommitThroughTheHeldDescriptor) {
  const std::string target = dir / "run.sdt";
  write_text_file(target, "old");
  // The first pass hands the open descriptor to the commit, the second passes -1 instead.
  // Different texts keep the second pass from succeeding on what the first one left in the target.
  for (const bool held : {true, false}) {
    char temp[512];
    const int fd = qv::MakeTempFileBeside(target.c_str(), temp, sizeof temp);
    ASSERT_GE(fd, 0);
    const std::string text = held ? "new, held" : "new, reopened";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(qv::RemoveStaleTempFiles(target.c_str()), 0) << "a living writer's temporary stays";
    EXPECT_EQ(read_text_file(temp), text);
    EXPECT_EQ(qv::CommitTempFile(temp, target.c_str(), held ? fd : -1), 0);
    EXPECT_EQ(read_text_file(target), text);
    EXPECT_EQ(qv::GetFileInfo(temp, nullptr), 0);
    EXPECT_EQ(::close(fd), 0) << "the caller's descriptor is still its own to close";
  }
  // A temporary that is gone is not committed, whichever way it is synced.
  char temp[512];
  // Unlinking removes the name while the descriptor stays valid, so a commit that trusted the
  // descriptor alone would go wrong. The target must keep the text of the loop's second pass.
  const int fd = qv::MakeTempFileBeside(target.c_str(), temp, sizeof temp);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink(temp), 0);
  EXPECT_EQ(qv::CommitTempFile(temp, target.c_str(), fd), -1);
  EXPECT_EQ(qv::CommitTempFile(temp, target.c_str()), -1);
  EXPECT_EQ(read_text_file(target), "new, reopened");
  ::close(fd);
  qv::GetFmtIOError();
}

}  // namespace
