// The DDE link: the server and client callbacks, the client functions, and
// a path handed from one process to another.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/qv_apps.h"
#include "common/qv_dde.h"
#include "common/qv_prog.h"
#include "platform/rt/dde_peer_process.h"
#include "platform/rt/rt_dde.h"
#include "platform/rt/rt_time.h"
#include "support/test_env.h"
#if QV_HAVE_RT_UI
#include "platform/rt/ui/rt_ui.h"
#endif

namespace {

using namespace qv;

// Exercises the link at three levels: callbacks called directly with made-up handles, a server and
// client inside one program, and a helper process reached over a real conversation. The shared
// state is the library's dde_conversation and client_fname together with the two recorders here,
// which the fixture resets before each test and hooks into the server's update and quit
// notifications. Within a test the steps build on each other: a server must be up before a client
// connects, and a handle of -1 means that no conversation is open. What the helper process
// received is checked through the files it writes, since its memory is out of reach.
std::vector<std::string> g_updates;
int g_quits = 0;
// Copies the item name into a string, so the entries stay valid after the caller's buffer is gone.
void RecordUpdate(const char* item) { g_updates.push_back(item); }
void RecordQuit() { ++g_quits; }

// Reads in binary so that paths compare byte for byte. A file that cannot be opened gives an empty
// string, which then fails the comparison in the test.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class DdeLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any server, client or peer starts, so that all of them work with this test's own
    // runtime folder.
    xdg_.emplace("XDG_RUNTIME_DIR", dir_.path());
    dde_conversation = -1;
    std::memset(client_fname, 0, sizeof client_fname);
    g_updates.clear();
    g_quits = 0;
    // The previous hooks are kept because they are process-wide and TearDown has to put them back.
    old_update_ = set_update_server_hook(RecordUpdate);
    old_quit_ = set_quit_server_hook(RecordQuit);
  }
  // Closes the client and server while the recording hooks and the temporary runtime folder are
  // still in place; only then are the hooks and the environment restored. The calls are made after
  // every test, including those that opened nothing or left a fake clock installed.
  void TearDown() override {
    DeactivateClient();
    DeactivateServer("TRV-400");
    dde_conversation = -1;
    RemoveFakeClock();
    set_update_server_hook(old_update_);
    set_quit_server_hook(old_quit_);
    xdg_.reset();
  }

  // Starts the helper server and waits until its service runs.
  bool StartPeer(qv_test::PeerProcess* peer, const std::string& service = "TRV-400") {
    // The wait for "ready" matters: a client that connects before the service runs gets
    // kDDE_ConnectionFailed. If the start itself fails, the wait is skipped.
    return peer->Start({QV_DDE_LINK_PEER, service, out_}) && peer->WaitForLine("ready");
  }

  // Declared before out_, whose initializer uses it, and before xdg_, so the folder outlives the
  // variable that names it.
  qv_test::TempDir dir_;
  std::string out_ = dir_ / "received";
  // Optional, so that the variable is changed in SetUp and restored at a chosen point in TearDown
  // rather than with the fixture's construction and destruction.
  std::optional<qv_test::ScopedEnv> xdg_;
  UpdateServerHook old_update_ = nullptr;
  QuitServerHook old_quit_ = nullptr;
};

// Calls the server callback as the run-time would, with no real conversation behind the handle.
// The size passed is that of the string without the terminator std::string adds, so "/a" counts as
// 2 bytes unless the data holds a NUL of its own.
int Server(unsigned handle, const char* topic, const char* item, int type, int fmt = CF_TEXT,
           const std::string& data = "") {
  // The callback takes non-const pointers, so it gets local copies instead of literals.
  std::string t = topic, i = item, d = data;
  return ServerDDECallback(handle, t.data(), i.data(), type, fmt, static_cast<int>(d.size()),
                           d.data(), nullptr);
}

// ---------------------------------------------------------------- callbacks

TEST_F(DdeLinkTest, ServerCallbackTable) {
  const char* T = kDDETopicName;
  // One callback call with its expected result, and the shared state expected after it.
  struct Step {
    const char* what;
    unsigned handle;
    const char* topic;
    const char* item;
    int type;
    int fmt;
    std::string data;
    int result;
    // The handle of the latest accepted connect, not a list: an earlier conversation can still be
    // served while this shows a newer one.
    int conversation_after;
    const char* fname_after;
    int updates_after;
    int quits_after;
  };
  const std::string long_path = "/" + std::string(298, 'p') + "x";  // 300 bytes
  // The rows below keep pointers into this string, so it must outlive them. With its terminator it
  // takes 260 bytes.
  const std::string longest_path = "/" + std::string(258, 'q');     // 259 bytes: fits
  // The rows run in order on the same state, so each expectation is cumulative and a new row
  // shifts those after it. Handle 5 connects and pokes (one update), 6 joins and becomes the
  // stored conversation, yet 5 may still poke "/old" (two updates) until it disconnects. A result
  // of 1 means accepted, not acted on: an unknown item and a lower-case "quit" return 1 but reach
  // no hook. The first path gives its length of 11 explicitly, as a plain literal would stop at
  // the NUL.
  const Step steps[] = {
      {"poke before any connect", 5, T, "File_Name", DDE_DATAREADY, CF_TEXT, "/a", 0, -1, "", 0, 0},
      {"connect on another topic", 5, "System", "", DDE_CONNECT, 0, "", 0, -1, "", 0, 0},
      {"first connect", 5, T, "", DDE_CONNECT, 0, "", 1, 5, "", 0, 0},
      {"path poke", 5, T, "File_Name", DDE_DATAREADY, CF_TEXT, std::string("/d/r 1.sdt\0", 11), 1,
       5, "/d/r 1.sdt", 1, 0},
      // Loaders that connect together are each served until they end.
      {"second connect joins", 6, T, "", DDE_CONNECT, 0, "", 1, 6, "/d/r 1.sdt", 1, 0},
      {"poke of the first accepted", 5, T, "File_Name", DDE_DATAREADY, CF_TEXT, "/old", 1, 6,
       "/old", 2, 0},
      {"the first ends", 5, T, "", DDE_DISCONNECT, 0, "", 1, 6, "/old", 2, 0},
      {"poke of the ended first refused", 5, T, "File_Name", DDE_DATAREADY, CF_TEXT, "/gone", 0, 6,
       "/old", 2, 0},
      {"non-text poke ignored", 6, T, "File_Name", DDE_DATAREADY, 2, "/bin", 0, 6, "/old", 2, 0},
      {"wrong topic refused", 6, "Other", "File_Name", DDE_DATAREADY, CF_TEXT, "/x", 0, 6, "/old",
       2, 0},
      {"unknown item accepted", 6, T, "Whatever", DDE_DATAREADY, CF_TEXT, "/y", 1, 6, "/old", 2, 0},
      {"item names are exact", 6, T, "file_name", DDE_DATAREADY, CF_TEXT, "/z", 1, 6, "/old", 2, 0},
      {"path without terminator", 6, T, "File_Name", DDE_DATAREADY, CF_TEXT, "/no/nul", 1, 6,
       "/no/nul", 3, 0},
      {"300-byte path refused", 6, T, "File_Name", DDE_DATAREADY, CF_TEXT, long_path, 0, 6,
       "/no/nul", 3, 0},
      {"259-byte path fits", 6, T, "File_Name", DDE_DATAREADY, CF_TEXT, longest_path, 1, 6,
       longest_path.c_str(), 4, 0},
      {"Data_End", 6, T, "Data_End", DDE_DATAREADY, CF_TEXT, "x", 1, 6, longest_path.c_str(), 5, 0},
      {"request accepted", 6, T, "Svr_Space", DDE_REQUESTDATA, CF_TEXT, "", 1, 6,
       longest_path.c_str(), 5, 0},
      {"advise start", 6, T, "x", DDE_ADVISELOOP, CF_TEXT, "", 1, 6, longest_path.c_str(), 5, 0},
      {"advise stop", 6, T, "x", DDE_ADVISESTOP, CF_TEXT, "", 1, 6, longest_path.c_str(), 5, 0},
      {"quit in lower case", 6, T, "", DDE_EXECUTE, CF_TEXT, "quit", 1, 6, longest_path.c_str(), 5,
       0},
      {"Quit", 6, T, "", DDE_EXECUTE, CF_TEXT, "Quit", 1, 6, longest_path.c_str(), 5, 1},
      {"Quit on another topic", 6, "Other", "", DDE_EXECUTE, CF_TEXT, "Quit", 0, 6,
       longest_path.c_str(), 5, 1},
      {"unknown transaction", 6, T, "", 99, 0, "", 0, 6, longest_path.c_str(), 5, 1},
      {"disconnect on any topic", 6, "Other", "", DDE_DISCONNECT, 0, "", 1, -1,
       longest_path.c_str(), 5, 1},
  };
  for (const Step& s : steps) {
    // Names the row in a failure message; the checks are non-fatal, so later rows still run.
    SCOPED_TRACE(s.what);
    EXPECT_EQ(Server(s.handle, s.topic, s.item, s.type, s.fmt, s.data), s.result);
    EXPECT_EQ(dde_conversation, s.conversation_after);
    EXPECT_STREQ(client_fname, s.fname_after);
    EXPECT_EQ(static_cast<int>(g_updates.size()), s.updates_after);
    EXPECT_EQ(g_quits, s.quits_after);
  }
  // The counts alone would not show which items were reported. Refused and unknown items must
  // leave no entry.
  EXPECT_EQ(g_updates, (std::vector<std::string>{"File_Name", "File_Name", "File_Name", "File_Name",
                                                 "Data_End"}));
}

TEST_F(DdeLinkTest, ClientCallbacks) {
  char empty[1] = {0};
  // Sends no data and no callback pointer, so the result depends only on the handle, the type and
  // dde_conversation.
  auto client = [&](unsigned h, int type) {
    return ClientDDECallback(h, empty, empty, type, CF_TEXT, 0, nullptr, nullptr);
  };
  EXPECT_EQ(client(3, DDE_DATAREADY), 0);  // not the stored conversation
  EXPECT_EQ(client(3, DDE_CONNECT), 1);
  EXPECT_EQ(dde_conversation, 3);
  EXPECT_EQ(client(3, DDE_DATAREADY), 1);
  EXPECT_EQ(client(3, DDE_REQUESTDATA), 1);
  EXPECT_EQ(client(3, DDE_EXECUTE), 0);
  // Only the stored handle may end the conversation; a disconnect from 4 must leave 3 open.
  EXPECT_EQ(client(4, DDE_DISCONNECT), 0);
  EXPECT_EQ(dde_conversation, 3);
  EXPECT_EQ(client(3, DDE_DISCONNECT), 1);
  EXPECT_EQ(dde_conversation, -1);

  // The caller-owned variant compares with the caller's handle and marks it
  // closed when the server ends the conversation.
  int own = 9;
  auto id = [&](unsigned h, int type) {
    return ClientDDECallbackID(h, empty, empty, type, CF_TEXT, 0, nullptr, &own);
  };
  EXPECT_EQ(id(8, DDE_DATAREADY), 0);
  EXPECT_EQ(id(9, DDE_DATAREADY), 1);
  EXPECT_EQ(id(9, DDE_REQUESTDATA), 1);
  EXPECT_EQ(id(9, DDE_EXECUTE), 0);
  EXPECT_EQ(id(9, DDE_DISCONNECT), 1);
  EXPECT_EQ(own, -1);
  // The caller-owned variant reports through the pointer it was given and leaves the shared handle
  // alone.
  EXPECT_EQ(dde_conversation, -1);
}

// ---------------------------------------------------------------- client functions

TEST_F(DdeLinkTest, ClientWithoutConversation) {
  EXPECT_EQ(ClientSendData(kDDEItemFileName, "/a", 3), -1);
  char buf[8];
  EXPECT_EQ(ClientGetData(kDDEItemSvrSpace, buf, sizeof buf), -1);
  // Closing with nothing open counts as success, which lets TearDown call it unconditionally.
  EXPECT_EQ(DeactivateClient(), 0);
  EXPECT_EQ(DeactivateAndQuitClient(), 0);
  // A failed connect leaves no conversation and can be repeated.
  EXPECT_EQ(ActivateClient("TRV-400"), kDDE_ConnectionFailed);
  EXPECT_EQ(dde_conversation, -1);
  EXPECT_EQ(ActivateClient("TRV-400"), kDDE_ConnectionFailed);
  // With a conversation open, ActivateClient keeps it.
  dde_conversation = 77;
  // 77 belongs to no real conversation and no server is running, so a result of 0 shows that no
  // new connect was tried.
  EXPECT_EQ(ActivateClient("TRV-400"), 0);
  EXPECT_EQ(dde_conversation, 77);
  // Takes the made-up handle away before TearDown's DeactivateClient would try to close it.
  dde_conversation = -1;
  int own = 5;
  EXPECT_EQ(ActivateClientID("TRV-400", &own), 0);
  EXPECT_EQ(own, 5);
  EXPECT_EQ(ActivateClientID("TRV-400", nullptr), kDDE_InvalidParameter);
}

TEST_F(DdeLinkTest, ServerAndCallerOwnedClientInOneProgram) {
  ASSERT_EQ(ActivateServer("TRV-400"), 0);
  int own = -1;
  // Connects in lower case to a service registered in upper case: service names match regardless
  // of case, unlike item names.
  ASSERT_EQ(ActivateClientID("trv-400", &own), 0);
  EXPECT_NE(own, -1);
  EXPECT_NE(dde_conversation, -1);  // the server's side of it
  EXPECT_NE(own, dde_conversation);
  const char path[] = "/data/run 2.sdt";
  // sizeof path counts the terminator, 16 bytes here. The checks below follow without a poll, so
  // the server's callback must have run by the time the write returns.
  EXPECT_EQ(ClientDDEWrite(static_cast<unsigned>(own), kDDEItemFileName, CF_TEXT, path, sizeof path,
                           kDDEPokeTimeout),
            0);
  EXPECT_STREQ(client_fname, path);
  EXPECT_EQ(g_updates, std::vector<std::string>{"File_Name"});
  EXPECT_EQ(DeactivateAndQuitClientID(&own), 0);
  EXPECT_EQ(own, -1);
  // The command and the end of the conversation reach the server at its
  // next poll.
  for (int i = 0; i < 20 && (g_quits == 0 || dde_conversation != -1); ++i) ProcessDDEEvents(0.01);
  EXPECT_EQ(g_quits, 1);
  EXPECT_EQ(dde_conversation, -1);
}

#if QV_HAVE_RT_UI && defined(QV_DDE_PEER)
// The loop never calls ProcessDDEEvents; the peer's poke can only be served from within
// GetUserEvent.
TEST_F(DdeLinkTest, ServerIsServedInsideTheUserInterfacePoll) {
  ASSERT_EQ(ActivateServer("TRV-400"), 0);
  EXPECT_TRUE(DDEPollRegistrarInstalled());
  qv_test::PeerProcess client;
  ASSERT_TRUE(client.Start({QV_DDE_PEER, "client", "TRV-400", "File_Name", "/from/peer.sdt"}));
  int status = -1;
  // Wait(0.0) gives a negative value while the client still runs. After 4000 polls the loop gives
  // up, and status is still -1, which fails the check below.
  for (int i = 0; i < 4000 && (status = client.Wait(0.0)) < 0; ++i) {
    int panel = 0, control = 0;
    GetUserEvent(0, &panel, &control);
  }
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(client_fname, "/from/peer.sdt");
  EXPECT_EQ(g_updates, std::vector<std::string>{"File_Name"});
}
#endif

// ---------------------------------------------------------------- two processes

TEST_F(DdeLinkTest, PathHandedToAnotherProcessByteForByte) {
  qv_test::PeerProcess peer;
  ASSERT_TRUE(StartPeer(&peer));
  ASSERT_EQ(ActivateClient("TRV-400"), 0);
  ASSERT_NE(dde_conversation, -1);
  // A leading dash, quotes, a blank and an apostrophe would trip an option parser or a shell; here
  // they must arrive unchanged.
  const std::string path = "-q/my \"data\" files/it's run 1.sdt";
  ASSERT_EQ(ClientSendData(kDDEItemFileName, path.c_str(), static_cast<unsigned>(path.size() + 1)),
            0);
  // Read straight after the send, so the peer must have written the file before its answer came
  // back.
  EXPECT_EQ(ReadAll(out_), path);

  // A path that does not fit the server's buffer is refused; the last one stays.
  const std::string long_path = "/" + std::string(299, 'x');
  EXPECT_EQ(ClientSendData(kDDEItemFileName, long_path.c_str(),
                           static_cast<unsigned>(long_path.size() + 1)),
            kDDE_TransactionRefused);
  EXPECT_EQ(ReadAll(out_), path);

  EXPECT_EQ(ClientSendData(kDDEItemDataEnd, "", 1), 0);
  // The server answers a request without data: an empty, terminated text.
  char buf[16];
  // Filled with 'x' so that the zero checked below can only come from the call.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(ClientGetData(kDDEItemSvrSpace, buf, sizeof buf), 0);
  EXPECT_EQ(buf[0], '\0');

  // "Quit" ends the other program (its quit_server hook).
  EXPECT_EQ(DeactivateAndQuitClient(), 0);
  EXPECT_EQ(dde_conversation, -1);
  EXPECT_EQ(peer.Wait(), 0);
  // The refused path must leave no line: two items are listed although three pokes were sent.
  EXPECT_EQ(ReadAll(out_ + ".items"), "File_Name\nData_End\n");
}

// Peers that connect before either has poked (loaders started together)
// each hand their path over, in any order, and the last one stays.
TEST_F(DdeLinkTest, ConversationsThatConnectTogetherAreAllServed) {
  qv_test::PeerProcess peer;
  ASSERT_TRUE(StartPeer(&peer));
  int a = -1, b = -1;
  ASSERT_EQ(ActivateClientID("TRV-400", &a), 0);
  ASSERT_EQ(ActivateClientID("TRV-400", &b), 0);
  // The order a, b, a shows that a is still served after b has poked.
  for (const auto& [conv, path] : std::vector<std::pair<int, std::string>>{
           {a, "/one.sdt"}, {b, "/two.sdt"}, {a, "/three.sdt"}}) {
    EXPECT_EQ(ClientDDEWrite(static_cast<unsigned>(conv), kDDEItemFileName, CF_TEXT, path.c_str(),
                             static_cast<unsigned>(path.size() + 1), kDDEPokeTimeout),
              0)
        << path;
    EXPECT_EQ(ReadAll(out_), path);
  }
  DeactivateClientID(&b);
  EXPECT_EQ(DeactivateAndQuitClientID(&a), 0);
  EXPECT_EQ(peer.Wait(), 0);
}

// A program's instance: the first to ask serves its program word; a second
// one learns that it runs and hands its file to it.
TEST_F(DdeLinkTest, OneInstancePerUser) {
  EXPECT_STREQ(InstanceServiceName(QV_APP_GRT), "GRT");
  // The count is one past the last program and yields an empty name rather than a null pointer.
  EXPECT_STREQ(InstanceServiceName(kQvAppCount), "");
  ASSERT_EQ(ActivateInstanceServer(QV_APP_TRV), kInstanceOwn);
  EXPECT_TRUE(InstanceServerActive());
  // Asking again in the program that already serves the name is no conflict with itself.
  EXPECT_EQ(ActivateInstanceServer(QV_APP_TRV), kInstanceOwn);
  EXPECT_EQ(DeactivateInstanceServer(), 0);
  EXPECT_FALSE(InstanceServerActive());

  // The helper plays the first instance, so the name is held by another process.
  qv_test::PeerProcess peer;
  ASSERT_TRUE(StartPeer(&peer, "TRV"));
  EXPECT_EQ(ActivateInstanceServer(QV_APP_TRV), kInstanceRunning);
  EXPECT_FALSE(InstanceServerActive());
  EXPECT_EQ(HandToRunningInstance(QV_APP_TRV, "/data/second start.sdt", 1.0), 0);
  EXPECT_EQ(ReadAll(out_), "/data/second start.sdt");
  // With no such instance running, the hand-over reports a failed connection instead of starting
  // one.
  EXPECT_EQ(HandToRunningInstance(QV_APP_GRT, "/x.set", 0.0), kDDE_ConnectionFailed);
  ASSERT_EQ(ActivateClient("TRV"), 0);
  EXPECT_EQ(DeactivateAndQuitClient(), 0);
  EXPECT_EQ(peer.Wait(), 0);
  EXPECT_EQ(ActivateInstanceServer(QV_APP_TRV), kInstanceOwn);  // ended: free again
  // TearDown closes only "TRV-400", so the instance server has to be ended here.
  DeactivateInstanceServer();
}

TEST_F(DdeLinkTest, DeadServerGivesAnErrorWithinTheTimeOut) {
  qv_test::PeerProcess peer;
  ASSERT_TRUE(StartPeer(&peer));
  ASSERT_EQ(ActivateClient("TRV-400"), 0);
  peer.Kill();
  // Installed only after the connect, so the start-up of the peer runs on real time and Timer()
  // then counts from 0.
  InstallFakeClock(0.0);
  const int r = ClientSendData(kDDEItemFileName, "/a.sdt", 7);
  EXPECT_LT(r, 0);
  EXPECT_LT(Timer(), 20.0);
  EXPECT_EQ(dde_conversation, -1);  // the conversation is known to be gone
}

// SIGSTOP freezes the peer without closing its end, so the client sees no disconnect and only the
// time-out can end the call. The test never advances the fake clock itself; the waiting code does,
// which is why Timer() reaches 20.
TEST_F(DdeLinkTest, HungServerTimesOutAfterTwentySeconds) {
  qv_test::PeerProcess peer;
  ASSERT_TRUE(StartPeer(&peer));
  ASSERT_EQ(ActivateClient("TRV-400"), 0);
  peer.Signal(SIGSTOP);
  InstallFakeClock(0.0);
  EXPECT_EQ(ClientSendData(kDDEItemFileName, "/a.sdt", 7), kDDE_TimeOut);
  EXPECT_GE(Timer(), 20.0);
  EXPECT_LT(Timer(), 21.0);
  const double t = Timer();
  char buf[8];
  // A read has its own limit of 10 seconds, measured from t. The buffer is not initialized
  // beforehand, so the call must store the terminator even when it fails.
  EXPECT_EQ(ClientGetData(kDDEItemSvrSpace, buf, sizeof buf), kDDE_TimeOut);
  EXPECT_GE(Timer(), t + 10.0);
  EXPECT_LT(Timer(), t + 11.0);
  EXPECT_EQ(buf[0], '\0');
}

}  // namespace
