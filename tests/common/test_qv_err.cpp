// The message function: message-file lookup, formatting of hostile formats,
// popups and log, the fatal paths (death tests) and the file write errors.
#include "common/qv_err.h"

#include "common/basics_locale.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/rt/rt_time.h"
#include "platform/rt/rt_toolbox.h"
#include "support/test_env.h"
#ifdef QV_TEST_HEADLESS
#include "platform/rt/headless/headless.h"
#include "platform/rt/headless/ui_script.h"
#include "platform/rt/ui/rt_ui.h"
#endif

namespace qv {
namespace {

namespace fs = std::filesystem;

const std::string kMessages =
    "; message texts of the tests\n"
    "\n"
    "BFILE_CLOSE E  \"File %s is closed\"\n"
    "BFILE_CLOSED E \"never reached: the shorter id comes first\"\n"
    "TABID\tE \"an id ended by a tab\"\n"
    "NOEND\n"
    " LEADBLANK E \"a line beginning with a blank\"\n"
    "1DIGIT E \"a line beginning with a digit\"\n"
    ";SEMI E \"a comment line\"\n"
    "SEVW \t  \t W  \"warning %d of %d\" text after the quote\n"
    "FATALID F \"fatal: %s\"\n"
    "OTHERSEV X \"text of another severity\"\n"
    "NOQUOTE E \"no closing quote\r\n"
    "HOSTILE E \"%s %s %d %n %*d %999999d %p\"\n"
    "NUMBERS E \"%d|%5.2f|%x|%c|%-4s|%u|%%\"\n";

struct Popup {
  std::string title, text;
  int buttons;
};
std::vector<Popup> g_popups;
std::vector<int> g_answers;  // answers given in turn; 2 ("Continue") when empty
int record_popup(const char* title, const char* text, int buttons) {
  g_popups.push_back({title, text, buttons});
  if (g_answers.empty()) return buttons == 2 ? 2 : 1;
  int a = g_answers.front();
  g_answers.erase(g_answers.begin());
  return a;
}

int g_shutdowns = 0;
void recording_shutdown() {
  ++g_shutdowns;
  std::fprintf(stderr, "shutdown %d\n", g_shutdowns);
}

class ErrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    dat_ = (dir_ / "test_err.dat").string();
    out_ = (dir_ / "test_err.out").string();
    std::ofstream(dat_, std::ios::binary) << kMessages;
    StringCopyMax(error_dat, dat_.c_str(), sizeof error_dat);
    StringCopyMax(error_out, out_.c_str(), sizeof error_out);
    errmsg_to_screen = 1;
    errmsg_to_file = 1;
    g_popups.clear();
    g_answers.clear();
    g_shutdowns = 0;
    set_error_popup(record_popup);
    set_shutdown_hook(recording_shutdown);
    setenv("TZ", "UTC", 1);
    tzset();
    SetFakeWallTime(1000000000);
  }
  void TearDown() override {
    ClearFakeWallTime();
    set_error_popup(nullptr);
    set_shutdown_hook(nullptr);
  }
  std::string log() {
    std::ifstream in(out_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  qv_test::TempDir tmp_{"qv_err"};
  fs::path dir_;
  std::string dat_, out_;
};

TEST_F(ErrTest, MessageFileLookup) {
  struct Case {
    const char* id;
    char severity;
    const char* msg;  // prefix, or the whole text when nothing was found
    const char* format;
  } cases[] = {
      {"BFILE_CLOSE", 'E', "E BFILE_CLOSE ", "File %s is closed"},
      {"BFILE_CLOSED", 'E', "E BFILE_CLOSED ", "File %s is closed"},  // a leading part matches
      {"BFILE_CLOS", kErrNotFound, "E BFILE_CLOS Unknown error id !", ""},
      {"TABID", kErrNotFound, "E TABID Unknown error id !", ""},      // tab after the id
      {"NOEND", kErrNotFound, "E NOEND Unknown error id !", ""},      // line end after the id
      {"LEADBLANK", kErrNotFound, "E LEADBLANK Unknown error id !", ""},
      {"1DIGIT", kErrNotFound, "E 1DIGIT Unknown error id !", ""},
      {";SEMI", kErrNotFound, "E ;SEMI Unknown error id !", ""},
      {"SEVW", 'W', "W SEVW ", "warning %d of %d"},  // blanks and tabs before the letter
      {"FATALID", 'F', "F FATALID ", "fatal: %s"},
      {"OTHERSEV", '?', "", "text of another severity"},
      {"NOQUOTE", 'E', "E NOQUOTE ", "no closing quote"},
      {"", kErrNotFound, "E  Unknown error id !", ""},
  };
  for (const Case& c : cases) {
    char format[kErrMsgSize], msg[kErrMsgSize];
    EXPECT_EQ(search_error_id(c.id, format, msg), c.severity) << c.id;
    EXPECT_STREQ(msg, c.msg) << c.id;
    EXPECT_STREQ(format, c.format) << c.id;
  }

  int pos = -1;
  EXPECT_EQ(is_error_id("BFILE_CLOSED", "BFILE_CLOSE E \"x\"", &pos), 1);
  EXPECT_EQ(pos, 11);
  EXPECT_EQ(is_error_id("ABC", "ABC", &pos), 0);

  std::remove(dat_.c_str());
  char format[kErrMsgSize], msg[kErrMsgSize];
  EXPECT_EQ(search_error_id("MAIN_F_NOCONFIG", format, msg), kErrNotFound);
  EXPECT_STREQ(msg, "F Cannot open configuration file");
  EXPECT_EQ(search_error_id("SEVW", format, msg), kErrNotFound);
  EXPECT_STREQ(msg, "F Cannot open error input file");
}

TEST_F(ErrTest, PopupAndLog) {
  EXPECT_EQ(error("BFILE_CLOSED", "/data/a.sdt"), 2);
  ASSERT_EQ(g_popups.size(), 1u);
  EXPECT_EQ(g_popups[0].title, "Error");
  EXPECT_EQ(g_popups[0].text, "     E BFILE_CLOSED File /data/a.sdt is closed");
  EXPECT_EQ(g_popups[0].buttons, 2);
  // The log line: the 24-character ctime text, a blank, ":: ", the message.
  EXPECT_EQ(log(), "Sun Sep  9 01:46:40 2001 :: E BFILE_CLOSED File /data/a.sdt is closed\n");

  g_answers = {1};
  EXPECT_EQ(error("SEVW", 3, 4), 1);
  EXPECT_EQ(g_popups.back().title, "Warning");
  EXPECT_EQ(g_popups.back().text, "     W SEVW warning 3 of 4");
  EXPECT_EQ(error("OTHERSEV"), 2);
  EXPECT_EQ(g_popups.back().title, "Warning");
  EXPECT_EQ(g_popups.back().text, "     text of another severity");

  // Both switches off: no effect at all.
  errmsg_to_screen = 0;
  errmsg_to_file = 0;
  size_t popups = g_popups.size();
  std::string before = log();
  EXPECT_EQ(error("BFILE_CLOSE", "x"), 0);
  EXPECT_EQ(g_popups.size(), popups);
  EXPECT_EQ(log(), before);
  EXPECT_EQ(g_shutdowns, 0);

  EXPECT_STREQ(time_stamp(), "Sun Sep  9 01:46:40 2001\n");
}

#ifdef QV_TEST_HEADLESS
// The run-time's popups, answered through the headless view.
TEST_F(ErrTest, PopupsThroughTheHeadlessView) {
  set_error_popup(nullptr);
  InstallHeadlessView();
  ResetUiScript();
  ClearHeadlessPopupLog();
  SetMouseCursor(VAL_BUSY_CURSOR);
  AnswerNextPopup(1, "BFILE_CLOSED");
  EXPECT_EQ(error("BFILE_CLOSED", "a.sdt"), 1);
  AnswerNextPopup(2, "SEVW");
  EXPECT_EQ(error("SEVW", 1, 2), 2);
  AnswerNextPopup(1, "Fatal");
  EXPECT_EQ(output_error("F X down", 'F'), 1);
  std::vector<UiPopupRequest> shown = HeadlessPopupLog();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, "Error");
  EXPECT_EQ(shown[0].message, "     E BFILE_CLOSED File a.sdt is closed");
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Cancel", "Continue"}));
  EXPECT_EQ(shown[0].active_button, 2);
  EXPECT_EQ(shown[0].enter_button, 2);
  EXPECT_EQ(shown[0].escape_button, 2);
  EXPECT_EQ(shown[1].title, "Warning");
  EXPECT_EQ(shown[2].title, "Fatal Error");
  EXPECT_EQ(shown[2].buttons, (std::vector<std::string>{"Abort"}));
  EXPECT_TRUE(UiScriptFailures().empty());
  EXPECT_TRUE(UiScriptFinished());
  int cursor = 0;
  GetMouseCursor(&cursor);
  EXPECT_EQ(cursor, VAL_BUSY_CURSOR);  // restored after each popup
  SetMouseCursor(VAL_DEFAULT_CURSOR);
  RemoveHeadlessView();
  ResetUiScript();
  EXPECT_EQ(g_shutdowns, 0);
}

#endif

// A message file or log that is a folder or a FIFO answers as one that
// cannot be opened, and never waits for a writer or reader of the FIFO.
TEST_F(ErrTest, MessageFileAndLogThatAreNoFiles) {
  alarm(30);  // a probe that blocks ends the program instead of hanging it
  const std::string folder = (dir_ / "folder").string();
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {folder, fifo}) {
    SCOPED_TRACE(path);
    StringCopyMax(error_dat, path.c_str(), sizeof error_dat);
    char format[kErrMsgSize], msg[kErrMsgSize];
    EXPECT_EQ(search_error_id("SEVW", format, msg), kErrNotFound);
    EXPECT_STREQ(msg, "F Cannot open error input file");
    EXPECT_EQ(search_error_id("MAIN_F_NOCONFIG", format, msg), kErrNotFound);
    EXPECT_STREQ(msg, "F Cannot open configuration file");
  }
  StringCopyMax(error_dat, dat_.c_str(), sizeof error_dat);
  for (const std::string& path : {folder, fifo}) {
    SCOPED_TRACE(path);
    g_popups.clear();
    StringCopyMax(error_out, path.c_str(), sizeof error_out);
    EXPECT_EQ(error("BFILE_CLOSE", "f"), 2);
    ASSERT_EQ(g_popups.size(), 2u);
    EXPECT_EQ(g_popups[1].text, "     Cannot open output file " + path);
  }
  alarm(0);
}

// A symlink in place of the log is never followed: whatever it points at
// stays as it was, and the message says the log cannot be opened.
TEST_F(ErrTest, LogThatIsASymlinkIsRefused) {
  const std::string target = (dir_ / "elsewhere.txt").string();
  std::ofstream(target, std::ios::binary) << "keep";
  const std::string link = (dir_ / "link.out").string();
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  StringCopyMax(error_out, link.c_str(), sizeof error_out);
  EXPECT_EQ(error("BFILE_CLOSE", "f"), 2);
  ASSERT_EQ(g_popups.size(), 2u);
  EXPECT_EQ(g_popups[1].text, "     Cannot open output file " + link);
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  // The same message reaches an ordinary log.
  g_popups.clear();
  StringCopyMax(error_out, out_.c_str(), sizeof error_out);
  error("BFILE_CLOSE", "f");
  EXPECT_NE(log().find("File f is closed"), std::string::npos) << log();
}

TEST_F(ErrTest, LogThatCannotBeOpened) {
  std::string bad = (dir_ / "no_such_dir" / "x.out").string();
  StringCopyMax(error_out, bad.c_str(), sizeof error_out);
  EXPECT_EQ(error("BFILE_CLOSE", "f"), 2);
  ASSERT_EQ(g_popups.size(), 2u);
  EXPECT_EQ(g_popups[1].title, "Warning");
  EXPECT_EQ(g_popups[1].text, "     Cannot open output file " + bad);

  // Without the popup switch the message itself is shown first.
  g_popups.clear();
  errmsg_to_screen = 0;
  EXPECT_EQ(error("BFILE_CLOSE", "f"), 0);
  ASSERT_EQ(g_popups.size(), 2u);
  EXPECT_EQ(g_popups[0].text, "     E BFILE_CLOSE File f is closed");
  EXPECT_EQ(g_shutdowns, 0);
}

// Formats from the message file meet only the arguments really passed.
TEST(FormatMessage, HostileAndOrdinaryFormats) {
  const std::string str = "str";
  struct Case {
    const char* format;
    std::vector<ErrArg> args;
    const char* expected;
  } cases[] = {
      {"%s %s %d", {make_err_arg("one")}, "one %s %d"},
      {"%n%d", {make_err_arg(5)}, "%n5"},
      {"%*d|%.*f", {make_err_arg(5), make_err_arg(1.5)}, "%*d|%.*f"},
      {"%s", {make_err_arg(42)}, "%s"},
      {"%d", {make_err_arg("text")}, "%d"},
      {"%f", {make_err_arg(2)}, "2.000000"},
      {"%x %u", {make_err_arg(-1), make_err_arg(short(-1))}, "ffffffff 65535"},
      {"%ld %lld %hd", {make_err_arg(7L), make_err_arg(8LL), make_err_arg(9)}, "7 8 9"},
      {"%s", {make_err_arg(static_cast<const char*>(nullptr))}, "(null)"},
      {"%s", {make_err_arg(str)}, "str"},
      {"100%% %c", {make_err_arg('A')}, "100% A"},
      {"%5.2f|%-4s|%03d", {make_err_arg(3.14159), make_err_arg("ab"), make_err_arg(7)}, " 3.14|ab  |007"},
      {"%.3e", {make_err_arg(12345.678f)}, "1.235e+04"},
      {"trailing %", {}, "trailing %"},
      {"%hh", {make_err_arg(1)}, "%hh"},
      {"%y", {make_err_arg(1)}, "%y"},
  };
  for (const Case& c : cases) {
    char buf[kErrMsgSize];
    format_message(buf, sizeof buf, c.format, c.args);
    EXPECT_STREQ(buf, c.expected) << c.format;
  }

  // Cut at the buffer, whatever the width asks for.
  char small[8];
  EXPECT_EQ(format_message(small, sizeof small, "%999999999d", std::vector<ErrArg>{make_err_arg(1)}), 7u);
  EXPECT_EQ(std::strlen(small), 7u);
  std::string longtext(2000, 'L');
  char buf[kErrMsgSize];
  EXPECT_EQ(format_message(buf, sizeof buf, "<%s>", std::vector<ErrArg>{make_err_arg(longtext.c_str())}),
            size_t(kErrMsgSize - 1));
}

TEST(FormatMessage, RandomFormatsAreSafe) {
  static const char kChars[] = "%%%-+ #0123456789.*hlLqjztI64diuoxXcfFeEgGaAspn ab";
  uint32_t seed = 777;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  const std::vector<ErrArg> args = {make_err_arg(-7), make_err_arg("text"), make_err_arg(1.5),
                                    make_err_arg(static_cast<const char*>(nullptr)), make_err_arg(255u)};
  for (int round = 0; round < 2000; ++round) {
    std::string format;
    for (size_t i = next() % 40; i > 0; --i) format.push_back(kChars[next() % (sizeof kChars - 1)]);
    char buf[64];
    size_t n = format_message(buf, sizeof buf, format.c_str(), std::span<const ErrArg>(args.data(), next() % 6));
    EXPECT_EQ(n, std::strlen(buf)) << format;
    EXPECT_LT(n, sizeof buf);
  }
}

TEST_F(ErrTest, HostileMessageFileIsSafe) {
  // A 2000-character format, and a line whose part behind character 511
  // would look like a message line of its own.
  std::string longline = "LONGID E \"" + std::string(2000, 'x') + " %s %s %s %d\"\n";
  std::string padded = "PAD E \"" + std::string(504, 'p') + "ID_AFTER E \"wrong %s\"\n";
  std::ofstream(dat_, std::ios::binary | std::ios::app) << longline << padded << "ID_AFTER E \"after %s\"\n";

  EXPECT_EQ(error("HOSTILE", "only"), 2);
  ASSERT_FALSE(g_popups.empty());
  EXPECT_EQ(g_popups.back().text, "     E HOSTILE only %s %d %n %*d %999999d %p");

  EXPECT_EQ(error("LONGID", "a"), 2);
  std::string msg = g_popups.back().text.substr(5);
  // The line is cut at 511 characters, so 501 of its 'x' remain.
  EXPECT_EQ(msg, "E LONGID " + std::string(501, 'x'));
  std::string lg = log();
  EXPECT_EQ(lg.substr(lg.size() - msg.size() - 29), "Sun Sep  9 01:46:40 2001 :: " + msg + "\n");

  EXPECT_EQ(error("ID_AFTER", "x"), 2);
  EXPECT_EQ(g_popups.back().text, "     E ID_AFTER after x");
}

TEST_F(ErrTest, NumbersIgnoreTheLocale) {
  std::string old = std::setlocale(LC_NUMERIC, nullptr);
  if (!test::use_decimal_comma_locale()) GTEST_SKIP() << "no locale with a decimal comma available";
  EXPECT_EQ(error("NUMBERS", -3, 1.5, 255, 'z', "ab", 7u), 2);
  std::setlocale(LC_NUMERIC, old.c_str());
  EXPECT_EQ(g_popups.back().text, "     E NUMBERS -3| 1.50|ff|z|ab  |7|%");
}

TEST_F(ErrTest, WriteErrorsOfTheFileObject) {
  Clear_GenWrFileErr();
  EXPECT_EQ(Check_GenWrFileErr(), 0);
  Set_GenWrFileErr(28, "No space left on device");
  Set_GenWrFileErr(5, "later error");
  EXPECT_EQ(GenWrFileErr, 28);
  EXPECT_EQ(Check_GenWrFileErr(), 28);
  ASSERT_EQ(g_popups.size(), 1u);
  EXPECT_EQ(g_popups[0].title, "General Writing File Error");
  EXPECT_EQ(g_popups[0].text, "No space left on device");
  EXPECT_EQ(GenWrFileErr, 0);
  EXPECT_STREQ(GenWrFileErrStr, "");
  // A code without text is cleared silently.
  Set_GenWrFileErr(5, "");
  EXPECT_EQ(Check_GenWrFileErr(), 0);
  EXPECT_EQ(GenWrFileErr, 0);
  EXPECT_EQ(g_popups.size(), 1u);
}

// ---- fatal paths: shutdown once, "  Fatal error - ...", exit code 2 ----

using ErrDeathTest = ErrTest;

// Runs error() in the child with the standard output joined to the standard
// error, so the fatal line can be matched.
template <class... A>
void fatal_call(const char* id, A... a) {
  std::fflush(stdout);
  dup2(2, 1);
  error(id, a...);
  std::fprintf(stderr, "error() returned\n");
  std::exit(0);
}

TEST_F(ErrDeathTest, FatalPaths) {
  EXPECT_EXIT(fatal_call("FATALID", "disk"), ::testing::ExitedWithCode(2),
              "shutdown 1\n  Fatal error - F FATALID fatal: disk\n");
  EXPECT_EXIT(fatal_call("NO_SUCH_ID", "x"), ::testing::ExitedWithCode(2),
              "shutdown 1\n  Fatal error - E NO_SUCH_ID Unknown error id !\n");
  // A popup answered with 0 makes any message fatal.
  g_answers = {0};
  EXPECT_EXIT(fatal_call("SEVW", 1, 2), ::testing::ExitedWithCode(2),
              "shutdown 1\n  Fatal error - W SEVW warning 1 of 2\n");
  // Fatal even with both switches off.
  errmsg_to_screen = 0;
  errmsg_to_file = 0;
  EXPECT_EXIT(fatal_call("FATALID", "quiet"), ::testing::ExitedWithCode(2),
              "shutdown 1\n  Fatal error - F FATALID fatal: quiet\n");
  // The popup switch is off here; the log shows the fatal messages above.
  errmsg_to_file = 1;
  std::remove(dat_.c_str());
  EXPECT_EXIT(fatal_call("SEVW", 1, 2), ::testing::ExitedWithCode(2),
              "shutdown 1\n  Fatal error - F Cannot open error input file\n");
  EXPECT_NE(log().find(":: F Cannot open error input file\n"), std::string::npos);
}

void shutdown_that_fails() {
  recording_shutdown();
  error("FATALID", "during shutdown");
}

TEST_F(ErrDeathTest, FatalMessageDuringShutdownDoesNotRecurse) {
  set_shutdown_hook(shutdown_that_fails);
  EXPECT_EXIT(fatal_call("FATALID", "first"), ::testing::ExitedWithCode(2),
              "shutdown 1\n  Fatal error - F FATALID fatal: during shutdown\n$");
  std::string lg = log();
  EXPECT_NE(lg.find(":: F FATALID fatal: first\n"), std::string::npos);
  EXPECT_NE(lg.find(":: F FATALID fatal: during shutdown\n"), std::string::npos);
}

TEST_F(ErrDeathTest, ErrorStrShowsLogsAndEnds) {
  errmsg_to_screen = 0;
  errmsg_to_file = 0;
  EXPECT_EQ(error_str(nullptr, 'E'), 0);
  EXPECT_EQ(error_str("E composed", 'E'), 1);
  EXPECT_EQ(g_popups.size(), 1u);
  EXPECT_NE(log().find(":: E composed\n"), std::string::npos);
  EXPECT_EXIT((std::fflush(stdout), dup2(2, 1), error_str("F composed", 'F')), ::testing::ExitedWithCode(2),
              "shutdown 1\n  Fatal error - F composed\n");
}

#ifdef QV_TEST_HEADLESS
// A popup that nothing answers in a headless run (the view says so on
// stderr) leaves an error or a warning what it is: the program goes on, no
// shutdown, no "Fatal error". A fatal message still ends the program.
TEST_F(ErrDeathTest, UnansweredHeadlessPopupIsNoFatalEnd) {
  set_error_popup(nullptr);
  auto unanswered = [](const char* id) {
    InstallHeadlessView();
    ResetUiScript();
    std::fflush(stdout);
    dup2(2, 1);
    std::fprintf(stderr, "result %d\n", std::strcmp(id, "SEVW") == 0 ? error(id, 1, 2) : error(id, "x"));
    std::fflush(stderr);
    std::exit(g_shutdowns);
  };
  EXPECT_EXIT(unanswered("BFILE_CLOSED"), ::testing::ExitedWithCode(0), "result 2\n$");
  EXPECT_EXIT(unanswered("SEVW"), ::testing::ExitedWithCode(0), "result 2\n$");
  EXPECT_EXIT(unanswered("FATALID"), ::testing::ExitedWithCode(2), "  Fatal error - F FATALID fatal: x\n");
}
#endif

}  // namespace
}  // namespace qv
