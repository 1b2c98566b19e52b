// File object: states and their operations, end-of-file reads, CR LF lines,
// the read-only fall-back, write failures and the large-file family.

#include "common/qv_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/container_testutil.h"
#include "common/qv_apps.h"
#include "common/qv_err.h"
#include "common/qvfile.h"
#include "common/util_fun.h"
#include "platform/rt/rt_file.h"

namespace qv {
namespace {

using testutil::read_text;
using testutil::TempDir;
using testutil::write_text;

constexpr int64_t kHandle = -1000;  // "any valid handle" in the table below

// The outcome of one operation from one starting state. A result of kHandle is checked as zero or
// more, since descriptor numbers differ between runs; other values must match exactly.
struct Expect {
  int64_t result;
  // BFILE_CLOSED appears here after success as well as after a refusal on a closed object:
  // read_file gives 4 when open and -1 when closed, both with this value. The result is what tells
  // the two apart.
  int error;
  int state_after;
};

// One operation with its expected outcome for each starting state. The position in in_state is
// also the number passed to enter_state and compared in state_after, so the FILE_STATE constants
// must keep the values 0 for empty, 1 for open and 2 for closed.
struct StateRow {
  const char* op;
  std::function<int64_t(_file_class&, const std::string&)> run;
  Expect in_state[3];  // empty, open, closed
};

// Puts the object into the given state on the file at path.
void enter_state(_file_class& f, int state, const std::string& path) {
  // The table test declares its object without an initializer, so this assignment gives the object
  // its start values. It closes nothing, so the object must not hold an open handle at this point.
  f = _file_class{};
  if (state == FILE_STATE_EMPTY) return;
  // A failed ASSERT leaves this helper but not the calling test, which would go on with the object
  // in the wrong state and report further mismatches.
  ASSERT_GE(open_file(&f, path.c_str()), 0);
  if (state == FILE_STATE_CLOSED) {
    ASSERT_EQ(close_file(&f), 0);
  }
}

TEST(FileObject, EveryOperationInEveryState) {
  TempDir dir;
  const std::string path = dir.file("data.bin");
  const std::string other = dir.file("other.bin");
  char buf[16] = {};
  const StateRow rows[] = {
      {"open_file", [&](_file_class& f, const std::string&) { return open_file(&f, other.c_str()); },
       {{kHandle, BFILE_CLOSED, 1}, {-1, BFILE_NOTEMPTY, 1}, {-1, BFILE_NOTEMPTY, 2}}},
      {"create_file", [&](_file_class& f, const std::string&) { return create_file(&f, other.c_str()); },
       {{kHandle, BFILE_CLOSED, 1}, {-1, BFILE_NOTEMPTY, 1}, {-1, BFILE_NOTEMPTY, 2}}},
      {"reopen_file", [](_file_class& f, const std::string&) { return reopen_file(&f); },
       {{-1, BFILE_EMPTY, 0}, {kHandle, BFILE_CLOSED, 1}, {kHandle, BFILE_CLOSED, 1}}},
      {"close_file", [](_file_class& f, const std::string&) { return close_file(&f); },
       {{-1, BFILE_EMPTY, 0}, {0, BFILE_CLOSED, 2}, {0, BFILE_CLOSED, 2}}},
      {"close_and_free", [](_file_class& f, const std::string&) { return close_and_free(&f); },
       {{-1, BFILE_EMPTY, 0}, {0, BFILE_CLOSED, 0}, {0, BFILE_CLOSED, 0}}},
      {"unlink_file", [](_file_class& f, const std::string&) { return unlink_file(&f); },
       {{-1, BFILE_EMPTY, 0}, {0, BFILE_CLOSED, 0}, {0, BFILE_CLOSED, 0}}},
      {"read_file", [&](_file_class& f, const std::string&) { return read_file(&f, buf, 4); },
       {{-1, BFILE_EMPTY, 0}, {4, BFILE_CLOSED, 1}, {-1, BFILE_CLOSED, 2}}},
      {"write_file", [&](_file_class& f, const std::string&) { return write_file(&f, "wxyz", 4); },
       {{-1, BFILE_EMPTY, 0}, {4, BFILE_CLOSED, 1}, {-1, BFILE_CLOSED, 2}}},
      {"read_file_c", [&](_file_class& f, const std::string&) { return int64_t{read_file_c(&f, buf, 16)}; },
       {{-1, BFILE_EMPTY, 0}, {7, BFILE_CLOSED, 1}, {-1, BFILE_CLOSED, 2}}},
      {"write_file_c", [&](_file_class& f, const std::string&) { return int64_t{write_file_c(&f, "a\n")}; },
       {{-1, BFILE_EMPTY, 0}, {3, BFILE_CLOSED, 1}, {-1, BFILE_CLOSED, 2}}},
      {"seek_file", [](_file_class& f, const std::string&) { return seek_file(&f, 3, 0); },
       {{-1, BFILE_EMPTY, 0}, {3, BFILE_CLOSED, 1}, {-1, BFILE_CLOSED, 2}}},
      {"tell_file", [](_file_class& f, const std::string&) { return tell_file(&f); },
       {{-1, BFILE_EMPTY, 0}, {0, BFILE_CLOSED, 1}, {-1, BFILE_CLOSED, 2}}},
      {"end_file", [](_file_class& f, const std::string&) { return end_file(&f); },
       {{-1, BFILE_EMPTY, 0}, {12, BFILE_CLOSED, 1}, {-1, BFILE_CLOSED, 2}}},
      {"size_file", [](_file_class& f, const std::string&) { return size_file(&f); },
       {{-1, BFILE_EMPTY, 0}, {12, BFILE_CLOSED, 1}, {-1, BFILE_CLOSED, 2}}},
      {"get_filename", [&](_file_class& f, const std::string&) { return int64_t{get_filename(&f, buf, 16)}; },
       {{-1, BFILE_EMPTY, 0}, {0, BFILE_CLOSED, 1}, {0, BFILE_CLOSED, 2}}},
      {"dup_file",
       [](_file_class& f, const std::string&) {
         // The duplicate is a separate descriptor that belongs to the caller. It is closed here
         // because the close_and_free at the end of the loop releases just the object's own
         // handle.
         int fd = dup_file(&f);
         if (fd >= 0) CloseFile(fd);
         return int64_t{fd};
       },
       {{-1, BFILE_EMPTY, 0}, {kHandle, BFILE_CLOSED, 1}, {kHandle, BFILE_CLOSED, 2}}},
      {"create_file_class",
       [&](_file_class& f, const std::string&) {
         // The old handle has to be noted before the call, because create_file_class overwrites
         // the object with the newly opened file.
         int old = f.state == FILE_STATE_OPEN ? f.handle : -1;
         int64_t r = create_file_class(&f, other.c_str());
         // F_GETFD fails on a closed descriptor, so success means the old one is still open. When
         // the new file was given the same number, old equals f.handle and the check is skipped,
         // as the number then belongs to the new file. The value -99 matches no expected result,
         // so a leak fails the row.
         if (old >= 0 && old != f.handle && ::fcntl(old, F_GETFD) != -1) {
           CloseFile(old);
           return int64_t{-99};  // the open handle was left behind
         }
         return r;
       },
       {{1, BFILE_CLOSED, 1}, {1, BFILE_CLOSED, 1}, {1, BFILE_CLOSED, 1}}},
      {"create_empty_file", [](_file_class& f, const std::string&) { return int64_t{create_empty_file(&f)}; },
       {{1, BFILE_CLOSED, 0}, {1, BFILE_CLOSED, 0}, {1, BFILE_CLOSED, 0}}},
      {"rewind_file", [](_file_class& f, const std::string&) { return rewind_file(&f); },
       {{-1, BFILE_EMPTY, 0}, {0, BFILE_CLOSED, 1}, {-1, BFILE_CLOSED, 2}}},
      // "line 1\r\nrest" compacts to "line 1\nrest"; the short read leaves BFILE_EOF.
      {"read_compressed", [&](_file_class& f, const std::string&) { return int64_t{read_compressed(&f, buf, 16)}; },
       {{-1, BFILE_EMPTY, 0}, {11, BFILE_EOF, 1}, {-1, BFILE_CLOSED, 2}}},
      {"writef", [](_file_class& f, const std::string&) { return int64_t{writef(&f, "%d\n", 42)}; },
       {{-1, BFILE_EMPTY, 0}, {4, BFILE_CLOSED, 1}, {-1, BFILE_CLOSED, 2}}},
  };
  // Runs each row from each of the three states. Both files are written anew before each run,
  // because earlier operations may have truncated, changed or unlinked them.
  for (const auto& row : rows) {
    for (int state = 0; state < 3; ++state) {
      SCOPED_TRACE(std::string(row.op) + " in state " + std::to_string(state));
      write_text(path, "line 1\r\nrest");
      write_text(other, "other");
      _file_class f;
      enter_state(f, state, path);
      const Expect& e = row.in_state[state];
      int64_t r = row.run(f, path);
      if (e.result == kHandle)
        EXPECT_GE(r, 0);
      else
        EXPECT_EQ(r, e.result);
      // Error and state are read before the clean-up below, since close_and_free changes both: an
      // open object would end up empty.
      EXPECT_EQ(error_file(&f), e.error);
      EXPECT_EQ(state_file(&f), e.state_after);
      // Releases the handle of rows that leave the object open. For an object that is already
      // empty this merely returns -1, as the close_and_free row shows.
      close_and_free(&f);
    }
  }
}

// Follows one object through failures. A failed open leaves it empty and ready for the next call,
// while a failed reopen leaves it closed with its path still held, so close_and_free still
// succeeds and clears the path.
TEST(FileObject, MissingFileAndKeptPath) {
  TempDir dir;
  const std::string missing = dir.file("missing.sdt");
  _file_class f{};
  EXPECT_EQ(open_file(&f, missing.c_str()), -1);
  EXPECT_EQ(f.error, BFILE_OPEN);
  EXPECT_EQ(f.state, FILE_STATE_EMPTY);
  // The result tells whether the file exists, not whether it was opened: 0 here for a missing
  // file, but 1 further down for a file that exists and could not be opened. Callers have to look
  // at the state as well.
  EXPECT_EQ(create_file_class(&f, missing.c_str()), 0);
  EXPECT_EQ(f.error, BFILE_OPEN);
  EXPECT_EQ(exist_file(missing.c_str()), 0);

  // A file that goes away while the object is closed cannot be reopened.
  const std::string path = dir.file("gone.sdt");
  write_text(path, "x");
  ASSERT_GE(open_file(&f, path.c_str()), 0);
  // reopen_file takes no path argument and relies on this stored copy, which is why the copy must
  // survive close_file.
  EXPECT_STREQ(f.path, path.c_str());
  ASSERT_EQ(close_file(&f), 0);
  ::unlink(path.c_str());
  EXPECT_EQ(reopen_file(&f), -1);
  EXPECT_EQ(f.error, BFILE_REOPEN);
  EXPECT_EQ(f.state, FILE_STATE_CLOSED);
  EXPECT_EQ(close_and_free(&f), 0);
  EXPECT_STREQ(f.path, "");

  // A path longer than the object keeps is not opened under a cut name.
  const std::string deep = dir.file(std::string(200, 'd'));
  // The long path is split into a folder of 200 characters and a name of 100, because Linux file
  // systems commonly limit a single name to 255 bytes. Together they exceed 300 characters, so the
  // file can be created but its path does not fit the object.
  ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  const std::string too_long = deep + "/" + std::string(100, 'f');
  write_text(too_long, "x");
  EXPECT_EQ(create_file_class(&f, too_long.c_str()), 1);
  EXPECT_EQ(f.state, FILE_STATE_EMPTY);
  EXPECT_EQ(f.error, BFILE_OPEN);
  EXPECT_EQ(open_file(&f, too_long.c_str()), -1);
  EXPECT_EQ(f.error, BFILE_OPEN);
}

// Checks that create_file truncates an existing file, and that create_empty_file and delete_file
// both give up the handle of an object that is still open.
TEST(FileObject, CreateEmptiesAnExistingFileAndEmptyObjectClosesFirst) {
  TempDir dir;
  const std::string path = dir.file("a.set");
  write_text(path, "old contents");
  _file_class f{};
  int fd = create_file(&f, path.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(size_file(&f), 0);
  EXPECT_EQ(create_empty_file(&f), 1);
  // No other file is opened between the two calls, so the number cannot have been reused and a
  // failing fcntl proves that the handle was closed.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the handle of an open object is closed, not leaked";
  EXPECT_EQ(f.state, FILE_STATE_EMPTY);
  EXPECT_EQ(f.header, nullptr);
  EXPECT_EQ(create_empty_file(nullptr), 0);

  // delete_file frees the object itself, so it needs one made with new. The stack objects
  // elsewhere in these tests end with close_and_free instead.
  _file_class* heap = new _file_class{};
  ASSERT_GE(open_file(heap, path.c_str()), 0);
  delete_file(heap);  // closes and releases; the sanitizers watch for leaks
}

TEST(FileObject, EndOfFileReads) {
  TempDir dir;
  const std::string path = dir.file("five.bin");
  write_text(path, "hello");
  _file_class f{};
  ASSERT_GE(open_file(&f, path.c_str()), 0);
  char buf[16] = {};
  // Reading exactly the five bytes present does not yet count as end of file. BFILE_EOF appears
  // when a read returns fewer bytes than were asked for.
  EXPECT_EQ(read_file(&f, buf, 5), 5);
  EXPECT_EQ(f.error, BFILE_CLOSED);
  rewind_file(&f);
  EXPECT_EQ(read_file(&f, buf, 10), 5) << "a read past the end returns what was there";
  EXPECT_EQ(f.error, BFILE_EOF);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(read_file(&f, buf, 10), 0);
  EXPECT_EQ(f.error, BFILE_EOF);
  // A read of zero bytes at the end still reports BFILE_EOF, so a caller cannot take the error
  // value alone as a sign that bytes were missing.
  EXPECT_EQ(read_file(&f, buf, 0), 0);
  EXPECT_EQ(f.error, BFILE_EOF);
  close_and_free(&f);
}

// Writing text expands each LF to CR LF and returns the bytes written, not the characters given.
// Reading a line drops the line end and returns the length including the terminating zero.
TEST(FileObject, TextLinesWithCrLf) {
  TempDir dir;
  const std::string path = dir.file("lines.txt");
  _file_class f{};
  ASSERT_GE(create_file(&f, path.c_str()), 0);
  // Four characters with two line ends become six bytes. In the next call the seven characters
  // "abc=12\n" become eight.
  EXPECT_EQ(write_file_c(&f, "a\nb\n"), 6);
  EXPECT_EQ(writef(&f, "%s=%d\n", "abc", 12), 8);
  std::string big(2000, 'x');
  EXPECT_EQ(writef(&f, "%s", big.c_str()), -1) << "a text beyond 1024 bytes is refused";
  EXPECT_EQ(f.error, BFILE_WRITE);
  close_and_free(&f);
  // The file holds just the two earlier writes, which shows that the refused long text was dropped
  // whole and not cut to the limit.
  EXPECT_EQ(read_text(path), "a\r\nb\r\nabc=12\r\n");

  // The size is the room in the caller's buffer including the terminating zero, so a size of 4
  // holds "abc". pos_after shows how much of the file was consumed: 5 when CR and LF are both
  // skipped, 4 when the byte after CR is not LF and stays for the next read.
  struct LineCase {
    const char* content;
    int size;
    int result;
    const char* text;
    int64_t pos_after;
  };
  const LineCase cases[] = {
      {"abc\r\nnext", 16, 4, "abc", 5},       // line with CR LF
      {"abc\r\n", 4, 4, "abc", 5},            // CR in the last place that fits
      {"abc\rdef", 16, 4, "abc", 4},          // CR without LF
      {"last", 16, 5, "last", 4},             // last line without CR is a line
      {"abcdefgh\r\n", 4, -3, "abc", 3},      // too long: cut, -3
      {"\r\n", 8, 1, "", 2},                  // empty line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_text(path, c.content);
    ASSERT_GE(open_file(&f, path.c_str()), 0);
    char text[32];
    // The buffer is larger than the biggest size in the table, 16, so text[c.size] lies inside it
    // and must still hold the filler after the read.
    std::memset(text, '#', sizeof text);
    // A line that is too long gives its kept length as a negative number. "abcdefgh" with size 4
    // yields "abc", -3 and position 3, so the next read continues at "d".
    EXPECT_EQ(read_file_c(&f, text, c.size), c.result);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(text[c.size], '#') << "nothing is written beyond the given size";
    EXPECT_EQ(tell_file(&f), c.pos_after);
    close_and_free(&f);
  }
  write_text(path, "");
  ASSERT_GE(open_file(&f, path.c_str()), 0);
  char text[8];
  // An empty file gives -1, whereas an empty line gives 1 for its terminating zero. A reading loop
  // can therefore tell a blank line from the end of the file.
  EXPECT_EQ(read_file_c(&f, text, 8), -1);
  EXPECT_EQ(f.error, BFILE_EOF);
  close_and_free(&f);
}

// Runs of blanks and tabs shrink to one space, and a run of line ends shrinks to one LF. A 0x01
// byte after the kept text marks its end; the returned count leaves it out.
TEST(FileObject, ReadCompressedCompactsTheBytesRead) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string kept;
  };
  std::string inverted;
  // Files with the cfg extension, in either case, are stored with each byte subtracted from 255,
  // so '=' (61) is stored as 194. read_compressed has to undo this before it compacts, or it would
  // not recognise the blanks and line ends.
  for (char c : std::string("k  =\t1\r\n\r\n")) inverted.push_back(static_cast<char>(255 - static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"plain.txt", std::string("a \t b\r\n\r\n\nc"), "a b\nc"},
      {"lead.txt", " \n x", " \n x"},
      {"MVR.CFG", inverted, "k = 1\n"},
      {"m.cfg", inverted, "k = 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    write_text(path, c.content);
    _file_class f{};
    ASSERT_GE(open_file(&f, path.c_str()), 0);
    char buf[64];
    std::memset(buf, '#', sizeof buf);
    int n = read_compressed(&f, buf, 40);
    ASSERT_EQ(n, static_cast<int>(c.kept.size()));
    EXPECT_EQ(std::string(buf, n), c.kept);
    EXPECT_EQ(buf[n], 0x01);
    // The buffer may be used up to the number of bytes read, even where compaction keeps fewer.
    // When nothing is dropped, as with the four bytes of lead.txt, index 4 holds the end mark, so
    // the check moves on to index 5.
    EXPECT_EQ(buf[std::max(c.content.size(), static_cast<size_t>(n) + 1)], '#')
        << "nothing beyond the bytes read is touched";
    close_and_free(&f);
  }
  // The end mark always fits: a buffer of size bytes receives at most size - 1.
  const std::string path = dir.file("full.txt");
  write_text(path, "abcdef");
  _file_class f{};
  ASSERT_GE(open_file(&f, path.c_str()), 0);
  char small[5];
  EXPECT_EQ(read_compressed(&f, small, 4), 3);
  EXPECT_EQ(small[3], 0x01);
  close_and_free(&f);
}

TEST(FileObject, FileNameSeekAndSize) {
  TempDir dir;
  const std::string path = dir.file("run1.sdt");
  write_text(path, "0123456789");
  _file_class f{};
  ASSERT_GE(open_file(&f, path.c_str()), 0);
  char name[64];
  EXPECT_EQ(get_filename(&f, name, sizeof name), 0);
  // The name is the last part of the path with its leading slash and without its extension. A
  // small buffer cuts it: three bytes hold "/r" and the terminating zero, and the call still
  // returns 0.
  EXPECT_STREQ(name, "/run1");
  char tiny[3];
  EXPECT_EQ(get_filename(&f, tiny, sizeof tiny), 0);
  EXPECT_STREQ(tiny, "/r");

  EXPECT_EQ(seek_file(&f, 4, 0), 4);
  EXPECT_EQ(size_file(&f), 10);
  EXPECT_EQ(tell_file(&f), 4) << "size_file restores the position";
  // Origin 1 counts from the current position, so 4 - 2 gives 2. Had size_file left the position
  // at the end, this would give 8.
  EXPECT_EQ(seek_file(&f, -2, 1), 2);
  EXPECT_EQ(seek_file(&f, -20, 0), -1);
  EXPECT_EQ(f.error, BFILE_TELL) << "a failed seek sets BFILE_TELL";
  // Origin 7 is not a known starting point, and it fails in the same way as a position before the
  // start of the file.
  EXPECT_EQ(seek_file(&f, 0, 7), -1);
  EXPECT_EQ(f.error, BFILE_TELL);
  close_and_free(&f);
}

// Sets or clears the immutable flag; false when the file system or the
// process does not allow it.
bool set_immutable(const std::string& path, bool on) {
  // Opening read-only is enough to change the flags, and it also works while the file is
  // immutable, when opening it for writing would fail.
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // The flags are read first and just this one bit is changed, so other attributes of the file
    // are kept.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// The mode bits alone must lead to a read-only handle. Root may normally write to such a file in
// spite of its mode, so the failing write shows that the object looked at the attribute and did
// not rely on the open being refused.
TEST(FileObject, ReadOnlyFilesOpenReadOnly) {
  TempDir dir;
  const std::string path = dir.file("ro.sdt");
  write_text(path, "data");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  _file_class f{};
  ASSERT_GE(open_file(&f, path.c_str()), 0) << "the read-only attribute opens read-only at once";
  char buf[4];
  EXPECT_EQ(read_file(&f, buf, 4), 4);
  EXPECT_EQ(write_file(&f, "x", 1), -1);
  EXPECT_EQ(f.error, BFILE_WRITE);
  close_and_free(&f);
  // create_file_class also opens a file with the read-only attribute. It differs from open_file in
  // the next test, where the attribute gives no hint and the read-write open fails.
  EXPECT_EQ(create_file_class(&f, path.c_str()), 1);
  EXPECT_EQ(f.state, FILE_STATE_OPEN);
  close_and_free(&f);
  EXPECT_EQ(read_text(path), "data");
}

// An immutable file keeps mode bits that permit writing, so the refusal shows up only when a
// read-write open is tried. That is what leads open_file to its second attempt.
TEST(FileObject, OpenFallsBackToReadOnly) {
  TempDir dir;
  const std::string path = dir.file("locked.sdt");
  write_text(path, "data");
  if (!set_immutable(path, true)) {
    if (::geteuid() == 0) GTEST_SKIP() << "no way to make a file unwritable for this user here";
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }
  // Tries the read-write open directly. If it succeeds, the fall-back would not be reached and the
  // test would prove nothing, so it is skipped after the flag is cleared.
  int probe = ::open(path.c_str(), O_RDWR);
  if (probe >= 0) {
    ::close(probe);
    set_immutable(path, false);
    GTEST_SKIP() << "the file stays writable for this user";
  }
  _file_class f{};
  // EXPECT and not ASSERT matters here, because an early return would skip the clearing of the
  // immutable flag at the end.
  EXPECT_GE(open_file(&f, path.c_str()), 0);
  EXPECT_EQ(f.state, FILE_STATE_OPEN);
  char buf[4];
  EXPECT_EQ(read_file(&f, buf, 4), 4);
  close_and_free(&f);
  // create_file_class has no fall-back: the file exists (1) but is not open.
  EXPECT_EQ(create_file_class(&f, path.c_str()), 1);
  EXPECT_EQ(f.state, FILE_STATE_EMPTY);
  EXPECT_EQ(f.error, BFILE_OPEN);
  // An immutable file cannot be deleted, so the flag has to go before TempDir removes the folder.
  set_immutable(path, false);
}

// On Linux, writes to /dev/full fail with "no space left", which gives a disk-full error without
// filling a disk.
TEST(FileObject, FailedWriteIsReported) {
  _file_class f{};
  if (open_file(&f, "/dev/full") < 0) GTEST_SKIP() << "no /dev/full";
  // GenWrFileErr is shared by the whole program and keeps the first failure. It is cleared before
  // the write so that an older error cannot hide this one, and again at the end so that later
  // tests start without it.
  Clear_GenWrFileErr();
  EXPECT_EQ(write_file(&f, "abc", 3), -1);
  EXPECT_EQ(f.error, BFILE_WRITE);
  EXPECT_EQ(GenWrFileErr, kFmtIODiskFull) << "the first failed write's run-time error is kept";
  EXPECT_STRNE(GenWrFileErrStr, "");
  EXPECT_EQ(write_file_c(&f, "a\n"), -1);
  close_and_free(&f);
  Clear_GenWrFileErr();
}

TEST(FileObject, ExistenceAndSize) {
  TempDir dir;
  const std::string path = dir.file("sized.bin");
  write_text(path, std::string(1234, 'z'));
  int64_t size = -1;
  EXPECT_EQ(GetFileSize64(path.c_str(), &size), 0);
  EXPECT_EQ(size, 1234);
  EXPECT_EQ(FileExists64(path.c_str(), nullptr), 1);
  EXPECT_EQ(exist_file(path.c_str()), 1);
  // The preset 99 shows that a failed call stores 0 and does not leave the caller's old value in
  // place.
  size = 99;
  EXPECT_EQ(GetFileSize64(dir.file("none").c_str(), &size), -1);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(FileExists64(dir.path().c_str(), nullptr), 0) << "a folder is not a file";
  // An entry that exists but cannot be opened for reading.
  const std::string dangling = dir.file("dangling");
  // The link itself exists but its target does not, so a check that looked just at the folder
  // entry would find it. FileExists64 must report 0.
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(FileExists64(dangling.c_str(), &size), 0);
}

// Writes four bytes at 5 GiB, an offset that does not fit in 32 bits, then reads them back through
// both the handle functions and the file object. The skipped range reads as zeros and needs no
// disk space where the file system supports holes.
TEST(LargeFile, PositionsAndSizesPastFourGiB) {
  TempDir dir;
  const std::string path = dir.file("big.bin");
  const int64_t five_gib = int64_t{5} << 30;
  int h = OpenLargeFile(path.c_str(), 0, 0, 0);
  ASSERT_NE(h, INVALID_LARGE_FILE);
  EXPECT_EQ(GetLastLargeFileErr(), 0);
  // The position is a product of record number and record size: 5 times 2^30 is 5368709120.
  // Success is reported as 0, not as the new position.
  ASSERT_EQ(SetFilePtr64(h, 5, 1 << 30, 0), 0);
  EXPECT_EQ(WriteLargeFile(h, "tail", 4), 4);
  EXPECT_EQ(CloseLargeFile(h), 0);
  int64_t size = 0;
  ASSERT_EQ(GetFileSize64(path.c_str(), &size), 0);
  EXPECT_EQ(size, five_gib + 4);

  h = OpenLargeFile(path.c_str(), 1, 1, 0);  // read only: always from the start
  ASSERT_NE(h, INVALID_LARGE_FILE);
  ASSERT_EQ(SetFilePtr64(h, static_cast<uint64_t>(five_gib), 1, 0), 0);
  char buf[8] = {};
  // Eight bytes are requested but four remain, so a short count is returned. buf was zeroed
  // before, which ends the string after "tail".
  EXPECT_EQ(ReadLargeFile(h, buf, 8), 4);
  EXPECT_STREQ(buf, "tail");
  // 4 times -2 is -8, counted from the end, which lands four bytes before the 5 GiB mark. The
  // eight bytes read are four zeros from the gap and then "tail".
  EXPECT_EQ(SetFilePtr64(h, 4, -2, 2), 0);  // 8 bytes back from the end
  EXPECT_EQ(ReadLargeFile(h, buf, 8), 8);
  CloseLargeFile(h);

  // The file object works with the same 64-bit positions.
  _file_class f{};
  ASSERT_GE(open_file(&f, path.c_str()), 0);
  EXPECT_EQ(size_file(&f), five_gib + 4);
  EXPECT_EQ(seek_file(&f, five_gib, 0), five_gib);
  EXPECT_EQ(read_file(&f, buf, 4), 4);
  close_and_free(&f);

  h = OpenLargeFile(path.c_str(), 2, 1, 0);  // append
  // Appending adds to the end without a seek, so the size grows from 5 GiB + 4 to 5 GiB + 5.
  EXPECT_EQ(WriteLargeFile(h, "+", 1), 1);
  CloseLargeFile(h);
  GetFileSize64(path.c_str(), &size);
  EXPECT_EQ(size, five_gib + 5);
  h = OpenLargeFile(path.c_str(), 0, 0, 0);  // truncate
  CloseLargeFile(h);
  GetFileSize64(path.c_str(), &size);
  EXPECT_EQ(size, 0);
}

// The message combines the name of the last failed operation with the error number. EBADF
// therefore gives a different text after SetFilePtr64 than after ReadLargeFile, and the text must
// be fetched before the next call fails.
TEST(LargeFile, ErrorsAreStoredWithTheOperation) {
  TempDir dir;
  EXPECT_EQ(OpenLargeFile(dir.file("absent").c_str(), 1, 2, 0), INVALID_LARGE_FILE);
  EXPECT_EQ(GetLastLargeFileErr(), ENOENT);
  std::string text = GetLargeFileErrorString(ENOENT);
  // rfind with start position 0 can match just at the beginning, so a result of 0 means the text
  // starts with this prefix. The system's own wording after it is not checked.
  EXPECT_EQ(text.rfind("OpenLargeFile failed with error " + std::to_string(ENOENT) + ": ", 0), 0u) << text;
  EXPECT_STREQ(GetLargeFileErrorString(0), "");
  EXPECT_EQ(SetFilePtr64(-1, 1, 1, 0), -1);
  EXPECT_EQ(GetLastLargeFileErr(), EBADF);
  EXPECT_EQ(std::string(GetLargeFileErrorString(EBADF)).rfind("SetFilePtr64 failed", 0), 0u);
  EXPECT_EQ(ReadLargeFile(-1, nullptr, 4), -1);
  EXPECT_EQ(std::string(GetLargeFileErrorString(EBADF)).rfind("ReadLargeFile failed", 0), 0u);
  EXPECT_EQ(CloseLargeFile(-1), -1);
}


// FIFOs, sockets and device nodes are no data files: every existence test,
// open and probe refuses them at once instead of waiting for a peer.
TEST(FileObject, SpecialFilesAreRefusedWithoutWaiting) {
  // The default action of SIGALRM ends the process. Opening a FIFO for reading normally waits
  // until some process opens it for writing, and nobody does so here.
  alarm(60);  // a probe that blocks ends the program instead of hanging it
  TempDir dir;
  const std::string fifo = dir.file("pipe.sdt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = dir.file("sock.set");
  const int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sfd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // bind creates the socket's entry in the folder. The path must fit into sun_path; a longer one
  // would be cut above, and the entry would appear under another name.
  ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The system lets /dev/null be opened without waiting, so its refusal shows that the file type
  // is checked and not merely whether an open succeeds.
  for (const std::string& path : {fifo, sock, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    const char* p = path.c_str();
    int64_t size = 7;
    EXPECT_EQ(exist_file(p), 0);
    EXPECT_EQ(FileExists64(p, &size), 0);
    EXPECT_EQ(GetFileSize64(p, &size), -1);
    EXPECT_EQ(FileExists(p, &size), 0);
    EXPECT_EQ(OpenFile(p, kFileReadOnly, kFileOpenAsIs, kFileBinary), -1);
    EXPECT_EQ(OpenFile(p, kFileReadWrite, kFileTruncate, kFileBinary), -1);
    EXPECT_EQ(OpenFile(p, kFileWriteOnly, kFileAppend, kFileBinary), -1);
    GetFmtIOError();
    EXPECT_EQ(OpenLargeFile(p, 1, 2, 0), INVALID_LARGE_FILE);
    EXPECT_EQ(OpenLargeFile(p, 2, 1, 0), INVALID_LARGE_FILE);
    EXPECT_EQ(fopen_regular(p, "rb"), nullptr);
    EXPECT_EQ(fopen_regular(p, "a+"), nullptr);
    _file_class f{};
    EXPECT_EQ(open_file(&f, p), -1);
    EXPECT_EQ(create_file(&f, p), -1);
    create_file_class(&f, p);
    EXPECT_NE(f.state, FILE_STATE_OPEN);
    create_empty_file(&f);
    EXPECT_EQ(open_qvfile(&f, p, nullptr), -1);
    EXPECT_EQ(create_qvfile(&f, p, nullptr), -1);
    unlink_qvfile(&f);
    // The preset 9 makes sure that the call stores 0 itself.
    int writable = 9;
    EXPECT_EQ(MyGetFileWritability(p, &writable), 0);
    EXPECT_EQ(writable, 0);
    EXPECT_EQ(IsPathValid(p), 0);
  }
  EXPECT_LT(check_qv_file_type(fifo.c_str()), 0);
  EXPECT_LT(check_qv_file_type(sock.c_str()), 0);
  // A bare name that is a FIFO in the current folder is not taken as found.
  char file[QV_MAX_PATH] = "pipe.sdt", folder[QV_MAX_PATH] = "/base/";
  // get_dir looks for a bare name in the current folder, so the test moves there for the call. The
  // current folder belongs to the whole process and is restored before the result is checked.
  // Since the FIFO does not count as found, the base folder is put in front of the name.
  const std::string old_cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  get_dir(file, folder, nullptr);
  std::filesystem::current_path(old_cwd);
  EXPECT_STREQ(file, "/base/pipe.sdt");
  ::close(sfd);
  // Cancels the alarm, which would otherwise end the program during a later test.
  alarm(0);
}

// A size equal to the file's length keeps every byte; when nothing can be
// compacted away the byte that has no room is left in the file, not lost.
TEST(FileObject, ReadCompressedKeepsTheLastByte) {
  TempDir dir;
  const std::string path = dir.file("whole.txt");
  write_text(path, "ab\r\ncd");
  _file_class f{};
  ASSERT_GE(open_file(&f, path.c_str()), 0);
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  // Six bytes are read and the CR is dropped, which leaves five characters and room for the end
  // mark at index 5.
  EXPECT_EQ(read_compressed(&f, buf, 6), 5);
  EXPECT_EQ(std::string(buf, 5), "ab\ncd");
  EXPECT_EQ(buf[5], 0x01);
  close_and_free(&f);
  write_text(path, "abcd");
  ASSERT_GE(open_file(&f, path.c_str()), 0);
  // Nothing can be dropped from "abcd", so three characters and the mark fill the four bytes. The
  // file position has to stay before "d", or the next read would miss it.
  EXPECT_EQ(read_compressed(&f, buf, 4), 3);
  EXPECT_EQ(buf[3], 0x01);
  EXPECT_EQ(read_compressed(&f, buf, 4), 1) << "the byte without room comes next";
  EXPECT_EQ(buf[0], 'd');
  close_and_free(&f);
}

}  // namespace
}  // namespace qv
