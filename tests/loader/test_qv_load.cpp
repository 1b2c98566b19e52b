// The loader's plan and act with scripted surroundings: the registry, the
// module scan, the user's answers, DDE and the launcher, on a fake clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/qv_apps.h"
#include "loader/qv_load.h"
#include "loader_fixture.h"
#include "platform/rt/rt_dde.h"
#include "support/test_env.h"

namespace {

using qv::InUseAnswer;
using qv_test::FileSpec;
using qv_test::Lines;
using Args = std::vector<std::string>;

// Runs the loader's planning and acting steps against an in-memory environment, so that decisions
// and waiting times are checked without a real registry, module or program. FakeEnv answers each
// callback from fields a test sets beforehand and records the calls in counters and lists read
// afterwards. plan_load turns a file path into a LoadPlan, and act_load then takes that plan with
// the same environment to connect, lock, launch and poke. Time moves only in Wait and LockStart,
// so a 60 s wait costs no real time. Copying a used FakeEnv copies its clock and records too, so
// tests clear those before reuse.
class FakeEnv : public qv::LoaderEnv {
 public:
  // Keyed by program number. A program without an entry counts as unregistered, because
  // ReadFilePath then returns -5068 and leaves the path untouched.
  std::map<int, std::string> file_paths;
  int free_modules = 0, matching = 0;
  std::vector<int> types;
  InUseAnswer answer = InUseAnswer::kCancel;
  // When the service answers: always, never, or from a time on (after a start).
  bool running = false;
  double answers_after_start = -1;  // <0: a started program never answers
  int launch_result = 0;
  int poke_result = 0;
  double busy_until = -1;  // a running instance that does not answer before then
  bool timed_out = false;
  std::set<std::string> answering;  // names that answer (empty: every name)
  int lock_result = 7;              // the start lock's handle, or its failure
  double lock_wait = 0;             // how long another loader holds it
  bool other_starts_meanwhile = false;
  std::vector<std::string> events;  // lock and unlock

  double now = 0;
  // Stays at -1 until a launch succeeds. Connect and UnlockStart both take a value of 0 or more as
  // "a program was started", so a copied environment that is to start afresh has to set it back.
  double started_at = -1;
  int asked = 0, scans = 0;
  std::vector<std::pair<std::string, std::string>> messages;
  std::vector<std::pair<std::string, Args>> launches;
  std::vector<std::string> connects, pokes;

  int ReadFilePath(int app, std::string* path) override {
    auto it = file_paths.find(app);
    if (it == file_paths.end()) return -5068;
    *path = it->second;
    return 0;
  }
  // The first two arguments are ignored, so the scripted result is the same whatever is asked for.
  // The return value is the number of free modules and *m the number that match; 0 free with 1
  // matching is how tests script a module in use. List entries beyond the scripted types are not
  // written.
  int ScanModules(int, int, int* m, int list[32]) override {
    ++scans;
    *m = matching;
    for (size_t i = 0; i < types.size() && i < 32; ++i) list[i] = types[i];
    return free_modules;
  }
  InUseAnswer AskInUse() override {
    ++asked;
    return answer;
  }
  void Message(const char* title, const std::string& text) override {
    messages.emplace_back(title, text);
  }
  // The order of the checks matters. A busy period comes first and times out even when running is
  // set, then the name filter refuses, and only then does a running or started program answer.
  // timed_out is set anew on each call, so ConnectError and ConnectTimedOut describe the latest
  // attempt.
  bool Connect(const std::string& service) override {
    connects.push_back(service);
    timed_out = now < busy_until;
    if (timed_out) return false;
    if (!answering.empty() && answering.count(service) == 0) return false;
    if (running) return true;
    // With started_at 0 and answers_after_start 5, the first call at now >= 5 succeeds. A negative
    // value in either field keeps the answer at false.
    return started_at >= 0 && answers_after_start >= 0 && now - started_at >= answers_after_start;
  }
  int LockStart(const std::string& name, double seconds, std::string* error) override {
    events.push_back("lock " + name);
    // The clock advances by the scripted hold, capped at the caller's limit. Whether the lock is
    // then obtained depends on lock_result alone.
    if (lock_wait > 0) now += std::min(lock_wait, seconds);
    // Set inside the lock call, so a connect tried before the lock still fails and one tried after
    // it succeeds.
    if (other_starts_meanwhile) running = true;  // the loader that held it started one
    if (lock_result < 0) *error = "Lock refused";
    return lock_result;
  }
  void UnlockStart(int handle) override {
    // The suffix records the order of events: it appears only if a launch succeeded before the
    // lock was released. A failed launch therefore leaves a plain "unlock 7".
    events.push_back("unlock " + std::to_string(handle) + (started_at >= 0 ? " after start" : ""));
  }
  std::string ConnectError() override { return timed_out ? "Timed out" : "No such service"; }
  bool ConnectTimedOut() override { return timed_out; }
  int Poke(const std::string& path, std::string* error) override {
    pokes.push_back(path);
    if (poke_result != 0) *error = "Poke refused";
    return poke_result;
  }
  int Launch(const std::string& exe, const Args& args, std::string* error) override {
    // Recorded before the result is decided, so a refused launch is listed as well. Only a
    // successful one sets started_at.
    launches.emplace_back(exe, args);
    if (launch_result != 0) {
      *error = "cannot run";
      return launch_result;
    }
    started_at = now;
    return 0;
  }
  double Now() override { return now; }
  void Wait(double s) override { now += s; }
  void Report(const std::string&) override {}
};

// Returns the ident of the first row with that name, or -1 if there is none. n must not exceed the
// number of rows in the table.
int Ident(const qv::_ModuleModel* rows, int n, const char* name) {
  for (int i = 0; i < n; ++i)
    if (std::string(rows[i].name) == name) return rows[i].ident;
  return -1;
}
int ZpnIdent(const char* name) { return Ident(qv::zpn_app, 38, name); }

class Loader : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const FileSpec& spec) {
    const std::string path = dir_ / name;
    EXPECT_TRUE(qv_test::WriteFile(path, spec)) << name;
    return path;
  }
  // A file of a program, identified by that program's own identification.
  std::string Program(const std::string& name, int app, bool setup, int code = 0) {
    char ident[64];
    EXPECT_EQ(qv::qv_file_ident_text(app, setup ? 1 : 0, ident, sizeof ident), 0);
    std::string bare(ident);
    // When the text starts with the \x04 character, its first and last characters are dropped, and
    // FileSpec is given only what lies between them.
    if (!bare.empty() && bare.front() == '\x04') bare = bare.substr(1, bare.size() - 2);
    return Write(name, FileSpec(bare, code));
  }
  // The programs whose setup files are settings texts: the word on the first line.
  std::string TextFile(const std::string& name, int app) {
    char ident[64];
    EXPECT_EQ(qv::qv_file_ident_text(app, 1, ident, sizeof ident), 0);
    const std::string path = dir_ / name;
    std::ofstream(path) << ident << " settings\n[BASE]\n";
    return path;
  }
  // Without blocks this writes a setup file. With blocks it writes a data file holding one
  // 140-byte description, with the model name at offset 117, and one block per value. desc_length
  // has to agree with the size of that vector.
  std::string Photon(const std::string& name, int code, std::vector<int32_t> blocks = {}) {
    if (blocks.empty()) return Write(name, FileSpec("ZPN Setup Script File", code));
    FileSpec s("ZPN Setup & Data File", code);
    s.desc_length = 140;
    std::vector<uint8_t> d(140);
    qv_test::PutText(d, 117, "ZPN-150");
    s.descs = {d};
    for (int32_t b : blocks) s.blocks.push_back({b});
    return Write(name, s);
  }
  qv_test::TempDir dir_{"qv_load"};
  FakeEnv env;
};

TEST_F(Loader, PlanPerProgram) {
  // Each program gets a path ending in its own number, so the exe comparison below fails if the
  // plan looks up the wrong program.
  for (int app = 0; app < qv::kQvAppCount; ++app) env.file_paths[app] = "/opt/qv/prog" + std::to_string(app);
  FileSpec trv("TRV Setup & Data File");
  // Two blocks with different values give "-m2" in the first row, while the plain TRV data file in
  // FlowOnTheFakeClock gives "-m1".
  trv.blocks = {{1}, {0x1001}};
  struct Case {
    std::string path;
    int app;
    const char* service;
    Args args;
  } cases[] = {
      {Write("two.sdt", trv), qv::QV_APP_TRV, "TRV-400", {"-info", "-s40", "-m2"}},
      {Program("g.set", qv::QV_APP_GRT, true), qv::QV_APP_GRT, "GRT-100", {"-info", "-s100"}},
      {Program("h.sdt", qv::QV_APP_HVN, false), qv::QV_APP_HVN, "HVN-150", {"-info", "-s"}},
      {Program("k.set", qv::QV_APP_KFB, true), qv::QV_APP_KFB, "KFB-300", {"-info", "-s30"}},
      {Program("b.set", qv::QV_APP_BXT, true), qv::QV_APP_BXT, "BXT-180", {"-info", "-s180"}},
      {Program("kum.set", qv::QV_APP_KUMBREL, true), qv::QV_APP_KUMBREL, "KUMBREL", {"-info"}},
      {TextFile("v.set", qv::QV_APP_VUD), qv::QV_APP_VUD, "VUD-200", {"-info", "-h", "-s200"}},
      {TextFile("kj.set", qv::QV_APP_KJD), qv::QV_APP_KJD, "KJD-2X4", {"-info", "-h", "-s240"}},
  };
  for (const auto& c : cases) {
    const qv::LoadPlan p = qv::plan_load(c.path, env);
    EXPECT_FALSE(p.done) << c.path;
    EXPECT_EQ(p.app_type, c.app) << c.path;
    EXPECT_EQ(p.service, c.service) << c.path;
    EXPECT_EQ(p.args, c.args) << c.path;
    EXPECT_EQ(p.exe, env.file_paths[c.app]) << c.path;
  }
}

TEST_F(Loader, RefusalsAndMessages) {
  // The registry is left empty, so the TRV row is recognised and fails only at the path lookup,
  // while the other rows fail on the file itself. The last path has 1 + 300 + 4 = 305 characters,
  // and its message quotes the beginning of it.
  struct Case {
    std::string path;
    int status;
    const char* title;
    const char* text_start;
  } cases[] = {
      {dir_ / "missing.sdt", qv::kLoadNotRecognised, "Load QV File", "Cannot load the file\nFile format"},
      {dir_.path(), qv::kLoadNotRecognised, "Load QV File", "Cannot load the file"},
      {Write("x.sdt", FileSpec("Unknown Data File")), qv::kLoadNotRecognised, "Load QV File",
       "Cannot load the file"},
      {Program("t.set", qv::QV_APP_TRV, true), qv::kLoadNoFilePath, "Load QV File",
       "Cannot find TRV application path in the registry"},
      {"/" + std::string(300, 'p') + ".sdt", qv::kLoadNotRecognised, "Load QV File",
       "File path is too long:\n/ppp"},
  };
  for (const auto& c : cases) {
    env.messages.clear();
    const qv::LoadPlan p = qv::plan_load(c.path, env);
    EXPECT_TRUE(p.done) << c.path;
    EXPECT_EQ(p.status, c.status) << c.path;
    ASSERT_EQ(env.messages.size(), 1u) << c.path;
    EXPECT_EQ(env.messages[0].first, c.title);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test and
    // the rest of the message is left open.
    EXPECT_EQ(env.messages[0].second.rfind(c.text_start, 0), 0u) << env.messages[0].second;
  }
  // A photon-counting file with neither program registered names the
  // multi-module program.
  env.messages.clear();
  const qv::LoadPlan p = qv::plan_load(Photon("z.set", ZpnIdent("ZPN-150")), env);
  EXPECT_EQ(p.status, qv::kLoadNoFilePath);
  EXPECT_EQ(env.messages.at(0).second, "Cannot find KVOZ application path in the registry");
}

// Each row scripts one scan result and expects one service and command line. In "free 151" the
// module found sets the argument (-h151) while the service keeps the file's model. "count 7" has
// seven blocks, numbered 0 to 6 in the top byte, and ends at -m4. In the variant rows, 3 << 8
// added to the ident comes out as the suffix in -s590_3. "in use, hardware" must not start a
// program, hence its false may_start.
TEST_F(Loader, PhotonDecision) {
  const int zpn150 = ZpnIdent("ZPN-150");
  struct Case {
    const char* name;
    std::string path;
    bool program1;
    int free_modules, matching;
    std::vector<int> types;
    InUseAnswer answer;
    const char* service;
    Args args;
    int asked;
    bool may_start = true;
  } cases[] = {
      {"free", Photon("a.set", zpn150), false, 1, 1, {150}, InUseAnswer::kCancel, "ZPN-150_H1",
       {"-info", "-h150", "-m1"}, 0},
      {"none", Photon("b.set", zpn150), false, 0, 0, {}, InUseAnswer::kCancel, "ZPN-150_S1",
       {"-info", "-s150"}, 0},
      {"free 151", Photon("c.set", zpn150), false, 1, 1, {151}, InUseAnswer::kCancel, "ZPN-150_H1",
       {"-info", "-h151", "-m1"}, 0},
      {"in use, emulation", Photon("d.set", zpn150), false, 0, 1, {150}, InUseAnswer::kEmulation,
       "ZPN-150_S1", {"-info", "-s150"}, 1},
      {"in use, hardware", Photon("e.set", zpn150), false, 0, 1, {150}, InUseAnswer::kHardware,
       "ZPN-150_H1", {"-info", "-h150", "-m1"}, 1, false},
      {"230 first", Photon("f.set", ZpnIdent("YRD-230")), false, 1, 2, {150, 230},
       InUseAnswer::kCancel, "YRD-230_H1", {"-info", "-h230", "-m1"}, 0},
      {"count 7", Photon("g.sdt", 0, {0, 1 << 24, 2 << 24, 3 << 24, 4 << 24, 5 << 24, 6 << 24}),
       false, 0, 0, {}, InUseAnswer::kCancel, "BRUQ-150_S4", {"-info", "-s150", "-m4"}, 0},
      {"590 variant 3", Photon("h.set", ZpnIdent("YRD-590") | (3 << 8)), false, 0, 0, {},
       InUseAnswer::kCancel, "YRD-590-A_S1", {"-info", "-s590_3", "-qv"}, 0},
      {"152 variant 1", Photon("i.set", ZpnIdent("ZPN-150NX") | (1 << 8)), false, 0, 0, {},
       InUseAnswer::kCancel, "ZPN-150NXX_S1", {"-info", "-s152_1"}, 0},
      {"program 1 only", Photon("j.set", zpn150), true, 0, 0, {}, InUseAnswer::kCancel,
       "BRUQ-150_S1", {"-info", "-s150"}, 0},
  };
  for (const auto& c : cases) {
    // A fresh environment for each row, so asked and scans count the calls of a single plan.
    FakeEnv e;
    // Just one of the keys 0 and 1 is registered, which forces the choice of program. With only
    // key 1 present, the same kind of file gets a BRUQ service instead of a ZPN one.
    e.file_paths[c.program1 ? 1 : 0] = "/opt/qv/zpn";
    e.free_modules = c.free_modules;
    e.matching = c.matching;
    e.types = c.types;
    e.answer = c.answer;
    const qv::LoadPlan p = qv::plan_load(c.path, e);
    EXPECT_FALSE(p.done) << c.name;
    EXPECT_EQ(p.service, c.service) << c.name;
    EXPECT_EQ(p.args, c.args) << c.name;
    EXPECT_EQ(e.asked, c.asked) << c.name;
    EXPECT_EQ(p.may_start, c.may_start) << c.name;
    EXPECT_EQ(e.scans, 1) << c.name;
  }
  // Cancel of the in-use question ends the run with 0.
  FakeEnv e;
  e.file_paths[0] = "/opt/qv/zpn";
  // free_modules stays at 0, so the one matching module counts as in use and the question is
  // asked.
  e.matching = 1;
  e.types = {150};
  e.answer = InUseAnswer::kCancel;
  const qv::LoadPlan p = qv::plan_load(Photon("k.set", zpn150), e);
  EXPECT_TRUE(p.done);
  EXPECT_EQ(p.status, qv::kLoadOk);
}

// A file in use handed over from a temporary folder loses its write bits,
// so the program opened on it does not overwrite it; a link planted there
// (or a file with a second name) leaves the file it names as it was.
TEST_F(Loader, WriteBitsTakenOnlyFromAPlainFileOfTheTemporaryFolder) {
  const int zpn150 = ZpnIdent("ZPN-150");
  const std::string plain = Photon("plain.set", zpn150);
  ::mkdir((dir_ / "elsewhere").c_str(), 0700);
  const std::string target = Photon("elsewhere/target.set", zpn150);
  const std::string link = dir_ / "link.set";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string second = dir_ / "second.set";
  const std::string first = Photon("first.set", zpn150);
  ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
  // stat follows links, so the mode returned for a link is that of the file it points to.
  auto mode = [](const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  // Taken before any plan runs, because the target must end with exactly the mode it started with.
  const auto before = mode(target);
  for (const std::string& path : {plain, link, second}) {
    FakeEnv e;
    e.file_paths[0] = "/opt/qv/zpn";
    e.matching = 1;
    e.types = {150};
    // One matching module, none free and the answer "Emulation" make up the in-use case in which
    // planning itself changes the mode of the file; act_load is not called here.
    e.answer = InUseAnswer::kEmulation;
    EXPECT_FALSE(qv::plan_load(path, e).done) << path;
  }
  EXPECT_EQ(mode(plain) & 0222, 0u);
  EXPECT_EQ(mode(target), before);
  // first and second are two names of one file, so the mode seen through first shows whether
  // planning on second changed it.
  EXPECT_NE(mode(first) & 0200, 0u);
}

TEST_F(Loader, FlowOnTheFakeClock) {
  env.file_paths[qv::QV_APP_TRV] = "/opt/qv/trv";
  env.file_paths[qv::QV_APP_GRT] = "/opt/qv/grt";
  const std::string data = Program("a.sdt", qv::QV_APP_TRV, false);
  // A running instance: no start, one poke.
  env.running = true;
  EXPECT_EQ(qv::act_load(qv::plan_load(data, env), env), qv::kLoadOk);
  EXPECT_TRUE(env.launches.empty());
  EXPECT_EQ(env.pokes, (std::vector<std::string>{data}));

  // Started; it answers after 5 s.
  FakeEnv late = env;
  late.running = false;
  late.pokes.clear();
  late.answers_after_start = 5;
  EXPECT_EQ(qv::act_load(qv::plan_load(data, late), late), qv::kLoadOk);
  ASSERT_EQ(late.launches.size(), 1u);
  EXPECT_EQ(late.launches[0].second, (Args{"-info", "-s40", "-m1"}));
  // The tolerance leaves room for one polling step of 0.1 s beyond the 5 s mark.
  EXPECT_NEAR(late.now, 5, 0.15);  // asked every tenth of a second
  EXPECT_EQ(late.pokes.size(), 1u);

  // Never answers: the warning after 60 s.
  FakeEnv never = env;
  never.running = false;
  never.messages.clear();
  EXPECT_EQ(qv::act_load(qv::plan_load(data, never), never), qv::kLoadNoConversation);
  EXPECT_GT(never.now, 60);
  EXPECT_LE(never.now, 62);
  ASSERT_EQ(never.messages.size(), 1u);
  EXPECT_EQ(never.messages[0].first, "DDE_Warning");
  // The text joins the last connect error to the command line that was launched. In the busy case
  // further down nothing was launched, so the path stands there without arguments.
  EXPECT_EQ(never.messages[0].second, "No such service\n File path:  /opt/qv/trv -info -s40 -m1");

  // A running instance busy for a while (a popup open): waited for, never
  // a second one started; busy beyond the wait: the warning, no start; one
  // that ends while busy: started.
  for (const auto& [busy, running, status, launches, pokes] :
       std::vector<std::tuple<double, bool, int, size_t, size_t>>{
           {8, true, qv::kLoadOk, 0, 1},
           {100, true, qv::kLoadNoConversation, 0, 0},
           {3, false, qv::kLoadOk, 1, 1}}) {
    SCOPED_TRACE(busy);
    FakeEnv b = env;
    b.running = running;
    // A started program answers at once, so only the busy period takes time. In the third row
    // connects time out until the clock reaches 3, the next one is plainly refused, and the launch
    // follows. In the second row 100 s outlasts the loader's wait, which is over by 62.
    b.answers_after_start = 0;
    b.pokes.clear();
    b.messages.clear();
    b.busy_until = busy;
    EXPECT_EQ(qv::act_load(qv::plan_load(data, b), b), status);
    EXPECT_EQ(b.launches.size(), launches);
    EXPECT_EQ(b.pokes.size(), pokes);
    EXPECT_LE(b.now, 62);
    if (status != qv::kLoadOk) {
      ASSERT_EQ(b.messages.size(), 1u);
      EXPECT_EQ(b.messages[0].second, "Timed out\n File path:  /opt/qv/trv");
    }
  }

  // Launch and poke failures.
  FakeEnv nolaunch = never;
  nolaunch.launch_result = -1;
  nolaunch.messages.clear();
  nolaunch.events.clear();
  // The copy comes from a run that did launch. Without this reset UnlockStart would add "after
  // start" although this launch fails.
  nolaunch.started_at = -1;
  EXPECT_EQ(qv::act_load(qv::plan_load(data, nolaunch), nolaunch), qv::kLoadNotStarted);
  EXPECT_EQ(nolaunch.messages.at(0).second,
            "Can't start application - File path:\n  /opt/qv/trv -info -s40 -m1");
  FakeEnv nopoke = env;
  nopoke.poke_result = -9;
  nopoke.messages.clear();
  EXPECT_EQ(qv::act_load(qv::plan_load(data, nopoke), nopoke), qv::kLoadPokeFailed);
  // The message names the file that could not be handed over, not the program as in the launch and
  // connect failures.
  EXPECT_EQ(nopoke.messages.at(0).second, "Poke refused\n File path:  " + data);

  // ".set" goes on the command line and is not poked; ".SET" is poked.
  FakeEnv set = late;
  set.launches.clear();
  set.pokes.clear();
  // late ended about 5 s after its start. With that start time kept, the first connect would
  // succeed and nothing would be launched.
  set.started_at = -1;
  const std::string lower = Program("g.set", qv::QV_APP_GRT, true);
  EXPECT_EQ(qv::act_load(qv::plan_load(lower, set), set), qv::kLoadOk);
  // The option and the path form one argument, and it is the last one.
  EXPECT_EQ(set.launches.at(0).second, (Args{"-info", "-s100", "-l" + lower}));
  EXPECT_TRUE(set.pokes.empty());
  FakeEnv upper = late;
  upper.launches.clear();
  upper.pokes.clear();
  upper.started_at = -1;
  const std::string up = Program("G2.SET", qv::QV_APP_GRT, true);
  EXPECT_EQ(qv::act_load(qv::plan_load(up, upper), upper), qv::kLoadOk);
  EXPECT_EQ(upper.launches.at(0).second, (Args{"-info", "-s100"}));
  EXPECT_EQ(upper.pokes, (std::vector<std::string>{up}));

  // The start lock is held from the failed look until the started program
  // answers, and only then.
  EXPECT_TRUE(env.events.empty());  // running: no lock
  EXPECT_EQ(late.events, (std::vector<std::string>{"lock TRV", "unlock 7 after start"}));
  // The lock is also released when the started program never answers, so a failed start does not
  // keep later loaders out.
  EXPECT_EQ(never.events, (std::vector<std::string>{"lock TRV", "unlock 7 after start"}));
  EXPECT_EQ(nolaunch.events, (std::vector<std::string>{"lock TRV", "unlock 7"}));

  // "Hardware" for modules in use with no instance running starts nothing.
  FakeEnv hw;
  hw.file_paths[0] = "/opt/qv/zpn";
  hw.matching = 1;
  hw.types = {150};
  // This answer gives a plan with may_start false, so act_load may only look for an instance, and
  // none answers here.
  hw.answer = InUseAnswer::kHardware;
  EXPECT_EQ(qv::act_load(qv::plan_load(Photon("z.set", ZpnIdent("ZPN-150")), hw), hw),
            qv::kLoadNoConversation);
  EXPECT_TRUE(hw.launches.empty());
}

// Loaders started together: the one that waited for the start lock finds
// the program the other one started, and starts none; a program that
// answers only under its own instance service (it runs as another model)
// gets the file; a lock that cannot be had does not stop the hand-over.
TEST_F(Loader, FindOrStartUnderTheStartLock) {
  env.file_paths[qv::QV_APP_TRV] = "/opt/qv/trv";
  env.file_paths[qv::QV_APP_GRT] = "/opt/qv/grt";
  const std::string data = Program("a.sdt", qv::QV_APP_TRV, false);
  const std::string setup = Program("s.set", qv::QV_APP_GRT, true);

  FakeEnv second = env;
  second.lock_wait = 3;
  second.other_starts_meanwhile = true;
  EXPECT_EQ(qv::act_load(qv::plan_load(setup, second), second), qv::kLoadOk);
  EXPECT_TRUE(second.launches.empty());
  EXPECT_EQ(second.pokes, (std::vector<std::string>{setup}));  // by poke, not -l
  EXPECT_EQ(second.events, (std::vector<std::string>{"lock GRT", "unlock 7"}));
  // The look before the lock tries the model's service and then the bare program name. The third
  // connect comes after the lock was obtained and finds the program that started in the meantime.
  EXPECT_EQ(second.connects, (std::vector<std::string>{"GRT-100", "GRT", "GRT-100"}));

  FakeEnv other_model = env;
  other_model.running = true;
  // Only the bare name answers, so "TRV-400" is refused and "TRV" accepted. As that happens in the
  // first look, no lock is taken.
  other_model.answering = {"TRV"};
  EXPECT_EQ(qv::act_load(qv::plan_load(data, other_model), other_model), qv::kLoadOk);
  EXPECT_TRUE(other_model.launches.empty());
  EXPECT_EQ(other_model.connects, (std::vector<std::string>{"TRV-400", "TRV"}));
  EXPECT_EQ(other_model.pokes, (std::vector<std::string>{data}));
  EXPECT_TRUE(other_model.events.empty());

  FakeEnv no_lock = env;
  no_lock.lock_result = qv::kDDE_InsecureFolder;
  no_lock.answers_after_start = 0.3;
  EXPECT_EQ(qv::act_load(qv::plan_load(data, no_lock), no_lock), qv::kLoadOk);
  EXPECT_EQ(no_lock.launches.size(), 1u);
  EXPECT_EQ(no_lock.pokes.size(), 1u);
  // lock_wait is 0, so the refused lock adds nothing to the clock and the whole 0.3 s is the
  // program's own delay.
  EXPECT_NEAR(no_lock.now, 0.3, 0.05);
}

}  // namespace
