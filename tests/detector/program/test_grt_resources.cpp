// The program's resources: every panel of the resource file loads, and the
// message file holds every id the program reports with a format that takes
// exactly the arguments passed.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "common/parmst.h"
#include "common/qv_file.h"
#include "detector/driver/grt_err.h"
#include "detector/program/grt_info.h"
#include "platform/rt/ui/rt_ui.h"
#include "tests/detector/program/grt_prog_util.h"
#include "uir/grt_meas_uir.h"

namespace {

using namespace qv;  // the resource constants

class GrtResources : public grtprog::ProgFixture {};

TEST_F(GrtResources, EveryPanelLoads) {
  qv::g_grt.program_dir = QV_BINARY_DIR "/bin/";
  for (int res : {INFO, LOAD, SAVE}) {
    const int p = qv::LoadPanel55(0, qv::grt_uir_path().c_str(), res);
    EXPECT_GT(p, 0) << res;
    if (res == INFO) {
      const int c = qv::LoadPanel55(p, qv::grt_uir_path().c_str(), MODLIST);
      EXPECT_GT(c, 0);
    }
    if (p > 0) qv::DiscardPanel(p);
  }
  // The control numbers the load and save panels are addressed by.
  EXPECT_EQ(LOAD_NAME, 2);
  EXPECT_EQ(LOAD_HISTORY, 7);
  EXPECT_EQ(LOAD_DIR, 10);
  EXPECT_EQ(SAVE_CONTENTS, 10);
  EXPECT_EQ(SAVE_HISTORY, 11);
  EXPECT_EQ(SAVE_DIR, 12);
}

// The conversions of the id's format in the message file ("" without any),
// or "?" when the id is not there.
std::string Kinds(const std::string& id) {
  char fmt[qv::kErrMsgSize], msg[qv::kErrMsgSize];
  if (qv::search_error_id(id.c_str(), fmt, msg) == qv::kErrNotFound) return "?";
  std::string kinds;
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p && std::strchr("-+ #0123456789.lhz", *p)) ++p;
    if (!*p) break;
    kinds += (*p == 'i' || *p == 'u' || *p == 'x') ? 'd' : *p;
  }
  return kinds;
}

// Arguments of the call that starts at `open` (the '('), the id excluded.
int ArgCount(const std::string& text, size_t open) {
  int depth = 0, commas = 0;
  bool in_str = false, in_chr = false;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if ((in_str || in_chr) && c == '\\') {
      ++i;
      continue;
    }
    if (!in_chr && c == '"')
      in_str = !in_str;
    else if (!in_str && c == '\'')
      in_chr = !in_chr;
    if (in_str || in_chr) continue;
    if (c == '(' || c == '[' || c == '{')
      ++depth;
    else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) return commas;
    } else if (c == ',' && depth == 1) {
      ++commas;
    }
  }
  return -1;
}

TEST_F(GrtResources, EveryReportedIdHasAMatchingFormat) {
  // Calls with a literal id in the program's sources.
  const std::regex call(R"(\berror\(\s*"([A-Z][A-Z0-9_]*)\")");
  std::map<std::string, int> args;
  for (const auto& e : std::filesystem::directory_iterator(QV_SOURCE_DIR "/detector/program")) {
    if (e.path().extension() != ".cpp") continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
      const std::string id = (*it)[1];
      const int n = ArgCount(text, static_cast<size_t>(it->position(0)) + 5);
      ASSERT_GE(n, 0) << id;
      auto [pos, fresh] = args.emplace(id, n);
      EXPECT_TRUE(fresh || pos->second == n) << id << " is passed different arguments";
    }
  }
  for (const char* own : {"GRT_PAR_SET", "GRT_NO_ACT_MOD", "LOAD_PANEL", "DISP_PANEL", "INV_SETUP",
                          "NOT_ALLOC", "IO_ERR_USCMD", "UNKNOWN_PAR", "WRONG_TYPE"})
    EXPECT_TRUE(args.count(own)) << own << " is never reported";
  for (const auto& [id, n] : args) EXPECT_EQ(static_cast<int>(Kinds(id).size()), n) << id;
  // Kinds of the program's own messages with arguments.
  EXPECT_EQ(Kinds("WRONG_TYPE"), "scd");
  for (const char* s : {"LOAD_PANEL", "DISP_PANEL", "LOAD_BAR", "INV_SETUP", "NOT_ALLOC",
                        "IO_ERR_USCMD", "UNKNOWN_PAR"})
    EXPECT_EQ(Kinds(s), "s") << s;
  for (const char* s : {"GRT_PAR_SET", "INIT_FAILED", "GRT_NO_ACT_MOD", "GRT_NOT_ACTIVE"})
    EXPECT_EQ(Kinds(s), "") << s;
  // Ids reported through tables: the driver's status names (no arguments),
  // the file object's (the file name) and the parameter sets'.
  for (int i = 0; i < qv::kGrtErrorTableSize; ++i)
    EXPECT_EQ(Kinds(qv::grtdll_error_strings[i]), "") << qv::grtdll_error_strings[i];
  for (int i = 0; i < qv::BFILE_ERROR_COUNT; ++i)
    EXPECT_EQ(Kinds(qv::bfile_error_strings[i]), "s") << qv::bfile_error_strings[i];
  const std::map<std::string, std::string> parmst = {{"PARMST_MEM_ALLOC", "s"},
                                                     {"PARMST_WRGPTYPE", "cd"},
                                                     {"PARMST_TL_DLIST", "d"},
                                                     {"PARMST_INVPMVAL", "ds"},
                                                     {"PARMST_PIDNTFND", "sd"}};
  for (const char* p : qv::parmst_error_strings) {
    ASSERT_TRUE(parmst.count(p)) << p;
    EXPECT_EQ(Kinds(p), parmst.at(p)) << p;
  }
  EXPECT_EQ(Kinds("NO_SUCH_MESSAGE_ID"), "?");
}

TEST_F(GrtResources, DefaultSettingsFileStartsInHardwareWithModuleOne) {
  ASSERT_EQ(qv::init_system(QV_SOURCE_DIR "/resources/grt100.ini"), -1);  // no card here
  std::ifstream in(QV_SOURCE_DIR "/resources/grt100.ini");
  std::string first;
  std::getline(in, first);
  EXPECT_NE(first.find("GRT100"), std::string::npos);
  EXPECT_NE(first.find("GRTUSB"), std::string::npos);
  EXPECT_EQ(qv::GRT_get_mode(), 0);
  EXPECT_EQ(qv::g_grt.total_no_of_grt, 0);
  // In simulation the same file brings module 1 up alone.
  qv::GRT_force_mode(100, -1, -1);
  ASSERT_EQ(qv::init_system(QV_SOURCE_DIR "/resources/grt100.ini"), 0);
  EXPECT_EQ(qv::g_grt.no_of_active_grt, 1);
  EXPECT_EQ(qv::g_grt.act_mod[0], 1);
  EXPECT_TRUE(grtprog::Messages().empty());
}

}  // namespace
