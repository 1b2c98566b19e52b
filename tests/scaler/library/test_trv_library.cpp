// libtrv.so as other programs use it: loaded with dlopen, its exported names,
// simulation and fake hardware, load and unload with the modules' in-use bits.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/kit/kit_backend.h"
#include "tests/fakes/fake_bus_fixture.h"
#include "tests/fakes/trv_card.h"
#include "support/shared_library.h"
#include "support/test_env.h"
#include "trv.h"

namespace {

const char* const kNames[] = {
    "close",           "fill_memory",      "get_adjust_parameters", "get_eeprom_data", "get_error_string",
    "get_init_status", "get_macro_time",   "get_mode",              "get_module_info", "get_parameter",
    "get_parameters",  "get_points_no",    "get_sweep",             "get_sync_adr",    "get_test_error_string",
    "get_version",     "init",             "read_data",             "read_events",     "read_status",
    "set_adjust_parameters", "set_mode",   "set_parameter",         "set_parameters",  "set_sync_adr",
    "start_measure",   "stop_measure",     "test_counter",          "test_id",         "test_if_active",
    "test_if_busy",    "write_eeprom_data",
};

std::string LibPath(const char* name) { return std::string(QV_BINARY_DIR) + "/lib/" + name; }

using qv_test::DefinedDynamicSymbols;

// The library's entries, looked up by name.
struct Lib : qv_test::LoadedLibrary {
  decltype(&TRV_init) init = nullptr;
  decltype(&TRV_close) close = nullptr;
  decltype(&TRV_get_mode) get_mode = nullptr;
  decltype(&TRVstd_get_mode) std_get_mode = nullptr;
  decltype(&TRV_get_module_info) module_info = nullptr;
  decltype(&TRV_test_if_active) test_if_active = nullptr;
  decltype(&TRV_set_parameter) set_parameter = nullptr;
  decltype(&TRV_start_measure) start = nullptr;
  decltype(&TRV_test_if_busy) busy = nullptr;
  decltype(&TRV_read_data) read_data = nullptr;
  decltype(&TRV_get_error_string) error_string = nullptr;
  decltype(&TRVstd_get_error_string) std_error_string = nullptr;
  decltype(&TRV_set_mode) set_mode = nullptr;

  explicit Lib(const std::string& path) : LoadedLibrary(path) {
    if (!handle) return;
    init = Get<decltype(init)>("TRV_init");
    close = Get<decltype(close)>("TRV_close");
    get_mode = Get<decltype(get_mode)>("TRV_get_mode");
    std_get_mode = Get<decltype(std_get_mode)>("TRVstd_get_mode");
    module_info = Get<decltype(module_info)>("TRV_get_module_info");
    test_if_active = Get<decltype(test_if_active)>("TRV_test_if_active");
    set_parameter = Get<decltype(set_parameter)>("TRV_set_parameter");
    start = Get<decltype(start)>("TRV_start_measure");
    busy = Get<decltype(busy)>("TRV_test_if_busy");
    read_data = Get<decltype(read_data)>("TRV_read_data");
    error_string = Get<decltype(error_string)>("TRV_get_error_string");
    std_error_string = Get<decltype(std_error_string)>("TRVstd_get_error_string");
    set_mode = Get<decltype(set_mode)>("TRV_set_mode");
  }
  // Polls until the modules end (real time: the library has its own clock).
  int16_t WaitEnd(int max_ms) {
    int16_t b = -1;
    for (int i = 0; i < max_ms; i++) {
      if (busy(&b) < 0 || b == 0) return b;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return b;
  }
};

class TrvLibrary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  void TearDown() override {
    fake_bus_env_.reset();
    bus_.reset();
    qv::kit::UseNoneBackend();
  }
  std::string Ini(const std::string& text, const std::string& name = "trv300.ini") {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // A fake bus that this process and the libraries it loads share.
  void StartBus(const std::vector<qv::fakes::TrvCardDesc>& cards) {
    qv::fakes::RegisterScalerModels();
    nlohmann::json d;
    d["cards"] = nlohmann::json::array();
    for (const auto& c : cards) d["cards"].push_back(qv::fakes::TrvCardJson(c));
    bus_ = std::make_unique<qv::fakes::ScopedFakeBus>(d);
    ASSERT_TRUE(bus_->ok()) << bus_->error();
    fake_bus_env_ = std::make_unique<qv_test::ScopedEnv>(qv::fakes::BusEnvironmentVariable(), bus_->path());
  }
  // The in-use bit as another process sees it (this process's own view of
  // the bus reads the state file).
  bool InUse(const std::string& card) { return qv::fakes::FindTrvCard(card)->InUse(); }
  std::string RunUser(const std::string& lib, const std::string& ini, bool close, int* status) {
    std::string cmd = std::string(QV_BINARY_DIR) + "/bin/trv_lib_user '" + lib + "' '" + ini + "'" +
                      (close ? " close" : "");
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (std::fgets(buf, sizeof(buf), p)) out += buf;
    *status = pclose(p);
    return out;
  }
  qv_test::TempDir tmp_{"qv-trvlib"};
  std::string dir_{tmp_.path()};
  qv_test::ScopedEnv no_bus_{"QV_FAKE_BUS", nullptr};
  qv_test::ScopedEnv no_vfio_{"QV_FAKE_VFIO", nullptr};
  std::unique_ptr<qv::fakes::ScopedFakeBus> bus_;
  std::unique_ptr<qv_test::ScopedEnv> fake_bus_env_;
};

// Another program on the same bus: trv_lib_user running steps, spoken to
// through its standard input and output.
class UserProcess {
 public:
  explicit UserProcess(const std::vector<std::string>& args) {
    // Close-on-exec, so that no other program started later holds this
    // one's pipe ends (its input would never end).
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = fdopen(out[0], "r");
  }
  ~UserProcess() { Finish(); }
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;

  bool ok() const { return pid_ > 0 && from_ != nullptr; }
  // The next line the program printed (without its line end).
  std::string Line() {
    char buf[256];
    if (!from_ || !std::fgets(buf, sizeof(buf), from_)) return "<end>";
    std::string l = buf;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
  }
  // Lets a waiting program go on.
  void Go() {
    if (to_ >= 0 && write(to_, "\n", 1) != 1) {
      close(to_);
      to_ = -1;
    }
  }
  // Closes its input and waits for its end; the exit status.
  int Finish() {
    if (to_ >= 0) close(to_);
    to_ = -1;
    int status = -1;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    if (from_) std::fclose(from_);
    from_ = nullptr;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

qv::fakes::TrvCardDesc Card41(const std::string& name, uint32_t slot, uint32_t io) {
  qv::fakes::TrvCardDesc d;
  d.name = name;
  d.type = 41;
  d.bus = 1;
  d.slot = slot;
  d.io_base = io;
  d.options = {{"counts_a", {10, 2}}, {"counts_b", {5, 0}}};
  return d;
}

const char* kHardwareIni =
    "TRV300\n[TRV_BASE]\nSIMULATION = 0\n[TRV_MODULE0]\nACTIVE = 1\nENABLE_MEAS = 1\n"
    "[TRV_MODULE1]\nACTIVE = 1\nENABLE_MEAS = 1\n";

TEST(TrvLibraryExports, ExactlyTheDocumentedNames) {
  std::set<std::string> expect;
  for (const char* n : kNames) {
    expect.insert(std::string("TRV_") + n);
    expect.insert(std::string("TRVstd_") + n);
  }
  ASSERT_EQ(expect.size(), 64u);
  for (const char* lib : {"libtrv.so", "libtrv_fakehw.so"}) {
    SCOPED_TRACE(lib);
    std::set<std::string> found = DefinedDynamicSymbols(LibPath(lib));
    EXPECT_EQ(found, expect);
  }
  void* h = dlopen(LibPath("libtrv.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  for (const char* n : kNames) {
    EXPECT_NE(dlsym(h, (std::string("TRV_") + n).c_str()), nullptr) << n;
    EXPECT_NE(dlsym(h, (std::string("TRVstd_") + n).c_str()), nullptr) << n;
  }
  EXPECT_EQ(dlsym(h, "TRV_force_mode"), nullptr);
  EXPECT_EQ(dlsym(h, "TRV_test_dac"), nullptr);
  EXPECT_EQ(dlsym(h, "trv_cleanup"), nullptr);
  dlclose(h);
  EXPECT_TRUE(std::filesystem::exists(std::string(QV_BINARY_DIR) + "/include/trv.h"));
  EXPECT_TRUE(std::filesystem::exists(std::string(QV_BINARY_DIR) + "/include/trv_types.h"));
}

TEST_F(TrvLibrary, SimulationThroughTheExports) {
  Lib lib(LibPath("libtrv.so"));
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  EXPECT_EQ(lib.close(), 1);  // nothing initialised yet
  EXPECT_EQ(lib.init(nullptr), -1);
  std::string ini = Ini("TRV300\n[TRV_BASE]\nSIMULATION = 41\n[TRV_MODULE0]\nACTIVE = 1\nENABLE_MEAS = 1\n");
  ASSERT_EQ(lib.init(ini.c_str()), 0);
  EXPECT_EQ(lib.get_mode(), 41);
  EXPECT_EQ(lib.std_get_mode(), 41);
  EXPECT_EQ(lib.test_if_active(0), 1);
  ASSERT_EQ(lib.set_parameter(0, TRV_ID_COLLECT_TIME, 0.001f), 0);
  ASSERT_EQ(lib.set_parameter(0, TRV_ID_END_PTR, 9), 0);
  ASSERT_EQ(lib.start(), 0);
  EXPECT_EQ(lib.WaitEnd(2000), 0);
  std::vector<uint32_t> a(16, 0xDEAD), b(16, 0xDEAD);
  uint32_t n = 0;
  ASSERT_EQ(lib.read_data(0, &n, 0, 9, a.data(), b.data()), 0);
  EXPECT_EQ(n, 10u);
  for (int i = 0; i < 10; i++) EXPECT_LT(a[i], 10000000u) << i;
  EXPECT_EQ(a[10], 0xDEADu);

  char text[64];
  EXPECT_EQ(lib.std_error_string(-6, text, sizeof(text)), 0);
  EXPECT_STREQ(text, "Module number out of range");
  EXPECT_EQ(lib.close(), 2);
  EXPECT_EQ(lib.close(), 1);
  EXPECT_EQ(lib.test_if_active(0), 0);
  ASSERT_EQ(lib.init(ini.c_str()), 0);  // the modules come up again
  EXPECT_EQ(lib.test_if_active(0), 1);

  // A fresh load starts from a fresh driver.
  lib.Unload();
  Lib again(LibPath("libtrv.so"));
  ASSERT_NE(again.handle, nullptr);
  EXPECT_EQ(again.close(), 1);
  EXPECT_EQ(again.get_mode(), 0);
}

TEST_F(TrvLibrary, FakeHardwareAndUnloadWithoutClose) {
  StartBus({Card41("c0", 4, 0xE000), Card41("c1", 5, 0xE100)});
  std::string ini = Ini(kHardwareIni);
  {
    Lib lib(LibPath("libtrv_fakehw.so"));
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ASSERT_EQ(lib.init(ini.c_str()), 0);
    _TRVModInfo info{};
    ASSERT_EQ(lib.module_info(0, &info), 0);
    EXPECT_EQ(info.module_type, 41);
    EXPECT_EQ(info.in_use, 1);
    EXPECT_EQ(info.init_status, 0);
    EXPECT_TRUE(InUse("c0"));
    EXPECT_TRUE(InUse("c1"));

    // A measurement on the card, in the library's own time.
    ASSERT_EQ(lib.set_parameter(0, TRV_ID_COLLECT_TIME, 0.001f), 0);
    ASSERT_EQ(lib.set_parameter(0, TRV_ID_END_PTR, 19), 0);
    ASSERT_EQ(lib.set_parameter(1, TRV_ID_ENABLE_MEAS, 0), 0);
    ASSERT_EQ(lib.start(), 0);
    EXPECT_EQ(lib.WaitEnd(2000), 0);
    std::vector<uint32_t> a(32), b(32);
    uint32_t n = 0;
    ASSERT_EQ(lib.read_data(0, &n, 0, 19, a.data(), b.data()), 0);
    ASSERT_EQ(n, 20u);
    for (uint32_t i = 0; i < 20; i++) {
      EXPECT_EQ(a[i], 10 + 2 * i) << i;
      EXPECT_EQ(b[i], 5u) << i;
    }

    EXPECT_EQ(lib.close(), 2);
    EXPECT_FALSE(InUse("c0"));
    EXPECT_EQ(lib.close(), 1);
    ASSERT_EQ(lib.init(ini.c_str()), 0);  // init after close takes the modules again
    EXPECT_TRUE(InUse("c0"));
    // Unloaded without TRV_close.
  }
  EXPECT_FALSE(InUse("c0"));
  EXPECT_FALSE(InUse("c1"));
}

TEST_F(TrvLibrary, ModulesHeldByAnotherProgram) {
  StartBus({Card41("c0", 4, 0xE000), Card41("c1", 5, 0xE100)});
  qv::fakes::FindTrvCard("c1")->SetInUse(true);
  std::string ini = Ini(kHardwareIni);
  Lib lib(LibPath("libtrv_fakehw.so"));
  ASSERT_NE(lib.handle, nullptr);
  ASSERT_EQ(lib.init(ini.c_str()), 0);
  _TRVModInfo info{};
  lib.module_info(1, &info);
  EXPECT_EQ(info.in_use, -1);
  EXPECT_EQ(info.init_status, -9);
  int16_t flags[8] = {1, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(lib.set_mode(0, 1, flags), 0);  // force use
  lib.module_info(1, &info);
  EXPECT_EQ(info.in_use, 1);
  lib.Unload();
  EXPECT_FALSE(InUse("c1"));  // released at unload
}

std::vector<std::string> UserSteps(const std::string& lib, const std::string& ini,
                                   std::initializer_list<const char*> steps) {
  std::vector<std::string> a = {std::string(QV_BINARY_DIR) + "/bin/trv_lib_user", lib, ini, "run"};
  for (const char* s : steps) a.emplace_back(s);
  return a;
}

// A second TRV_init without TRV_close opens every module anew: the program
// still holds its modules afterwards, and close and unload give them back.
TEST_F(TrvLibrary, SecondInitWithoutCloseStillReleases) {
  StartBus({Card41("c0", 4, 0xE000), Card41("c1", 5, 0xE100)});
  const std::string lib = LibPath("libtrv_fakehw.so");
  const std::string ini = Ini(kHardwareIni);
  {
    UserProcess user(UserSteps(lib, ini, {"init", "wait", "init", "wait", "close", "wait"}));
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(user.Line(), "init 0 in_use 1 1");
    EXPECT_EQ(user.Line(), "waiting");
    EXPECT_TRUE(InUse("c0"));
    user.Go();
    EXPECT_EQ(user.Line(), "init 0 in_use 1 1");
    EXPECT_EQ(user.Line(), "waiting");
    EXPECT_TRUE(InUse("c0"));
    EXPECT_TRUE(InUse("c1"));
    user.Go();
    EXPECT_EQ(user.Line(), "close 2");
    EXPECT_EQ(user.Line(), "waiting");
    EXPECT_FALSE(InUse("c0"));  // released by TRV_close, the program still runs
    EXPECT_FALSE(InUse("c1"));
    EXPECT_EQ(user.Finish(), 0);
  }
  {
    UserProcess user(UserSteps(lib, ini, {"init", "init"}));
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(user.Line(), "init 0 in_use 1 1");
    EXPECT_EQ(user.Line(), "init 0 in_use 1 1");
    EXPECT_EQ(user.Finish(), 0);
  }
  EXPECT_FALSE(InUse("c0"));  // released at unload
  EXPECT_FALSE(InUse("c1"));
}

// A program that went to simulation gave its cards back; when it comes back
// to hardware, a card another program took meanwhile is that program's.
TEST_F(TrvLibrary, BackFromSimulationLeavesACardTakenMeanwhile) {
  StartBus({Card41("c0", 4, 0xE000), Card41("c1", 5, 0xE100)});
  const std::string lib = LibPath("libtrv_fakehw.so");
  const std::string ini = Ini(kHardwareIni);
  const std::string ini0 = Ini("TRV300\n[TRV_BASE]\nSIMULATION = 0\n[TRV_MODULE0]\nACTIVE = 1\n", "one.ini");
  UserProcess a(UserSteps(lib, ini, {"init", "sim", "wait", "hw", "wait"}));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.Line(), "init 0 in_use 1 1");
  EXPECT_EQ(a.Line(), "mode 41 in_use 1 1");
  EXPECT_EQ(a.Line(), "waiting");
  EXPECT_FALSE(InUse("c0"));
  EXPECT_FALSE(InUse("c1"));

  UserProcess b(UserSteps(lib, ini0, {"init", "wait"}));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.Line().rfind("init 0 in_use 1 ", 0), 0u);
  EXPECT_EQ(b.Line(), "waiting");
  EXPECT_TRUE(InUse("c0"));

  a.Go();
  EXPECT_EQ(a.Line(), "mode 0 in_use -1 1");
  EXPECT_EQ(a.Line(), "waiting");
  EXPECT_TRUE(InUse("c0"));
  EXPECT_TRUE(InUse("c1"));

  EXPECT_EQ(b.Finish(), 0);
  EXPECT_FALSE(InUse("c0"));  // B's card, given back by B
  EXPECT_TRUE(InUse("c1"));
  EXPECT_EQ(a.Finish(), 0);
  EXPECT_FALSE(InUse("c1"));
}

// The same after TRV_close: a card another program took before the next
// TRV_init is that program's.
TEST_F(TrvLibrary, InitAfterCloseLeavesACardTakenMeanwhile) {
  StartBus({Card41("c0", 4, 0xE000), Card41("c1", 5, 0xE100)});
  const std::string lib = LibPath("libtrv_fakehw.so");
  const std::string ini = Ini(kHardwareIni);
  const std::string ini0 = Ini("TRV300\n[TRV_BASE]\nSIMULATION = 0\n[TRV_MODULE0]\nACTIVE = 1\n", "one.ini");
  UserProcess a(UserSteps(lib, ini, {"init", "close", "wait", "init", "wait"}));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.Line(), "init 0 in_use 1 1");
  EXPECT_EQ(a.Line(), "close 2");
  EXPECT_EQ(a.Line(), "waiting");
  UserProcess b(UserSteps(lib, ini0, {"init", "wait"}));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.Line().rfind("init 0 in_use 1 ", 0), 0u);
  EXPECT_EQ(b.Line(), "waiting");
  a.Go();
  EXPECT_EQ(a.Line(), "init 0 in_use -1 1");
  EXPECT_EQ(a.Line(), "waiting");
  EXPECT_EQ(a.Finish(), 0);
  EXPECT_TRUE(InUse("c0"));  // still B's
  EXPECT_FALSE(InUse("c1"));
  EXPECT_EQ(b.Finish(), 0);
  EXPECT_FALSE(InUse("c0"));
}

// A card without a module I/O space is refused by a program using the
// library, and a second program sees it free.
TEST_F(TrvLibrary, CardWithoutModuleSpaceIsNotTaken) {
  qv::fakes::TrvCardDesc bad = Card41("bad", 4, 0xE000);
  bad.spaces_active = false;
  StartBus({bad});
  const std::string lib = LibPath("libtrv_fakehw.so");
  const std::string ini = Ini("TRV300\n[TRV_BASE]\nSIMULATION = 0\n[TRV_MODULE0]\nACTIVE = 1\n");
  for (int round = 0; round < 2; round++) {
    UserProcess user(UserSteps(lib, ini, {"init", "wait"}));
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(user.Line(), "init -28 in_use 0 0");
    EXPECT_EQ(user.Line(), "waiting");
    EXPECT_FALSE(InUse("bad"));
    EXPECT_EQ(user.Finish(), 0);
  }
}

// A failure below the driver that throws never crosses the library's
// entries: the caller gets the driver's error code and its text.
TEST_F(TrvLibrary, ExceptionsStopAtTheEntries) {
  StartBus({Card41("c0", 4, 0xE000)});
  const std::string ini = Ini("TRV300\n[TRV_BASE]\nSIMULATION = 0\n[TRV_MODULE0]\nACTIVE = 1\n");
  struct Case {
    qv::fakes::TrvCard::ThrowKind kind;
    int16_t result;
    const char* text;
  } cases[] = {
      {qv::fakes::TrvCard::kThrowAlloc, -3, "memory allocation error"},
      {qv::fakes::TrvCard::kThrowError, -28, "WinDriver : fake card: control register write failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    Lib lib(LibPath("libtrv_fakehw.so"));
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    EXPECT_EQ(lib.get_mode(), 0);  // loaded (the scan writes no control register)
    qv::fakes::FindTrvCard("c0")->SetThrowOnControlWrite(c.kind);
    EXPECT_EQ(lib.init(ini.c_str()), c.result);
    char text[128];
    EXPECT_EQ(lib.error_string(c.result, text, sizeof(text)), 0);
    EXPECT_STREQ(text, c.text);
    qv::fakes::FindTrvCard("c0")->SetThrowOnControlWrite(qv::fakes::TrvCard::kThrowNone);
    // The library goes on working.
    EXPECT_EQ(lib.init(ini.c_str()), 0);
    EXPECT_TRUE(InUse("c0"));
    EXPECT_EQ(lib.close(), 2);
    EXPECT_FALSE(InUse("c0"));
  }
}

TEST_F(TrvLibrary, TwoProgramsInTurn) {
  StartBus({Card41("c0", 4, 0xE000), Card41("c1", 5, 0xE100)});
  std::string ini = Ini(kHardwareIni);
  const std::string lib = LibPath("libtrv_fakehw.so");
  int status = -1;
  // The first program ends without TRV_close: its unload frees the modules.
  EXPECT_EQ(RunUser(lib, ini, false, &status), "init 0 in_use 1 1\n");
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(InUse("c0"));
  EXPECT_FALSE(InUse("c1"));
  // So the second program finds them free.
  EXPECT_EQ(RunUser(lib, ini, true, &status), "init 0 in_use 1 1\n");
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(InUse("c0"));
  // A module that stays marked in use is seen as another program's.
  qv::fakes::FindTrvCard("c0")->SetInUse(true);
  EXPECT_EQ(RunUser(lib, ini, false, &status), "init 0 in_use -1 1\n");
  EXPECT_TRUE(InUse("c0"));  // not this program's to release
}

}  // namespace
