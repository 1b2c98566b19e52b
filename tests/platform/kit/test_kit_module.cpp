// The card-model module: programs that link no card models (a plain program,
// the scaler driver library with its hidden kit) find their models in
// libqv_fake_cards.so, by QV_FAKE_MODELS or beside their libraries; a missing
// or broken module leaves them on the none backend with one error line.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/kit/card_module.h"
#include "support/test_env.h"
#include "tests/fakes/card_models.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/trv_card.h"
#include "trv.h"

namespace qv {
namespace {

using nlohmann::json;

struct PeerRun {
  int rc = -1;
  std::string out;  // stdout and stderr
};

// Runs the plain peer with the given environment assignments ("A='x' B='y'").
PeerRun RunPlainPeer(const std::string& env, const std::string& args) {
  PeerRun r;
  const std::string cmd = env + " '" QV_KIT_PLAIN_PEER "' " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) r.out += buf;
  const int status = ::pclose(p);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

int Lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// A description file with a register-file card whose space 1 starts with a
// known word (models: "regfile" of the module).
std::string WriteRegfileBus(const qv_test::TempDir& dir) {
  json card = fakes::BridgeCardJson("rf", 0x9050, 3, 7, 0x12345678, 0xD000);
  card["options"] = {{"init", {{"1:0x10", 0xC0FFEE}}}};
  const std::string path = dir / "bus.json";
  std::ofstream(path) << json{{"cards", {card}}}.dump();
  return path;
}

TEST(KitCardModule, DefaultPathFollowsTheKitsObject) {
  // This test program holds the kit itself: <bin>/../lib.
  const std::string expect =
      std::filesystem::canonical(std::filesystem::path(QV_FAKE_CARDS_MODULE)).string();
  EXPECT_EQ(std::filesystem::weakly_canonical(kit::DefaultCardModelModulePath()).string(), expect);
  qv_test::ScopedEnv env("QV_FAKE_MODELS", "/somewhere/else.so");
  EXPECT_EQ(kit::CardModelModulePath(), "/somewhere/else.so");
}

TEST(KitCardModule, PlainProgramSeesTheCardsRegisters) {
  qv_test::TempDir dir;
  const std::string bus = WriteRegfileBus(dir);
  const std::string read = "read 0x10B5 0x9050 1 0x10";
  // Named by QV_FAKE_MODELS ...
  PeerRun r = RunPlainPeer("QV_FAKE_BUS='" + bus + "' QV_FAKE_MODELS='" QV_FAKE_CARDS_MODULE "'",
                           read);
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "00c0ffee\n");
  // ... and found beside the program's libraries (build/bin -> build/lib); a write reads back.
  r = RunPlainPeer("QV_FAKE_BUS='" + bus + "' QV_FAKE_MODELS=", "write 0x10B5 0x9050 1 0x14 7");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "00000007\n");
}

TEST(KitCardModule, MissingOrBrokenModuleGivesOneLineAndNoBus) {
  qv_test::TempDir dir;
  const std::string bus = WriteRegfileBus(dir);
  const std::string not_elf = dir / "libqv_fake_cards.so";
  std::ofstream(not_elf) << "not a shared object\n";
  struct Case {
    std::string module;
    const char* expect;
  } cases[] = {
      {dir / "missing.so", "cannot be loaded"},
      {not_elf, "cannot be loaded"},
#ifdef QV_TRV_LIBRARY
      {QV_TRV_LIBRARY, "have no entry \"qv_fake_cards_register\""},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    PeerRun r = RunPlainPeer("QV_FAKE_BUS='" + bus + "' QV_FAKE_MODELS='" + c.module + "'",
                             "read 0x10B5 0x9050 1 0x10");
    EXPECT_EQ(r.rc, 2);
    // The kit's line, then the peer's own "no fake bus" line.
    EXPECT_EQ(Lines(r.out), 2) << r.out;
    EXPECT_NE(r.out.find("qv kit: fake bus"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("card model \"regfile\" is not linked in"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no kernel driver"), std::string::npos) << r.out;
  }
}

#ifdef QV_TRV_LIBRARY

// The scaler driver library, loaded as another program loads it.
struct TrvLib {
  void* handle = nullptr;
  decltype(&TRV_init) init = nullptr;
  decltype(&TRV_get_module_info) module_info = nullptr;
  decltype(&TRV_close) close = nullptr;
  explicit TrvLib(const std::string& path) {
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    init = reinterpret_cast<decltype(init)>(::dlsym(handle, "TRV_init"));
    module_info = reinterpret_cast<decltype(module_info)>(::dlsym(handle, "TRV_get_module_info"));
    close = reinterpret_cast<decltype(close)>(::dlsym(handle, "TRV_close"));
  }
  ~TrvLib() {
    if (handle) ::dlclose(handle);
  }
  TrvLib(const TrvLib&) = delete;
  TrvLib& operator=(const TrvLib&) = delete;
};

class KitCardModuleTrv : public ::testing::Test {
 protected:
  void SetUp() override {
    json d{{"cards", json::array()}};
    for (int i = 0; i < 2; ++i) {
      fakes::TrvCardDesc c;
      c.name = "m" + std::to_string(i);
      c.type = 40;
      c.slot = 4 + static_cast<uint32_t>(i);
      c.io_base = 0xE000 + 0x100 * static_cast<uint32_t>(i);
      d["cards"].push_back(fakes::TrvCardJson(c));
    }
    bus_path_ = dir_ / "bus.json";
    std::ofstream(bus_path_) << d.dump();
    ini_ = dir_ / "trv300.ini";
    std::ofstream(ini_) << "TRV300\n[TRV_BASE]\nSIMULATION = 0\n[TRV_MODULE0]\nACTIVE = 1\n"
                           "[TRV_MODULE1]\nACTIVE = 1\n";
  }
  // Initialises the library at path; true when it took both fake trv40 cards.
  bool TakesBothCards(const std::string& path, std::string* err) {
    TrvLib lib(path);
    if (!lib.handle || !lib.init || !lib.module_info || !lib.close) {
      *err = "cannot load " + path;
      return false;
    }
    testing::internal::CaptureStderr();
    lib.init(ini_.c_str());
    *err = testing::internal::GetCapturedStderr();
    _TRVModInfo m0{}, m1{};
    lib.module_info(0, &m0);
    lib.module_info(1, &m1);
    lib.close();
    return m0.module_type == 40 && m0.in_use == 1 && m1.module_type == 40 && m1.in_use == 1;
  }
  qv_test::TempDir dir_;
  std::string bus_path_;
  std::string ini_;
};

TEST_F(KitCardModuleTrv, LibraryFindsTheModuleBesideItself) {
  qv_test::ScopedEnv bus("QV_FAKE_BUS", bus_path_);
  qv_test::ScopedEnv models("QV_FAKE_MODELS", nullptr);
  std::string err;
  EXPECT_TRUE(TakesBothCards(QV_TRV_LIBRARY, &err)) << err;
  EXPECT_EQ(err, "");
}

TEST_F(KitCardModuleTrv, LibraryElsewhereNeedsQvFakeModels) {
  qv_test::ScopedEnv bus("QV_FAKE_BUS", bus_path_);
  // A copy of the library in folders without the module.
  for (const char* sub : {"a", "b"}) {
    std::filesystem::create_directory(dir_ / sub);
    std::filesystem::copy_file(QV_TRV_LIBRARY, dir_ / (std::string(sub) + "/libtrv.so"));
  }
  std::string err;
  {
    qv_test::ScopedEnv models("QV_FAKE_MODELS", nullptr);
    EXPECT_FALSE(TakesBothCards(dir_ / "a/libtrv.so", &err));
    EXPECT_EQ(Lines(err), 1) << err;
    EXPECT_NE(err.find(dir_ / "a/libqv_fake_cards.so"), std::string::npos) << err;
  }
  qv_test::ScopedEnv models("QV_FAKE_MODELS", QV_FAKE_CARDS_MODULE);
  EXPECT_TRUE(TakesBothCards(dir_ / "b/libtrv.so", &err)) << err;
  EXPECT_EQ(err, "");
}

#endif  // QV_TRV_LIBRARY

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The example of the description format's documentation loads as written.
TEST(KitDescription, DocumentedExampleLoads) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/fakes/BUS_FORMAT.md");
  ASSERT_TRUE(in) << "BUS_FORMAT.md";
  std::string line, example;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == "```json") {
      inside = true;
    } else if (inside && line == "```") {
      break;
    } else if (inside) {
      example += line + "\n";
    }
  }
  const json d = json::parse(example, nullptr, false);
  ASSERT_FALSE(d.is_discarded());
  fakes::RegisterAllCardModels();
  fakes::ScopedFakeBus bus(d);
  ASSERT_TRUE(bus.ok()) << bus.error();
  EXPECT_EQ(bus.bus()->Cards().size(), 3u);
  ASSERT_NE(bus.card("plain"), nullptr);
  uint64_t v = 0;
  EXPECT_TRUE(bus.card("plain")->ReadSpace(1, 0x10, 4, &v));
  EXPECT_EQ(v, 0xC0FFEEu);
}

}  // namespace
}  // namespace qv
