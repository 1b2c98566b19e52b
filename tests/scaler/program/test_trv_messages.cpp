// The message file knows every id the program can report, and every
// callback name of the resource is bound.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "common/parmst.h"
#include "common/qv_err.h"
#include "common/qv_file.h"
#include "platform/rt/ui/ui_resource.h"
#include "scaler/driver/trv_err.h"
#include "trv_prog_util.h"

using namespace qv;

namespace {

class MessageFile : public trvprog::ProgFixture {};

bool Known(const std::string& id) {
  char fmt[kErrMsgSize], msg[kErrMsgSize];
  return search_error_id(id.c_str(), fmt, msg) != kErrNotFound;
}

TEST_F(MessageFile, EveryIdTheProgramReportsIsThere) {
  std::set<std::string> ids;
  const std::regex call(R"((?:error|setup_msg)\(\s*"([A-Z][A-Z0-9_]*)\")");
  for (const char* dir : {"/scaler/program", "/common"}) {
    for (const auto& e : std::filesystem::directory_iterator(std::string(QV_SOURCE_DIR) + dir)) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() != ".cpp") continue;
      if (std::string(dir) == "/common" && name != "qv_setup_text.cpp" && name != "parmst.cpp")
        continue;
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string text = ss.str();
      for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it)
        ids.insert((*it)[1]);
    }
  }
  EXPECT_GT(ids.size(), 15u);
  // Ids passed through tables: the driver's status names, the file object's
  // and the parameter sets' ids.
  for (int i = 1; i < kTrvErrorTableSize; ++i) ids.insert(trvdll_error_strings[i]);
  for (int i = 0; i < BFILE_ERROR_COUNT; ++i) ids.insert(bfile_error_strings[i]);
  for (const char* p : parmst_error_strings) ids.insert(p);
  for (const auto& id : ids) EXPECT_TRUE(Known(id)) << id;
  // A lookup that must not match by a leading part.
  EXPECT_FALSE(Known("NO_SUCH_MESSAGE_ID"));
}

TEST(Callbacks, EveryNameOfTheResourceIsBound) {
  UirFile file;
  std::string err;
  ASSERT_EQ(ReadUirFile(QV_SOURCE_DIR "/resources/ui/trv_meas.uir", &file, &err), 0) << err;
  int count = 0;
  const char* const* names = trv_callback_names(&count);
  std::set<std::string> bound(names, names + count);
  ASSERT_FALSE(file.callbacks.empty());
  for (const auto& [name, kind] : file.callbacks) EXPECT_TRUE(bound.count(name)) << name;
}

}  // namespace
