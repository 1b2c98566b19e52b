// Settings files: identification check, section search, key reading by type
// letter, and the line writer that keeps comments.
#include "common/qv_ini.h"

#include <sys/stat.h>

#include "common/basics_locale.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <algorithm>

namespace qv {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, removed afterwards.
class IniTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
  void TearDown() override {
    for (FILE* f : open_) std::fclose(f);
  }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  FILE* open(const std::string& path, const char* mode = "rb") {
    FILE* f = std::fopen(path.c_str(), mode);
    if (f) open_.push_back(f);
    return f;
  }
  std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  qv_test::TempDir tmp_{"qv_ini"};
  fs::path dir_{tmp_.path()};
  std::vector<FILE*> open_;
};

// One fixture for the reader: CR LF, LF and Ctrl-Z line ends, comments,
// leading blanks, and a section whose name holds another one.
const std::string kFixture =
    "  trv300 settings of the scaler\r\n"
    "; comment line\r\n"
    "\r\n"
    "[trv_module10]\r\n"
    "base = 0x99\r\n"
    "[TRV_MODULE1] ; first module\n"
    "dec = 5;comment\r\n"
    "hex1 = 0x1F\n"
    "HEX2 = 1Fh ; hex\x1A"
    "hexq = 10;h\n"
    ";dec = 99\n"
    "chr = 12\n"
    "\tText = two words   ; comment\n"
    "text2 = abc;def ghi\n"
    "noval =\n"
    "noval = 8\n"
    "noeq 7\n"
    "real = 2.5e3 ; r\n"
    "flt = -1.25\n"
    "lng = -123456789012\n"
    "uns = 4294967295\n"
    "neg = -1\n"
    "big = 99999999999\n"
    "bad = abc\n"
    "other = 3\n"
    "[TRV_MODULE2]\n"
    "dec = 7\n"
    "missing = 1\n";

const char* const kKeys[] = {"DEC",  "HEX1", "HEX2", "HEXQ", "CHR", "TEXT", "TEXT2", "NOVAL", "NOEQ",
                             "REAL", "FLT",  "LNG",  "UNS",  "NEG", "BIG",  "BAD",   "OTHER", "MISSING",
                             "BASE"};
enum { DEC, HEX1, HEX2, HEXQ, CHR, TEXT, TEXT2, NOVAL, NOEQ, REAL, FLT, LNG, UNS, NEG, BIG, BAD, OTHER,
       MISSING, BASE, KEY_COUNT };

struct KeySet {
  explicit KeySet(const char* section) {
    EXPECT_EQ(create_parset(&set, KEY_COUNT, kKeys), 0);
    set.name = section;
  }
  ~KeySet() { free_parset(&set); }
  _ParSet set;
};

TEST_F(IniTest, CheckIfValidReadsOnlyTheFirstNonEmptyLine) {
  struct Case {
    const char* what;
    std::string bytes;
    int expected;
  } cases[] = {
      {"lower case after two blanks", kFixture, 0},
      {"after empty lines of each kind", "\r\n\n\x1A" "xx TRV300 yy\n", 0},
      {"identifier only on the second line", "first line\nTRV300\n", -2},
      {"a line of blanks counts", "   \nTRV300\n", -2},
      {"no line at all", "", -2},
      {"only empty lines", "\n\r\n\n", -2},
      {"300 characters are a line", std::string(294, 'a') + "trv300\n", 0},
      {"301 characters are too many", std::string(295, 'a') + "trv300\n", -4},
      {"last line without line end", "TRV300", 0},
  };
  for (const Case& c : cases) {
    std::string p = write("id.ini", c.bytes);
    EXPECT_EQ(check_if_valid(p.c_str(), "TRV300"), c.expected) << c.what;
  }
  EXPECT_EQ(check_if_valid((dir_ / "absent.ini").c_str(), "TRV300"), -1);
  EXPECT_EQ(check_if_valid(nullptr, "TRV300"), -1);
  // A folder, a FIFO: the same answer as a file that cannot be opened, at once.
  EXPECT_EQ(check_if_valid(dir_.c_str(), "TRV300"), -1);
  const std::string fifo = (dir_ / "fifo.ini").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(check_if_valid(fifo.c_str(), "TRV300"), -1);
}

TEST_F(IniTest, SectionSearch) {
  FILE* f = open(write("s.ini", kFixture));
  ASSERT_NE(f, nullptr);
  // Substring match: the header of module 10 comes first and wins.
  KeySet m1("TRV_MODULE1");
  long pos = get_section_pos(f, &m1.set);
  ASSERT_GT(pos, 0);
  int v = 0;
  EXPECT_EQ(get_parameter(f, &m1.set, pos, BASE, &v, 'I', sizeof v), 1);
  EXPECT_EQ(v, 0x99);

  KeySet m2("TRV_MODULE2");
  long pos2 = get_section_pos(f, &m2.set);
  EXPECT_EQ(pos2, long(kFixture.find("dec = 7")));
  KeySet none("TRV_MODULE3");
  EXPECT_EQ(get_section_pos(f, &none.set), -1);
  EXPECT_EQ(get_section_pos(nullptr, &m2.set), -1);
  KeySet noname(nullptr);
  EXPECT_EQ(get_section_pos(f, &noname.set), -1);
}

TEST_F(IniTest, GetParameterByTypeLetter) {
  FILE* f = open(write("k.ini", kFixture));
  ASSERT_NE(f, nullptr);
  KeySet ks("[TRV_MODULE1]");
  long pos = get_section_pos(f, &ks.set);
  ASSERT_GT(pos, 0);

  struct IntCase {
    int key;
    char type;
    int result;
    long long value;
  } ints[] = {
      {DEC, 'I', 1, 5},            // a comment right after the value
      {HEX1, 'I', 1, 31},          // 0x1F
      {HEX2, 'B', 1, 31},          // 1Fh, the line ended by Ctrl-Z
      {HEXQ, 'I', 1, 16},          // "10;h": the whole word decides hexadecimal
      {NOVAL, 'I', 1, 8},          // a key line without value does not count
      {NOEQ, 'I', 0, -777},        // a line without '=' does not count
      {UNS, 'U', 1, 4294967295LL}, // every 32-bit pattern
      {NEG, 'U', 1, 4294967295LL}, // -1 as unsigned
      {NEG, 'I', 1, -1},
      {BIG, 'I', 1, 2147483647},   // saturates
      {BAD, 'I', 0, -777},         // no number: value untouched, not found
      {MISSING, 'I', 0, -777},     // the key of the next section
      {OTHER, 'I', 1, 3},
  };
  for (const IntCase& c : ints) {
    int v = -777;
    EXPECT_EQ(get_parameter(f, &ks.set, pos, c.key, &v, c.type, sizeof v), c.result) << kKeys[c.key];
    if (c.type == 'U')
      EXPECT_EQ((long long)(unsigned)v, c.value) << kKeys[c.key];
    else
      EXPECT_EQ(v, c.value) << kKeys[c.key];
  }

  long l = 0;
  EXPECT_EQ(get_parameter(f, &ks.set, pos, LNG, &l, 'L', sizeof l), 1);
  EXPECT_EQ(l, -123456789012L);
  char c = 0;
  EXPECT_EQ(get_parameter(f, &ks.set, pos, CHR, &c, 'C', sizeof c), 1);
  EXPECT_EQ(c, '1');
  EXPECT_EQ(get_parameter(f, &ks.set, pos, DEC, &c, 'C', sizeof c), 1);
  EXPECT_EQ(c, '5');
  double d = 0;
  EXPECT_EQ(get_parameter(f, &ks.set, pos, REAL, &d, 'D', sizeof d), 1);
  EXPECT_EQ(d, 2500.0);
  float fl = 0;
  EXPECT_EQ(get_parameter(f, &ks.set, pos, FLT, &fl, 'F', sizeof fl), 1);
  EXPECT_EQ(fl, -1.25f);

  struct TextCase {
    int key;
    const char* value;
  } texts[] = {
      {TEXT, "two words"},   // leading tab, trailing blanks and comment dropped
      {TEXT2, "abc;def ghi"},  // a first word holding ";" is taken whole
      {DEC, "5;comment"},
      {REAL, "2.5e3"},
  };
  for (const TextCase& t : texts) {
    char s[kIniMaxLine + 1] = "untouched";
    EXPECT_EQ(get_parameter(f, &ks.set, pos, t.key, s, 'S', sizeof s), 1) << kKeys[t.key];
    EXPECT_STREQ(s, t.value);
  }

  // Other letters: reported found, nothing stored. X is not read.
  int v = 42;
  EXPECT_EQ(get_parameter(f, &ks.set, pos, DEC, &v, 'Q', sizeof v), 1);
  EXPECT_EQ(get_parameter(f, &ks.set, pos, DEC, &v, 'X', sizeof v), 1);
  EXPECT_EQ(v, 42);

  // Bad calls change nothing.
  EXPECT_EQ(get_parameter(nullptr, &ks.set, pos, DEC, &v, 'I', sizeof v), 0);
  EXPECT_EQ(get_parameter(f, &ks.set, pos, KEY_COUNT, &v, 'I', sizeof v), 0);
  EXPECT_EQ(get_parameter(f, &ks.set, pos, -1, &v, 'I', sizeof v), 0);
  EXPECT_EQ(get_parameter(f, &ks.set, -1, DEC, &v, 'I', sizeof v), 0);
  EXPECT_EQ(get_parameter(f, &ks.set, pos, DEC, &v, 'D', sizeof v), 0);  // int field, double letter
  EXPECT_EQ(v, 42);

  // The value union.
  _ParVal pv{};
  EXPECT_EQ(get_parameter(f, &ks.set, pos, TEXT, &pv, 'S'), 1);
  EXPECT_STREQ(pv.text, "two words");
  EXPECT_EQ(get_parameter(f, &ks.set, pos, HEX1, &pv, 'I'), 1);
  EXPECT_EQ(pv.i, 31);
}

TEST_F(IniTest, LineEndsAndLongLines) {
  // The same key line with CR LF, LF, CR alone and Ctrl-Z reads the same.
  for (const char* end : {"\r\n", "\n", "\r", "\x1A"}) {
    std::string bytes = std::string("ID\n[MAIN]\nDEC = 5") + end + "OTHER = 3" + end;
    FILE* f = open(write("e.ini", bytes));
    ASSERT_NE(f, nullptr);
    KeySet ks("MAIN");
    long pos = get_section_pos(f, &ks.set);
    int v = 0;
    EXPECT_EQ(get_parameter(f, &ks.set, pos, DEC, &v, 'I', sizeof v), 1);
    EXPECT_EQ(v, 5) << "line end " << int(end[0]);
    EXPECT_EQ(get_parameter(f, &ks.set, pos, OTHER, &v, 'I', sizeof v), 1) << "line end " << int(end[0]);
    EXPECT_EQ(v, 3);
  }

  // 300 characters are a line, 301 make the reader stop with -4.
  std::string k300 = "dec = 5 ;" + std::string(300 - 9, 'c');
  std::string k301 = k300 + "c";
  FILE* f = open(write("l.ini", "ID\n[MAIN]\n" + k300 + "\n" + k301 + "\nOTHER = 3\n"));
  ASSERT_NE(f, nullptr);
  KeySet ks("MAIN");
  long pos = get_section_pos(f, &ks.set);
  int v = 0;
  EXPECT_EQ(get_parameter(f, &ks.set, pos, DEC, &v, 'I', sizeof v), 1);
  EXPECT_EQ(get_parameter(f, &ks.set, pos, OTHER, &v, 'I', sizeof v), -4);

  // A section behind the over-long line cannot be told from a missing one
  // by -1: the search reports the damage instead.
  KeySet later("LATER");
  FILE* g = open(write("m.ini", "ID\n[MAIN]\n" + k301 + "\n[LATER]\ndec = 1\n"));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(get_section_pos(g, &later.set), -4);
  EXPECT_GT(get_section_pos(g, &ks.set), 0);  // a section before it is still found
  KeySet absent("ABSENT");
  FILE* h = open(write("n.ini", "ID\n[MAIN]\n" + k300 + "\n"));
  EXPECT_EQ(get_section_pos(h, &absent.set), -1);

  // read_string itself.
  std::rewind(f);
  char s[kIniMaxLine + 1];
  EXPECT_EQ(read_string(f, s, kIniMaxLine), 3);
  EXPECT_STREQ(s, "ID");
  EXPECT_EQ(read_string(f, s, kIniMaxLine), 7);
  EXPECT_EQ(read_string(f, s, kIniMaxLine), 301);
  EXPECT_EQ(read_string(f, s, kIniMaxLine), -4);
  EXPECT_EQ(std::ftell(f), long(3 + 7 + 301 + 301));
}

TEST_F(IniTest, RealsOutOfRangeSaturate) {
  FILE* f = open(write("r.ini", "ID\n[MAIN]\nreal = 1e400\nflt = -1e39\ndec = 1e-400\nbad = x1\n"));
  ASSERT_NE(f, nullptr);
  KeySet ks("MAIN");
  long pos = get_section_pos(f, &ks.set);
  double d = 0;
  EXPECT_EQ(get_parameter(f, &ks.set, pos, REAL, &d, 'D', sizeof d), 1);
  EXPECT_EQ(d, DBL_MAX);
  float fl = 0;
  EXPECT_EQ(get_parameter(f, &ks.set, pos, FLT, &fl, 'F', sizeof fl), 1);
  EXPECT_EQ(fl, -FLT_MAX);
  EXPECT_EQ(get_parameter(f, &ks.set, pos, DEC, &d, 'D', sizeof d), 1);
  EXPECT_EQ(d, 0.0);
  int v = 9;
  EXPECT_EQ(get_parameter(f, &ks.set, pos, BAD, &v, 'I', sizeof v), 0);  // "x1": a hex mark, no digit
  EXPECT_EQ(v, 9);
}

TEST_F(IniTest, LongTextIsCutToTheBuffer) {
  std::string value(kIniMaxLine - 7, 'v');  // the key line is 300 characters
  FILE* f = open(write("t.ini", "ID\n[MAIN]\ntext = " + value + "\n"));
  ASSERT_NE(f, nullptr);
  KeySet ks("MAIN");
  long pos = get_section_pos(f, &ks.set);
  struct {
    char buf[16];
    char guard[16];
  } small;
  std::memset(&small, '#', sizeof small);
  EXPECT_EQ(get_parameter(f, &ks.set, pos, TEXT, small.buf, 'S', sizeof small.buf), 1);
  EXPECT_EQ(std::string(small.buf), std::string(15, 'v'));
  EXPECT_EQ(std::string(small.guard, sizeof small.guard), std::string(16, '#'));

  char whole[kIniMaxLine + 1];
  EXPECT_EQ(get_parameter(f, &ks.set, pos, TEXT, whole, 'S', sizeof whole), 1);
  EXPECT_EQ(std::string(whole), value);
  _ParVal pv;
  EXPECT_EQ(get_parameter(f, &ks.set, pos, TEXT, &pv, 'S'), 1);
  EXPECT_EQ(std::strlen(pv.text), 255u);
}

TEST_F(IniTest, CreateParset) {
  const char* names[] = {"A", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", nullptr};
  _ParSet s;
  ASSERT_EQ(create_parset(&s, 3, names), 0);
  EXPECT_EQ(s.no, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.par[i].id, i);
  EXPECT_STREQ(s.par[1].name, "ABCDEFGHIJKLMNOPQRS");
  EXPECT_STREQ(s.par[2].name, "");
  free_parset(&s);
  EXPECT_EQ(s.par, nullptr);
  EXPECT_EQ(create_parset(&s, -1, names), -1);
}

// The writer keeps the old line's comment and the comment lines below it.
TEST_F(IniTest, WriteModifiedParToFileKeepsComments) {
  const std::string src =
      "ID\n"
      "[MAIN]\n"
      "Dec = 12   ; counts per bin\n"
      "; a note about dec\n"
      "  ; and another\n"
      "hex1 = 3\n"
      "text = two words  ; a name\n"
      "other = 1\n"
      "[NEXT]\n"
      "; the next section\n"
      "missing = 4\n";
  std::string sp = write("src.ini", src);
  FILE* sf = open(sp);
  ASSERT_NE(sf, nullptr);
  KeySet ks("MAIN");
  long pos = get_section_pos(sf, &ks.set);
  ASSERT_GT(pos, 0);

  std::string dp = (dir_ / "dst.ini").string();
  FILE* df = open(dp, "wb");
  ASSERT_NE(df, nullptr);
  char line[kIniMaxLine + 1];

  double d = 2.5;
  // The line after the copied comments ("hex1 = 3") was consumed.
  EXPECT_EQ(WriteModifiedParToFile(sf, &ks.set, pos, DEC, &d, 'D', line, sizeof line, df, 1), 9);
  EXPECT_STREQ(line, "dec = 2.5   ; counts per bin\n");

  EXPECT_EQ(WriteModifiedParToFile(sf, &ks.set, pos, TEXT, "one", 'S', line, sizeof line, df, 1), 10);
  EXPECT_STREQ(line, "text = one  ; a name\n");

  // A key that is not in the section takes nothing from the source.
  int v = 7;
  EXPECT_EQ(WriteModifiedParToFile(sf, &ks.set, pos, MISSING, &v, 'I', line, sizeof line, df, 1), 0);
  EXPECT_STREQ(line, "missing = 7\n");
  // The last key of the file: the source ends below it.
  FILE* sf2 = open(write("src2.ini", "ID\n[MAIN]\nother = 1 ; c\n"));
  long pos2 = get_section_pos(sf2, &ks.set);
  EXPECT_EQ(WriteModifiedParToFile(sf2, &ks.set, pos2, OTHER, &v, 'U', line, sizeof line, df, 1), -4);
  EXPECT_STREQ(line, "other = 7 ; c\n");

  // Without comments, nothing is looked up.
  long l = 255;
  EXPECT_EQ(WriteModifiedParToFile(sf, &ks.set, pos, HEX1, &l, 'X', line, sizeof line, df, 0), 0);
  EXPECT_STREQ(line, "hex1 = 0xff\n");

  EXPECT_EQ(WriteModifiedParToFile(sf, &ks.set, pos, KEY_COUNT, &v, 'I', line, sizeof line, df, 1), -1);
  std::fclose(df);
  open_.erase(std::find(open_.begin(), open_.end(), df));

  EXPECT_EQ(slurp(dp),
            "dec = 2.5   ; counts per bin\n"
            "; a note about dec\n"
            "  ; and another\n"
            "text = one  ; a name\n"
            "missing = 7\n"
            "other = 7 ; c\n"
            "hex1 = 0xff\n");
}

TEST_F(IniTest, WriterFormatsAndBounds) {
  KeySet ks("MAIN");
  std::string dp = (dir_ / "fmt.ini").string();
  FILE* df = open(dp, "wb");
  ASSERT_NE(df, nullptr);
  char line[kIniMaxLine + 1];
  int i = -5;
  unsigned u = 4294967295u;
  long l = -123456789012L;
  char c = 'Q';
  double d = 0.1;
  double big = 1e20;
  float f = 1.5f;
  struct Case {
    const void* v;
    char type;
    const char* expected;
  } cases[] = {
      {&i, 'I', "dec = -5\n"},  {&i, 'B', "dec = -5\n"},
      {&u, 'U', "dec = 4294967295\n"}, {&l, 'L', "dec = -123456789012\n"},
      {&c, 'C', "dec = Q\n"},   {&d, 'D', "dec = 0.1\n"}, {&big, 'D', "dec = 1e+20\n"},
      {&f, 'F', "dec = 1.5\n"}, {"a\nb", 'S', "dec = a\n"},
      {&i, '?', "dec = \n"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(WriteModifiedParToFile(nullptr, &ks.set, -1, DEC, k.v, k.type, line, sizeof line, df, 0), 0);
    EXPECT_STREQ(line, k.expected) << k.type;
  }
  // A long text value is written whole; the copy for the caller is cut.
  std::string value(400, 's');
  char small[8];
  EXPECT_EQ(WriteModifiedParToFile(nullptr, &ks.set, -1, DEC, value.c_str(), 'S', small, sizeof small, df, 0), 0);
  EXPECT_STREQ(small, "dec = s");
  std::fflush(df);
  EXPECT_NE(slurp(dp).find("dec = " + value + "\n"), std::string::npos);

  // A stream that cannot be written.
  FILE* ro = open(write("ro.ini", "x"), "rb");
  EXPECT_EQ(WriteModifiedParToFile(nullptr, &ks.set, -1, DEC, &i, 'I', line, sizeof line, ro, 0), kIniWriteError);
}

// Random files from the characters that matter to the grammar: every reader
// and the writer come back with a valid result and stay inside their buffers
// (the sanitizer build checks the memory).
TEST_F(IniTest, RandomFilesAreReadSafely) {
  static const char kChars[] = "[]=;; \t\r\n\x1A\0xXhH0123456789.-+eEabcTRV_MODULE1DECTEXT";
  const std::string alphabet(kChars, sizeof kChars - 1);
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  KeySet ks("TRV_MODULE1");
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    size_t len = next() % 700;
    for (size_t i = 0; i < len; ++i) bytes.push_back(alphabet[next() % alphabet.size()]);
    std::string p = write("rnd.ini", bytes);
    int valid = check_if_valid(p.c_str(), "TRV");
    EXPECT_TRUE(valid == 0 || valid == -2 || valid == -4) << valid;
    FILE* f = std::fopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    long pos = get_section_pos(f, &ks.set);
    for (int key = 0; key < KEY_COUNT; ++key) {
      for (char type : {'I', 'U', 'L', 'C', 'D', 'F', 'S', 'X'}) {
        union {
          long l;
          double d;
          char text[8];
        } v;
        std::memset(&v, 0, sizeof v);
        int r = get_parameter(f, &ks.set, pos, key, &v, type, type == 'S' ? sizeof v.text : sizeof v);
        EXPECT_TRUE(r == 0 || r == 1 || r == -4) << r;
        if (type == 'S') {
          EXPECT_LT(strnlen(v.text, sizeof v.text), sizeof v.text);
        }
      }
    }
    FILE* df = std::fopen((dir_ / "rnd.out").c_str(), "wb");
    ASSERT_NE(df, nullptr);
    char line[32];
    double d = 1.0;
    int r = WriteModifiedParToFile(f, &ks.set, pos, DEC, &d, 'D', line, sizeof line, df, 1);
    EXPECT_TRUE(r >= 0 || r == -4) << r;
    EXPECT_LT(std::strlen(line), sizeof line);
    std::fclose(df);
    std::fclose(f);
  }
}

TEST_F(IniTest, NumbersIgnoreTheLocale) {
  std::string old = std::setlocale(LC_NUMERIC, nullptr);
  if (!test::use_decimal_comma_locale()) GTEST_SKIP() << "no locale with a decimal comma available";
  KeySet ks("MAIN");
  FILE* f = open(write("n.ini", "ID\n[MAIN]\nreal = 1.5\n"));
  long pos = get_section_pos(f, &ks.set);
  double d = 0;
  EXPECT_EQ(get_parameter(f, &ks.set, pos, REAL, &d, 'D', sizeof d), 1);
  char line[64];
  FILE* df = open((dir_ / "o.ini").string(), "wb");
  WriteModifiedParToFile(nullptr, &ks.set, -1, REAL, &d, 'D', line, sizeof line, df, 0);
  std::setlocale(LC_NUMERIC, old.c_str());
  EXPECT_EQ(d, 1.5);
  EXPECT_STREQ(line, "real = 1.5\n");
}

}  // namespace
}  // namespace qv
