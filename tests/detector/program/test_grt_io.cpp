// Setup files: writing, reading back, the setup text's lines and bad lines,
// the information lines and a save that fails.
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/qv_apps.h"
#include "common/qv_setup_text.h"
#include "common/qvfile.h"
#include "detector/program/grt_io.h"
#include "tests/detector/program/grt_prog_util.h"

using namespace std::string_literals;

namespace {

using grtprog::CountMessages;
using grtprog::F;
using grtprog::I;
using grtprog::S;

// Reads the whole file in binary, so that NULs and line ends arrive unchanged and two saves can be
// compared byte for byte. A file that cannot be opened gives an empty string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Setup text from lines: NUL after each, one more at the end.
std::string Text(const std::vector<std::string>& lines) {
  std::string s;
  // The NUL is appended as a character, since a "\0" literal would add nothing. Text({"a"}) is
  // three bytes: 'a', NUL, NUL.
  for (const auto& l : lines) s += l + '\0';
  return s + '\0';
}

// Undoes Text: takes lines until an empty one, which the extra NUL at the end forms. c_str()
// guarantees a NUL behind the last character, so an unterminated last line ends there and the step
// past it leaves the loop.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size() && text[pos]) {
    out.emplace_back(text.c_str() + pos);
    pos += out.back().size() + 1;
  }
  return out;
}

class GrtIo : public grtprog::ProgFixture {
 protected:
  // Puts the body between the begin and end lines, either of which can be left out to test the
  // bounds of the section, and applies the text in mode 2. Messages are not cleared here; a test
  // that counts them clears them first.
  void Apply(const std::vector<std::string>& body, bool with_begin = true, bool with_end = true) {
    std::vector<std::string> l;
    if (with_begin) l.push_back("SYS_PARA_BEGIN:");
    l.insert(l.end(), body.begin(), body.end());
    if (with_end) l.push_back("SYS_PARA_END:");
    const std::string t = Text(l);
    qv::load_setup(t.data(), t.size(), 2);
  }
};

// Saves two modules, throws their parameter sets away, loads the file into new sets and compares
// 16 parameters per module. They are compared as formatted text, so one comparison fits all value
// types.
TEST_F(GrtIo, RoundTripOfTwoSimulatedModules) {
  ASSERT_EQ(InitSim({0, 1}), 0);
  ASSERT_EQ(qv::set_module_parameter(0, qv::MP_C1_GAIN_HV, F(12.5f)), 0);
  ASSERT_EQ(qv::set_module_parameter(1, qv::MP_C3_COOLCURR, F(1.25f)), 0);
  ASSERT_EQ(qv::set_module_parameter(1, qv::MP_DIGOUT, I(129)), 0);
  ASSERT_EQ(qv::set_module_parameter(0, qv::MP_C2_M5, I(1)), 0);
  ASSERT_EQ(qv::set_module_parameter(1, qv::MP_SN, S("sim7")), 0);
  const std::string path = dir_ / "Run.Two.set";
  ASSERT_EQ(qv::save(path, nullptr), 0);

  // The file: this program's identification and revision word 0x5CF.
  const std::string bytes = Slurp(path);
  ASSERT_GE(bytes.size(), 42u);
  // The word is stored low byte first, CF then 05. Without the casts a signed char would make 0xCF
  // negative and its sign bits would spoil the OR.
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]) | (static_cast<uint8_t>(bytes[1]) << 8), 0x5CF);
  char ident[64] = {};
  qv::qv_file_ident_text(qv::QV_APP_GRT, 1, ident, sizeof ident);
  EXPECT_STREQ(qv::setup_identifier(), ident);
  EXPECT_NE(bytes.find("GRT Setup File"), std::string::npos);
  // Modules count from 1 in the file but from 0 in the calls, so index 1 is written as #MP2.
  EXPECT_NE(bytes.find("#MP2 [MP_C3_COOLCURR,F,1.25]"), std::string::npos);
  EXPECT_NE(bytes.find("#MP1 [MP_C1_GAIN_HV,F,12.5]"), std::string::npos);

  // Fresh sets, then load.
  std::vector<std::string> before[2];
  for (int m = 0; m < 2; ++m) {
    for (int id = 0; id < 16; ++id) {
      char b[300];
      qv::format_setup_value(qv::parameter_type(qv::g_grt.mod[m], id),
                             qv::read_module_parameter(m, id), b, sizeof b);
      before[m].push_back(b);
    }
    // The pointer is cleared after the delete, so that no freed set stays reachable and the create
    // call below starts from empty slots.
    qv::delete_parameter_set(qv::g_grt.mod[m]);
    qv::g_grt.mod[m] = nullptr;
  }
  ASSERT_EQ(qv::grt_create_parameter_sets(), 0);
  // 129 was set before the save. Reading 0 here shows that the new set kept nothing, so a match
  // after the load must come from the file.
  EXPECT_EQ(qv::read_module_parameter(1, qv::MP_DIGOUT).i, 0);
  ASSERT_EQ(qv::load(path, 3, 1), 0);
  for (int m = 0; m < 2; ++m)
    for (int id = 0; id < 16; ++id) {
      char b[300];
      qv::format_setup_value(qv::parameter_type(qv::g_grt.mod[m], id),
                             qv::read_module_parameter(m, id), b, sizeof b);
      // The snapshot holds "sim7" as it was set, so this one entry cannot be compared with it.
      if (id == qv::MP_SN && m == 1)
        EXPECT_STREQ(b, "SIM7");  // lines are upper-cased
      else
        EXPECT_EQ(before[m][id], b) << m << " " << id;
    }
  // The driver got the values too.
  float v = 0;
  // Asks the driver instead of the parameter set: a load that filled just the sets would pass the
  // loop above and fail here.
  ASSERT_EQ(qv::GRT_get_parameter(1, 12, &v), 0);
  EXPECT_FLOAT_EQ(v, 1.25f);
  EXPECT_TRUE(grtprog::Messages().empty());
  EXPECT_EQ(qv::load(path, 1, 0), 0);   // identification only
  EXPECT_EQ(qv::load(path, 2, 2), -1);  // nothing to read, no message
  EXPECT_TRUE(grtprog::Messages().empty());
  EXPECT_EQ(qv::g_grt.setup_file.state, 0);
}

TEST_F(GrtIo, SetupTextOfActiveModulesOnly) {
  // The frame alone: 15 characters and a NUL, 13 characters and a NUL, then the closing NUL make
  // 31.
  EXPECT_EQ(qv::store_setup(nullptr, 0), 31);  // no module active
  ASSERT_EQ(InitSim({2}), 0);
  ASSERT_EQ(qv::set_module_parameter(2, qv::MP_C3_GAIN_HV, F(100.0f)), 0);
  ASSERT_EQ(qv::set_module_parameter(2, qv::MP_C3_COOLVOLT, F(0.5f)), 0);
  // 2^-17 is 7.62939453125e-06, which the setup text gives rounded to eight significant digits.
  ASSERT_EQ(qv::set_module_parameter(2, qv::MP_C3_COOLCURR, F(0x1p-17f)), 0);  // exact in a float
  const std::string t = qv::store_setup_text();
  EXPECT_EQ(static_cast<int>(t.size()), qv::store_setup(nullptr, 0));
  const auto l = Lines(t);
  // 16 parameters of the one active module plus the begin and end lines. A parameter added or
  // moved shifts the indexes checked below.
  ASSERT_EQ(l.size(), 18u);
  EXPECT_EQ(l.front(), "SYS_PARA_BEGIN:");
  EXPECT_EQ(l[1], "#MP3 [MP_SN,S,]");
  EXPECT_EQ(l[2], "#MP3 [MP_C1_P5,B,0]");
  EXPECT_EQ(l[9], "#MP3 [MP_DIGOUT,I,0]");
  EXPECT_EQ(l[11], "#MP3 [MP_C3_COOLVOLT,F,0.5]");
  EXPECT_EQ(l[12], "#MP3 [MP_C3_COOLCURR,F,7.6293945e-06]");
  EXPECT_EQ(l[13], "#MP3 [MP_C3_GAIN_HV,F,100]");
  EXPECT_EQ(l.back(), "SYS_PARA_END:");
  // A buffer too small gets nothing.
  std::string small(10, 'x');
  // The return value is still the size needed, so a caller can tell from it that the buffer was
  // too short.
  EXPECT_EQ(qv::store_setup(small.data(), small.size()), static_cast<int>(t.size()));
  EXPECT_EQ(small, std::string(10, 'x'));
}

TEST_F(GrtIo, BadLinesAreReportedAndSkipped) {
  ASSERT_EQ(InitSim({0}), 0);
  struct Case {
    const char* line;
    const char* id;  // message expected, null for none
  };
  // Module numbers start at 1, so #MP0 is as wrong as #MP9. The ids tell a malformed line
  // (IO_ERR_USCMD) from an unknown key and from a type letter that does not fit the parameter.
  const Case cases[] = {
      {"#MP9 [MP_DIGOUT,I,5]", "IO_ERR_USCMD"},
      {"#MP0 [MP_DIGOUT,I,5]", "IO_ERR_USCMD"},
      {"MP1 [MP_DIGOUT,I,5]", "IO_ERR_USCMD"},
      {"#MP1 [MP_NOPE,I,5]", "UNKNOWN_PAR"},
      {"#MP1 [MP_DIGOUT,F,5]", "WRONG_TYPE"},
      {"#MP1 [MP_DIGOUT,I,5", "IO_ERR_USCMD"},
      {"#MP1 [MP_DIGOUT", "IO_ERR_USCMD"},
      {"#MP1 MP_DIGOUT,I,5]", "IO_ERR_USCMD"},
      {"#MP1 [MP_DIGOUT,I", "IO_ERR_USCMD"},
      {"#MP2 [MP_DIGOUT,I,9]", nullptr},  // inactive module: skipped silently
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    grtprog::Messages().clear();
    Apply({c.line});
    if (c.id) {
      EXPECT_EQ(CountMessages(c.id), 1);
      EXPECT_EQ(grtprog::Messages().size(), 1u);
    } else {
      EXPECT_TRUE(grtprog::Messages().empty());
    }
    // No line may leave its 5 behind, not even the one that lacks just the closing bracket.
    EXPECT_EQ(qv::read_module_parameter(0, qv::MP_DIGOUT).i, 0);
  }
  // Skipping also means not storing: the 9 is absent from the inactive module's set.
  EXPECT_EQ(qv::read_module_parameter(1, qv::MP_DIGOUT).i, 0);
  // The WRONG_TYPE message names the key, the letter read and 0.
  grtprog::Messages().clear();
  Apply({"#MP1 [MP_DIGOUT,F,5]"});
  ASSERT_EQ(grtprog::Messages().size(), 1u);
  EXPECT_NE(grtprog::Messages()[0].find("MP_DIGOUT in the setup (type F, 0)"), std::string::npos);

  // Lower case is understood; "X" is taken for every parameter; a bad line
  // does not stop the following ones.
  grtprog::Messages().clear();
  // Of these four lines just "garbage" gives a malformed-line message. The 17 stored here is the
  // reference value for the rest of the test.
  Apply({"#mp1 [mp_digout,i,17]", "garbage", "#MP1 [MP_C1_GAIN_HV,X,33.5]", "#MP1 [MP_C2_P5,X,1]"});
  EXPECT_EQ(qv::read_module_parameter(0, qv::MP_DIGOUT).i, 17);
  EXPECT_FLOAT_EQ(qv::read_module_parameter(0, qv::MP_C1_GAIN_HV).f, 33.5f);
  EXPECT_EQ(qv::read_module_parameter(0, qv::MP_C2_P5).i, 1);
  EXPECT_EQ(CountMessages("IO_ERR_USCMD"), 1);

  // Over-long keys and values are cut, and nothing reads past the text.
  grtprog::Messages().clear();
  Apply({"#MP1 [" + std::string(400, 'K') + ",I,1]"});
  ASSERT_EQ(CountMessages("UNKNOWN_PAR"), 1);
  // Of the 400 letters the message shows 257: the space pins the end of the key, and the next
  // check rules out a longer run.
  EXPECT_NE(grtprog::Messages()[0].find(std::string(257, 'K') + " "), std::string::npos);
  EXPECT_EQ(grtprog::Messages()[0].find(std::string(258, 'K')), std::string::npos);
  // The s suffix keeps the embedded NUL, at which a plain literal would end. The last line has
  // neither bracket nor NUL, so the size passed is the sole mark of the end, and 99 must not be
  // stored.
  const std::string cut = "SYS_PARA_BEGIN:\0#MP1 [MP_DIGOUT,I,99"s;
  qv::load_setup(cut.data(), cut.size(), 2);  // no terminator at all
  EXPECT_EQ(qv::read_module_parameter(0, qv::MP_DIGOUT).i, 17);
  // Only mode 2 applies.
  const std::string t = Text({"SYS_PARA_BEGIN:", "#MP1 [MP_DIGOUT,I,3]", "SYS_PARA_END:"});
  // The text is well formed, so the mode is the one reason why DIGOUT stays at 17 and does not
  // become 3.
  qv::load_setup(t.data(), t.size(), 0);
  EXPECT_EQ(qv::read_module_parameter(0, qv::MP_DIGOUT).i, 17);
}

TEST_F(GrtIo, SectionBounds) {
  ASSERT_EQ(InitSim({0}), 0);
  // Without a begin line there is no section to read, so "nonsense" is not even reported.
  Apply({"#MP1 [MP_DIGOUT,I,5]", "nonsense"}, false, true);
  EXPECT_EQ(qv::read_module_parameter(0, qv::MP_DIGOUT).i, 0);
  EXPECT_TRUE(grtprog::Messages().empty());
  // A missing end line does not void the section: it runs to the end of the text and both lines
  // count.
  Apply({"#MP1 [MP_DIGOUT,I,5]", "#MP1 [MP_C1_P5,B,1]"}, true, false);
  EXPECT_EQ(qv::read_module_parameter(0, qv::MP_DIGOUT).i, 5);
  EXPECT_EQ(qv::read_module_parameter(0, qv::MP_C1_P5).i, 1);
  // Lines behind the end line are not applied.
  Apply({"#MP1 [MP_DIGOUT,I,6]", "SYS_PARA_END:", "#MP1 [MP_DIGOUT,I,7]"});
  // Apply adds its own end line after the 7, but the first end line closes the section, so 6
  // stays.
  EXPECT_EQ(qv::read_module_parameter(0, qv::MP_DIGOUT).i, 6);
}

TEST_F(GrtIo, InformationLines) {
  struct TitleCase {
    const char* fname;
    const char* title;
  };
  // The title is the file name without its folder, cut at the first dot: "run.01.set" gives "run",
  // while the dot in "/a.b/" does not count.
  const TitleCase titles[] = {{"/data/run.01.set", "run"}, {"x.set", "x"}, {"/a.b/Plain", "Plain"}};
  qv::GrtInfoLine l[8];
  for (const auto& c : titles) {
    qv::fillfilehdr(c.fname, l, nullptr);
    EXPECT_EQ(std::string(l[0].text), std::string("TITLE : ") + c.title);
  }
  EXPECT_EQ(l[0].value_pos, 8);
  EXPECT_STREQ(l[2].text, "REVISION : 2.40");
  EXPECT_STREQ(l[1].text, "VERSION : 1");
  EXPECT_STREQ(l[5].text, "AUTHOR : System");
  EXPECT_STREQ(l[6].text, "COMPANY : Unknown");
  EXPECT_STREQ(l[7].text, "CONTENTS : Autoconfiguration setup file made by system on exit");
  // value_pos is the offset of the value behind the label and its " : ". "VERSION : " has 10
  // characters, so its value starts at 10.
  const int pos[8] = {8, 10, 11, 7, 7, 9, 10, 11};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(l[i].value_pos, pos[i]) << i;

  const std::string long_value(200, 'v');
  const char* values[qv::kGrtHeaderValues] = {};
  values[1] = "3";
  values[5] = "";
  values[6] = long_value.c_str();
  // With an array passed, the defaults change: an empty author becomes "Unknown", and contents
  // without a value stay empty instead of getting the autoconfiguration sentence.
  qv::fillfilehdr("x.set", l, values);
  EXPECT_STREQ(l[1].text, "VERSION : 3");
  EXPECT_STREQ(l[5].text, "AUTHOR : Unknown");
  EXPECT_STREQ(l[7].text, "CONTENTS : ");
  // The text is cut to 127 characters. "COMPANY : " takes 10 of them, so 117 of the 200 letters
  // remain.
  EXPECT_EQ(std::strlen(l[6].text), 127u);
}

TEST_F(GrtIo, FailedSaveKeepsTheOldFile) {
  ASSERT_EQ(InitSim({0}), 0);
  const std::string path = dir_ / "keep.set";
  ASSERT_EQ(qv::save(path, nullptr), 0);
  const std::string old = Slurp(path);
  // Makes the next save differ from the first, so that a file replaced in spite of the failure
  // would show in the comparison.
  ASSERT_EQ(qv::set_module_parameter(0, qv::MP_DIGOUT, I(3)), 0);
  qv::grt_fail_next_save();
  EXPECT_EQ(qv::save(path, nullptr), -1);
  EXPECT_EQ(CountMessages("BFILE_WRITE"), 1);
  EXPECT_EQ(Slurp(path), old);
  EXPECT_EQ(qv::g_grt.setup_file.state, 0);
  // A folder that does not exist: the create error.
  grtprog::Messages().clear();
  EXPECT_EQ(qv::save(dir_ / "no/such/dir.set", nullptr), -1);
  EXPECT_EQ(grtprog::Messages().size(), 1u);
  // Loading what is no setup file.
  grtprog::Messages().clear();
  EXPECT_EQ(qv::load(WriteFile("plain.set", "hello"), 3, 1), -1);
  // Which of the three messages appears is left open, but the sum of 1 demands just one of them.
  EXPECT_EQ(CountMessages("INV_SETUP") + CountMessages("BFILE_EOF") + CountMessages("BFILE_READ"),
            1);
  grtprog::Messages().clear();
  EXPECT_EQ(qv::load(dir_.path(), 3, 1), -1);  // a folder
  EXPECT_EQ(CountMessages("BFILE_OPEN"), 1);
}

// A setup file cut short (its header places the setup section past the end
// of the file) is reported as damaged and applies nothing.
TEST_F(GrtIo, SetupSectionPastTheEndOfTheFileIsReported) {
  ASSERT_EQ(InitSim({0}), 0);
  ASSERT_EQ(qv::set_module_parameter(0, qv::MP_DIGOUT, I(7)), 0);
  const std::string path = dir_ / "cut.set";
  ASSERT_EQ(qv::save(path, nullptr), 0);
  const std::string whole = Slurp(path);
  // Cutting at the end line keeps the header and the parameter lines, so the 7 is still in the
  // file and could be applied by mistake.
  const size_t end = whole.find("SYS_PARA_END:");
  ASSERT_NE(end, std::string::npos);
  // Moves the module away from the saved 7. If the damaged file were applied after all, DIGOUT
  // would return to 7.
  ASSERT_EQ(qv::set_module_parameter(0, qv::MP_DIGOUT, I(0)), 0);
  grtprog::Messages().clear();
  WriteFile("cut.set", whole.substr(0, end));
  EXPECT_EQ(qv::load(path, 3, 1), -1);
  EXPECT_EQ(CountMessages("BFILE_EOF"), 1);
  EXPECT_EQ(grtprog::Messages().size(), 1u);
  EXPECT_EQ(qv::read_module_parameter(0, qv::MP_DIGOUT).i, 0);
  EXPECT_EQ(qv::g_grt.setup_file.state, 0);
}

}  // namespace
