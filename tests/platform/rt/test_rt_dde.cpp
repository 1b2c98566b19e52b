// The DDE library on Unix-domain sockets: folder, names, transactions,
// notifications, stale sockets, frame limits, peer checks and time-outs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/rt/dde_peer_process.h"
#include "platform/rt/rt_dde.h"
#include "platform/rt/rt_time.h"
#include "support/test_env.h"

namespace {

using namespace qv;

const char kTopic[] = "DDE Data Exchange";

struct Seen {
  unsigned handle;
  std::string topic;
  std::string item;
  int type;
  int fmt;
  std::string data;
  bool terminated;  // one zero byte after the data
};

struct Recorder {
  std::vector<Seen> seen;
  std::map<int, int> answer;  // by transaction type; default 1
  std::string request_answer = "answer";
  bool unregister_on_execute = false;
  std::string service;
};

int RecordingCallback(unsigned handle, char* topic, char* item, int type, int fmt, int size,
                      void* data, void* cb_data) {
  auto* r = static_cast<Recorder*>(cb_data);
  Seen s{handle, topic, item, type, fmt, {}, false};
  if (data) {
    s.data.assign(static_cast<const char*>(data), static_cast<size_t>(size));
    s.terminated = static_cast<const char*>(data)[size] == '\0';
  }
  r->seen.push_back(s);
  if (type == DDE_REQUESTDATA && r->answer.count(type) == 0)
    ServerDDEWrite(handle, item, fmt, r->request_answer.data(),
                   static_cast<unsigned>(r->request_answer.size()), 1000);
  if (type == DDE_EXECUTE && r->unregister_on_execute) UnregisterDDEServer(r->service.c_str());
  auto it = r->answer.find(type);
  return it == r->answer.end() ? 1 : it->second;
}

int CountType(const Recorder& r, int type) {
  int n = 0;
  for (const Seen& s : r.seen) n += s.type == type;
  return n;
}

class DdeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xdg_.emplace("XDG_RUNTIME_DIR", dir_.path());
  }
  void TearDown() override {
    for (const std::string& s : registered_) UnregisterDDEServer(s.c_str());
    for (unsigned c : clients_) DisconnectFromDDEServer(c);
    SetDDEPeerUidFunction(nullptr);
    SetDDEPollRegistrar({}, {});
    SetDDEConnectTimeout(5000);
    RemoveFakeClock();
    xdg_.reset();  // puts back what the tests changed, too
  }

  int Register(const std::string& service, Recorder* r) {
    r->service = service;
    int rc = RegisterDDEServer(service.c_str(), RecordingCallback, r);
    if (rc == 0) registered_.push_back(service);
    return rc;
  }
  int Connect(const std::string& service, unsigned* conv, Recorder* client = nullptr) {
    int rc = ConnectToDDEServer(conv, service.c_str(), kTopic, client ? RecordingCallback : nullptr,
                                client);
    if (rc == 0) clients_.push_back(*conv);
    return rc;
  }
  std::string SocketPath(const std::string& service) {
    char buf[256];
    EXPECT_EQ(GetDDESocketPath(service.c_str(), buf, sizeof buf), 0);
    return buf;
  }
  // Serves this process's sockets a few times (the peer's frames arrive
  // asynchronously).
  void Serve(int rounds = 5) {
    for (int i = 0; i < rounds; ++i) ProcessDDEEvents(0.02);
  }

  // Recorders live as long as the test's servers and conversations.
  Recorder& Rec() { return recorders_.emplace_back(); }

  qv_test::TempDir dir_;
  std::deque<Recorder> recorders_;
  std::vector<std::string> registered_;
  std::vector<unsigned> clients_;
  std::optional<qv_test::ScopedEnv> xdg_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A raw socket connected to a path (a peer that does not speak our part).
int RawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<uint8_t> Header(uint16_t type, uint32_t len) {
  std::vector<uint8_t> b = {'Q', 'D', 'D', 'E', 1, 0, static_cast<uint8_t>(type), 0};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(len >> (8 * i)));
  return b;
}

void PutString(std::vector<uint8_t>* b, const std::string& s) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(s.size() >> (8 * i)));
  b->insert(b->end(), s.begin(), s.end());
}

std::vector<uint8_t> ConnectFrame(const std::string& topic) {
  std::vector<uint8_t> payload;
  PutString(&payload, topic);
  std::vector<uint8_t> f = Header(1, static_cast<uint32_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// ---------------------------------------------------------------- folder and names

TEST_F(DdeTest, FolderIsPrivateToTheUser) {
  char folder[256];
  ASSERT_EQ(GetDDESocketFolder(folder, sizeof folder), 0);
  EXPECT_EQ(std::string(folder), dir_.path() + "/qv-dde");
  struct stat st;
  ASSERT_EQ(::lstat(folder, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // A folder of ours opened to others is narrowed again.
  ASSERT_EQ(::chmod(folder, 0755), 0);
  ASSERT_EQ(GetDDESocketFolder(folder, sizeof folder), 0);
  ASSERT_EQ(::lstat(folder, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // One that others may write is refused: it may hold sockets of theirs.
  for (const mode_t mode : {0770, 0730, 0707, 01777}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(folder, mode), 0);
    EXPECT_EQ(GetDDESocketFolder(folder, sizeof folder), kDDE_InsecureFolder);
  }
  ASSERT_EQ(::chmod(folder, 0700), 0);
}

TEST_F(DdeTest, SymlinkInPlaceOfTheFolderIsRefused) {
  ASSERT_EQ(::mkdir((dir_ / "elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (dir_ / "qv-dde").c_str()), 0);
  char folder[256];
  EXPECT_EQ(GetDDESocketFolder(folder, sizeof folder), kDDE_InsecureFolder);
  Recorder& r = Rec();
  EXPECT_EQ(Register("TRV-400", &r), kDDE_InsecureFolder);
}

TEST_F(DdeTest, FolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  ASSERT_EQ(::mkdir((dir_ / "qv-dde").c_str(), 0700), 0);
  ASSERT_EQ(::chown((dir_ / "qv-dde").c_str(), 65534, 65534), 0);
  char folder[256];
  EXPECT_EQ(GetDDESocketFolder(folder, sizeof folder), kDDE_InsecureFolder);
}

// Without XDG_RUNTIME_DIR the sockets go to a folder in the user's own home,
// never to a shared place such as /tmp where another user could make the
// folder first.
TEST_F(DdeTest, FallbackFolderInTheHomeWithoutRuntimeDir) {
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string home = dir_ / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  qv_test::ScopedEnv home_env("HOME", home);
  char folder[256];
  ASSERT_EQ(GetDDESocketFolder(folder, sizeof folder), 0);
  EXPECT_EQ(std::string(folder), home + "/.qv-dde");
  struct stat st;
  ASSERT_EQ(::lstat(folder, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(DdeTest, ClientFollowsTheServerToTheFallbackFolder) {
  // No folder can be made there, not even by root: the server goes to the
  // fall-back folder, and a client of the same environment must find it.
  ::setenv("XDG_RUNTIME_DIR", "/proc", 1);
  const std::string home = dir_ / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  qv_test::ScopedEnv home_env("HOME", home);
  const std::string service = "QV-FALLBACK-" + std::to_string(::getpid());
  Recorder& r = Rec();
  ASSERT_EQ(Register(service, &r), 0);
  const std::string socket = SocketPath(service);
  EXPECT_EQ(socket.rfind(home + "/.qv-dde/", 0), 0u);
  unsigned conv = 0;
  EXPECT_EQ(Connect(service, &conv), 0);
  // The shared folder keeps nothing of this test.
  EXPECT_EQ(UnregisterDDEServer(service.c_str()), 0);
  registered_.clear();
  ::unlink((socket.substr(0, socket.size() - 5) + ".lock").c_str());
}

TEST_F(DdeTest, ServiceNamesCompareWithoutCase) {
  Recorder& r = Rec();
  ASSERT_EQ(Register("TRV-400", &r), 0);
  EXPECT_EQ(SocketPath("TRV-400"), dir_.path() + "/qv-dde/trv-400.sock");
  EXPECT_EQ(SocketPath("Trv-400"), SocketPath("TRV-400"));
  Recorder& other = Rec();
  EXPECT_EQ(RegisterDDEServer("trv-400", RecordingCallback, &other), kDDE_UnableToRegisterService);
  unsigned conv = 0;
  EXPECT_EQ(Connect("trv-400", &conv), 0);
  EXPECT_EQ(UnregisterDDEServer("tRv-400"), 0);
  registered_.clear();
  EXPECT_EQ(UnregisterDDEServer("TRV-400"), kDDE_ServiceNotRegistered);
}

TEST_F(DdeTest, NamesAreCheckedAndEncoded) {
  struct Case {
    std::string name;
    int expect;
  };
  const Case cases[] = {
      {"", kDDE_InvalidParameter},
      {std::string(65, 'A'), kDDE_NameTooLong},
      {std::string(300, 'A'), kDDE_InvalidParameter},
      {"../../etc/x", 0},
      {"A B.c", 0},
  };
  for (const Case& c : cases) {
    Recorder& r = Rec();
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Register(c.name, &r), c.expect);
  }
  // Separators and dots never reach the file name.
  EXPECT_EQ(SocketPath("../../etc/x"), dir_.path() + "/qv-dde/%2e%2e%2f%2e%2e%2fetc%2fx.sock");
  EXPECT_EQ(SocketPath("A B.c"), dir_.path() + "/qv-dde/a%20b%2ec.sock");
  EXPECT_EQ(RegisterDDEServer("X", nullptr, nullptr), kDDE_InvalidParameter);
}

// ---------------------------------------------------------------- transactions

TEST_F(DdeTest, PokeRequestAndExecuteReachTheCallback) {
  Recorder& r = Rec();
  ASSERT_EQ(Register("TRV-400", &r), 0);
  unsigned conv = 0;
  ASSERT_EQ(Connect("TRV-400", &conv), 0);
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].type, DDE_CONNECT);
  EXPECT_EQ(r.seen[0].topic, kTopic);
  EXPECT_EQ(r.seen[0].item, "");
  const unsigned server_handle = r.seen[0].handle;
  EXPECT_NE(server_handle, conv);  // handles are unique within the program

  const std::string path = "/data/run 1.sdt";
  ASSERT_EQ(ClientDDEWrite(conv, "File_Name", CF_TEXT, path.c_str(),
                           static_cast<unsigned>(path.size() + 1), 20000),
            0);
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[1].type, DDE_DATAREADY);
  EXPECT_EQ(r.seen[1].handle, server_handle);
  EXPECT_EQ(r.seen[1].item, "File_Name");
  EXPECT_EQ(r.seen[1].fmt, CF_TEXT);
  EXPECT_EQ(r.seen[1].data, std::string(path.c_str(), path.size() + 1));
  EXPECT_TRUE(r.seen[1].terminated);

  char buf[32] = {};
  EXPECT_EQ(ClientDDERead(conv, "Svr_Space", CF_TEXT, buf, sizeof buf, 10000), 6);
  EXPECT_EQ(std::string(buf, 6), "answer");
  EXPECT_EQ(r.seen.back().type, DDE_REQUESTDATA);
  EXPECT_EQ(r.seen.back().item, "Svr_Space");
  // An answer larger than the buffer is cut and said so.
  char small[3] = {};
  EXPECT_EQ(ClientDDERead(conv, "Svr_Space", CF_TEXT, small, sizeof small, 10000),
            kDDE_BufferTooSmall);
  EXPECT_EQ(std::string(small, 3), "ans");

  EXPECT_EQ(ClientDDEExecute(conv, "Quit", 10000), 0);
  EXPECT_EQ(r.seen.back().type, DDE_EXECUTE);
  EXPECT_EQ(r.seen.back().data, "Quit");
  EXPECT_TRUE(r.seen.back().terminated);

  // Outside a request the server has nothing to answer.
  EXPECT_EQ(ServerDDEWrite(server_handle, "x", CF_TEXT, "a", 1, 0), kDDE_NotInTransaction);
}

TEST_F(DdeTest, RefusalsAndArgumentErrors) {
  Recorder& r = Rec();
  r.answer[DDE_DATAREADY] = 0;
  r.answer[DDE_REQUESTDATA] = 0;
  r.answer[DDE_EXECUTE] = 0;
  ASSERT_EQ(Register("TRV-400", &r), 0);
  unsigned conv = 0;
  ASSERT_EQ(Connect("TRV-400", &conv), 0);
  EXPECT_EQ(ClientDDEWrite(conv, "File_Name", CF_TEXT, "a", 2, 1000), kDDE_TransactionRefused);
  char buf[8];
  EXPECT_EQ(ClientDDERead(conv, "x", CF_TEXT, buf, sizeof buf, 1000), kDDE_TransactionRefused);
  EXPECT_EQ(ClientDDEExecute(conv, "Quit", 1000), kDDE_TransactionRefused);

  std::vector<char> big(kDDEMaxData + 1, 'x');
  EXPECT_EQ(ClientDDEWrite(conv, "File_Name", CF_TEXT, big.data(),
                           static_cast<unsigned>(big.size()), 1000),
            kDDE_DataTooLarge);
  EXPECT_EQ(ClientDDEWrite(conv, "", CF_TEXT, "a", 1, 1000), kDDE_InvalidParameter);
  EXPECT_EQ(ClientDDEWrite(conv, "x", CF_TEXT, nullptr, 4, 1000), kDDE_InvalidParameter);
  EXPECT_EQ(ClientDDEWrite(conv + 1000, "x", CF_TEXT, "a", 1, 1000), kDDE_InvalidConversation);
  EXPECT_EQ(DisconnectFromDDEServer(conv + 1000), kDDE_InvalidConversation);
  // The largest transfer still goes through.
  r.answer[DDE_DATAREADY] = 1;
  big.pop_back();
  EXPECT_EQ(ClientDDEWrite(conv, "File_Name", CF_TEXT, big.data(),
                           static_cast<unsigned>(big.size()), 5000),
            0);
  EXPECT_EQ(r.seen.back().data.size(), kDDEMaxData);
}

TEST_F(DdeTest, ConnectFailsWithoutServerOrWhenRefused) {
  unsigned conv = 0;
  EXPECT_EQ(Connect("NOBODY", &conv), kDDE_ConnectionFailed);
  Recorder& r = Rec();
  r.answer[DDE_CONNECT] = 0;
  ASSERT_EQ(Register("TRV-400", &r), 0);
  EXPECT_EQ(Connect("TRV-400", &conv), kDDE_ConnectionRefused);
  EXPECT_EQ(CountType(r, DDE_DISCONNECT), 0);  // never connected, so never disconnected
  EXPECT_EQ(ConnectToDDEServer(nullptr, "TRV-400", kTopic, nullptr, nullptr),
            kDDE_InvalidParameter);
}

TEST_F(DdeTest, EachSideLearnsWhenTheOtherEnds) {
  Recorder& server = Rec();
  ASSERT_EQ(Register("TRV-400", &server), 0);
  Recorder& client = Rec();
  unsigned conv = 0;
  ASSERT_EQ(Connect("TRV-400", &conv, &client), 0);
  EXPECT_EQ(CountType(client, DDE_CONNECT), 0);
  // The client leaves: the server hears of it at its next poll.
  ASSERT_EQ(DisconnectFromDDEServer(conv), 0);
  clients_.clear();
  Serve();
  EXPECT_EQ(CountType(server, DDE_DISCONNECT), 1);
  EXPECT_EQ(CountType(client, DDE_DISCONNECT), 0);

  // The server goes away: the client hears of it at its next poll, and the
  // conversation is gone.
  ASSERT_EQ(Connect("TRV-400", &conv, &client), 0);
  ASSERT_EQ(UnregisterDDEServer("TRV-400"), 0);
  registered_.clear();
  EXPECT_EQ(CountType(server, DDE_DISCONNECT), 2);
  Serve();
  ASSERT_EQ(CountType(client, DDE_DISCONNECT), 1);
  EXPECT_EQ(client.seen.back().handle, conv);
  EXPECT_EQ(ClientDDEWrite(conv, "File_Name", CF_TEXT, "a", 2, 1000), kDDE_InvalidConversation);
  clients_.clear();
  struct stat st;
  EXPECT_NE(::lstat((dir_ / "qv-dde/trv-400.sock").c_str(), &st), 0);
}

TEST_F(DdeTest, ServerMayUnregisterInsideItsCallback) {
  Recorder& r = Rec();
  r.unregister_on_execute = true;
  ASSERT_EQ(Register("TRV-400", &r), 0);
  unsigned conv = 0;
  ASSERT_EQ(Connect("TRV-400", &conv), 0);
  // The server is gone before it could answer: the client learns that the
  // conversation ended.
  EXPECT_EQ(ClientDDEExecute(conv, "Quit", 1000), kDDE_LinkClosed);
  registered_.clear();
  clients_.clear();
  EXPECT_EQ(CountType(r, DDE_DISCONNECT), 1);
}

TEST_F(DdeTest, ExecuteWithoutWaitingLeavesTheConversationUsable) {
  Recorder& r = Rec();
  ASSERT_EQ(Register("TRV-400", &r), 0);
  unsigned conv = 0;
  ASSERT_EQ(Connect("TRV-400", &conv), 0);
  EXPECT_EQ(ClientDDEExecute(conv, "Hello", 0), 0);
  // The late answer of the execute is not taken for the poke's.
  EXPECT_EQ(ClientDDEWrite(conv, "File_Name", CF_TEXT, "a", 2, 1000), 0);
  ASSERT_GE(r.seen.size(), 3u);
  EXPECT_EQ(r.seen[1].type, DDE_EXECUTE);
  EXPECT_EQ(r.seen[2].type, DDE_DATAREADY);
}

// ---------------------------------------------------------------- sockets left behind

TEST_F(DdeTest, StaleSocketIsReplaced) {
  // A socket nobody listens on any more, as a crashed server leaves it.
  const std::string path = SocketPath("TRV-400");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  unsigned conv = 0;
  EXPECT_EQ(Connect("TRV-400", &conv), kDDE_ConnectionFailed);  // dead: at once
  Recorder& r = Rec();
  ASSERT_EQ(Register("TRV-400", &r), 0);
  EXPECT_EQ(Connect("TRV-400", &conv), 0);
}

TEST_F(DdeTest, SocketOfACrashedServerProcessIsReplaced) {
  qv_test::PeerProcess peer;
  ASSERT_TRUE(peer.Start({QV_DDE_PEER, "crash", "TRV-400"}));
  ASSERT_TRUE(peer.WaitForLine("ready"));
  EXPECT_EQ(peer.Wait(), 0);
  struct stat st;
  ASSERT_EQ(::lstat(SocketPath("TRV-400").c_str(), &st), 0);  // left behind
  Recorder& r = Rec();
  ASSERT_EQ(Register("TRV-400", &r), 0);
  unsigned conv = 0;
  EXPECT_EQ(Connect("TRV-400", &conv), 0);
}

TEST_F(DdeTest, NameOfALiveServerIsNotTaken) {
  qv_test::PeerProcess peer;
  ASSERT_TRUE(peer.Start({QV_DDE_PEER, "server", "TRV-400", dir_ / "out"}));
  ASSERT_TRUE(peer.WaitForLine("ready"));
  Recorder& r = Rec();
  EXPECT_EQ(Register("trv-400", &r), kDDE_UnableToRegisterService);
}

TEST_F(DdeTest, OtherFileAtTheSocketPathIsLeftAlone) {
  const std::string path = SocketPath("TRV-400");
  { std::ofstream(path) << "keep me"; }
  Recorder& r = Rec();
  EXPECT_EQ(Register("TRV-400", &r), kDDE_UnableToRegisterService);
  EXPECT_EQ(ReadAll(path), "keep me");
}

// ---------------------------------------------------------------- locks

// A lock named like a service is held by one holder at a time (also two in
// one process), lies beside the sockets without meeting a service's files,
// and is not inherited by a program started while it is held.
TEST_F(DdeTest, NamedLockIsHeldByOneAtATime) {
  const int a = LockDDEName("TRV", 0.0);
  ASSERT_GE(a, 0);
  EXPECT_NE(::fcntl(a, F_GETFD) & FD_CLOEXEC, 0);
  InstallFakeClock(0.0);
  EXPECT_EQ(LockDDEName("trv", 2.0), kDDE_TimeOut);
  EXPECT_GE(Timer(), 2.0);
  RemoveFakeClock();
  // The service of the same name is not hindered by it.
  Recorder& r = Rec();
  EXPECT_EQ(Register("TRV", &r), 0);
  UnlockDDEName(a);
  const int b = LockDDEName("TRV", 0.0);
  EXPECT_GE(b, 0);
  UnlockDDEName(b);
  EXPECT_EQ(LockDDEName("", 0.0), kDDE_InvalidParameter);
  EXPECT_EQ(LockDDEName(std::string(70, 'x').c_str(), 0.0), kDDE_NameTooLong);
}

// What lies at the lock's path and is not a regular file of the user is
// neither followed nor used.
TEST_F(DdeTest, LockFileThatIsNotARegularFileOfTheUserIsRefused) {
  const std::string sock = SocketPath("GRT");
  const std::string path = sock.substr(0, sock.size() - 5) + ".start";
  const std::string target = dir_ / "elsewhere";
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  EXPECT_EQ(LockDDEName("GRT", 0.0), kDDE_InsecureFolder);
  EXPECT_FALSE(std::filesystem::exists(target));
  ::unlink(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(LockDDEName("GRT", 0.0), kDDE_InsecureFolder);  // and it did not block
  ::unlink(path.c_str());
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_LT(LockDDEName("GRT", 0.0), 0);
}

// ---------------------------------------------------------------- hostile peers

TEST_F(DdeTest, OversizedFrameEndsTheConversation) {
  Recorder& r = Rec();
  ASSERT_EQ(Register("TRV-400", &r), 0);
  int fd = RawConnect(SocketPath("TRV-400"));
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> f = Header(1, 0x7FFFFFFF);
  ASSERT_EQ(::write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  Serve();
  char c;
  EXPECT_EQ(::read(fd, &c, 1), 0);  // the server closed it
  EXPECT_TRUE(r.seen.empty());
  ::close(fd);
}

TEST_F(DdeTest, FrameArrivingInPiecesIsServedWithoutBlocking) {
  Recorder& r = Rec();
  ASSERT_EQ(Register("TRV-400", &r), 0);
  int fd = RawConnect(SocketPath("TRV-400"));
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> f = ConnectFrame(kTopic);
  ASSERT_EQ(::write(fd, f.data(), 5), 5);
  Serve();  // half a header: the poll returns, nothing is called
  EXPECT_TRUE(r.seen.empty());
  ASSERT_EQ(::write(fd, f.data() + 5, f.size() - 5), static_cast<ssize_t>(f.size() - 5));
  Serve();
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].type, DDE_CONNECT);
  EXPECT_EQ(r.seen[0].topic, kTopic);
  ::close(fd);
  Serve();
  EXPECT_EQ(CountType(r, DDE_DISCONNECT), 1);
}

TEST_F(DdeTest, GarbageAndTransactionsBeforeConnectAreRefused) {
  Recorder& r = Rec();
  ASSERT_EQ(Register("TRV-400", &r), 0);
  const std::vector<std::vector<uint8_t>> frames = {
      {'N', 'O', 'P', 'E', 1, 0, 1, 0, 0, 0, 0, 0},  // foreign magic
      Header(2, 0),                                  // poke before connect
      Header(1, 3),                                  // connect with a cut topic
  };
  for (const auto& f : frames) {
    int fd = RawConnect(SocketPath("TRV-400"));
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> bytes = f;
    if (bytes.size() == 12 && bytes[8] == 3) bytes.insert(bytes.end(), {1, 0, 0});
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    Serve();
    char c;
    EXPECT_EQ(::read(fd, &c, 1), 0);
    ::close(fd);
  }
  EXPECT_TRUE(r.seen.empty());
}

int ForeignOnServerSide(int, bool server_side, uid_t* uid) {
  *uid = server_side ? ::geteuid() + 1 : ::geteuid();
  return 0;
}
int ForeignOnClientSide(int, bool server_side, uid_t* uid) {
  *uid = server_side ? ::geteuid() : ::geteuid() + 1;
  return 0;
}
int NoCredentials(int, bool, uid_t*) { return -1; }

TEST_F(DdeTest, PeerOfAnotherUserIsRefused) {
  Recorder& r = Rec();
  ASSERT_EQ(Register("TRV-400", &r), 0);
  unsigned conv = 0;
  // The server turns away a client of another uid before any callback.
  SetDDEPeerUidFunction(ForeignOnServerSide);
  EXPECT_EQ(Connect("TRV-400", &conv), kDDE_ConnectionRefused);
  EXPECT_TRUE(r.seen.empty());
  // The client does not talk to a server of another uid.
  SetDDEPeerUidFunction(ForeignOnClientSide);
  EXPECT_EQ(Connect("TRV-400", &conv), kDDE_PeerNotTrusted);
  // Credentials that cannot be had count as foreign.
  SetDDEPeerUidFunction(NoCredentials);
  EXPECT_EQ(Connect("TRV-400", &conv), kDDE_PeerNotTrusted);
  SetDDEPeerUidFunction(nullptr);
  EXPECT_EQ(Connect("TRV-400", &conv), 0);
}

TEST_F(DdeTest, ClientProcessOfAnotherUserIsRefused) {
  // The check on the server side against a real second process; the uid is
  // faked through the seam, as no second user is at hand.
  Recorder& r = Rec();
  ASSERT_EQ(Register("TRV-400", &r), 0);
  SetDDEPeerUidFunction(ForeignOnServerSide);
  qv_test::PeerProcess peer;
  ASSERT_TRUE(peer.Start({QV_DDE_PEER, "client", "TRV-400", "File_Name", "/x.sdt"}));
  int status = -1;
  for (int i = 0; i < 2000 && (status = peer.Wait(0.0)) < 0; ++i) ProcessDDEEvents(0.01);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(r.seen.empty());
}

// ---------------------------------------------------------------- time-outs

TEST_F(DdeTest, HungServerGivesTimeOutWithinTheTimeOut) {
  qv_test::PeerProcess peer;
  ASSERT_TRUE(peer.Start({QV_DDE_PEER, "server", "TRV-400", dir_ / "out"}));
  ASSERT_TRUE(peer.WaitForLine("ready"));
  unsigned conv = 0;
  ASSERT_EQ(Connect("TRV-400", &conv), 0);

  peer.Signal(SIGSTOP);  // alive, but it answers nothing any more
  InstallFakeClock(100.0);
  EXPECT_EQ(ClientDDEWrite(conv, "File_Name", CF_TEXT, "a", 2, 20000), kDDE_TimeOut);
  EXPECT_GE(Timer(), 120.0);
  EXPECT_LT(Timer(), 121.0);
  const double t = Timer();
  char buf[8];
  EXPECT_EQ(ClientDDERead(conv, "Echo", CF_TEXT, buf, sizeof buf, 10000), kDDE_TimeOut);
  EXPECT_GE(Timer(), t + 10.0);
  EXPECT_LT(Timer(), t + 11.0);

  // Once the server runs again, the late answers are not mistaken for new ones.
  RemoveFakeClock();
  peer.Signal(SIGCONT);
  EXPECT_EQ(ClientDDEWrite(conv, "File_Name", CF_TEXT, "bc", 3, 20000), 0);
  EXPECT_EQ(ClientDDERead(conv, "Echo", CF_TEXT, buf, sizeof buf, 10000), 3);
  EXPECT_EQ(std::string(buf, 2), "bc");
}

TEST_F(DdeTest, ServerThatNeverAnswersTheConnectTimesOut) {
  qv_test::PeerProcess peer;
  ASSERT_TRUE(peer.Start({QV_DDE_PEER, "hang", "TRV-400"}));
  ASSERT_TRUE(peer.WaitForLine("ready"));
  InstallFakeClock(100.0);
  SetDDEConnectTimeout(3000);
  unsigned conv = 0;
  EXPECT_EQ(Connect("TRV-400", &conv), kDDE_TimeOut);
  EXPECT_GE(Timer(), 103.0);
  EXPECT_LT(Timer(), 104.0);
}

TEST_F(DdeTest, DeadServerGivesAnErrorAtOnce) {
  qv_test::PeerProcess peer;
  ASSERT_TRUE(peer.Start({QV_DDE_PEER, "server", "TRV-400", dir_ / "out"}));
  ASSERT_TRUE(peer.WaitForLine("ready"));
  Recorder& client = Rec();
  unsigned conv = 0;
  ASSERT_EQ(Connect("TRV-400", &conv, &client), 0);
  peer.Kill();
  InstallFakeClock(100.0);
  EXPECT_EQ(ClientDDEWrite(conv, "File_Name", CF_TEXT, "a", 2, 20000), kDDE_LinkClosed);
  EXPECT_LT(Timer(), 100.5);
  EXPECT_EQ(CountType(client, DDE_DISCONNECT), 1);
  clients_.clear();
  EXPECT_EQ(Connect("TRV-400", &conv), kDDE_ConnectionFailed);
  EXPECT_LT(Timer(), 100.5);
}

// ---------------------------------------------------------------- two processes

TEST_F(DdeTest, TwoProcessesExchangeAPathByteForByte) {
  qv_test::PeerProcess peer;
  const std::string out = dir_ / "received";
  ASSERT_TRUE(peer.Start({QV_DDE_PEER, "server", "TRV-400", out}));
  ASSERT_TRUE(peer.WaitForLine("ready"));
  unsigned conv = 0;
  ASSERT_EQ(Connect("trv-400", &conv), 0);
  const std::string path = "-my data/\"quoted\" run 'one'.sdt";
  ASSERT_EQ(ClientDDEWrite(conv, "File_Name", CF_TEXT, path.c_str(),
                           static_cast<unsigned>(path.size() + 1), 20000),
            0);
  EXPECT_EQ(ReadAll(out), std::string(path.c_str(), path.size() + 1));
  char buf[128] = {};
  EXPECT_EQ(ClientDDERead(conv, "Echo", CF_TEXT, buf, sizeof buf, 10000),
            static_cast<int>(path.size() + 1));
  EXPECT_EQ(std::string(buf), path);
  EXPECT_EQ(ClientDDEExecute(conv, "Quit", 10000), 0);
  EXPECT_EQ(peer.Wait(), 0);
}

// ---------------------------------------------------------------- serving through a poll

struct FakePoll {
  std::map<int, int> fds;  // id -> fd
  int next = 1;
  int unwatched = 0;
};
FakePoll* g_poll = nullptr;

TEST_F(DdeTest, RegistrarServesEverySocketAndGetsThemBack) {
  FakePoll poll;
  g_poll = &poll;
  SetDDEPollRegistrar(
      [](int fd) {
        g_poll->fds[g_poll->next] = fd;
        return g_poll->next++;
      },
      [](int id) {
        g_poll->fds.erase(id);
        ++g_poll->unwatched;
      });
  EXPECT_TRUE(DDEPollRegistrarInstalled());
  Recorder& r = Rec();
  ASSERT_EQ(Register("TRV-400", &r), 0);
  EXPECT_EQ(poll.fds.size(), 1u);  // the listening socket
  unsigned conv = 0;
  ASSERT_EQ(Connect("TRV-400", &conv), 0);
  EXPECT_EQ(poll.fds.size(), 3u);  // and both ends of the conversation

  // A raw peer's frame is served through ServeDDEDescriptor alone.
  int fd = RawConnect(SocketPath("TRV-400"));
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> f = ConnectFrame(kTopic);
  ASSERT_EQ(::write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  for (int round = 0; round < 3; ++round) {
    std::map<int, int> now = poll.fds;
    for (auto& [id, watched] : now) ServeDDEDescriptor(watched);
  }
  EXPECT_EQ(CountType(r, DDE_CONNECT), 2);
  ::close(fd);

  ASSERT_EQ(DisconnectFromDDEServer(conv), 0);
  clients_.clear();
  ASSERT_EQ(UnregisterDDEServer("TRV-400"), 0);
  registered_.clear();
  EXPECT_TRUE(poll.fds.empty());
  SetDDEPollRegistrar({}, {});
  EXPECT_FALSE(DDEPollRegistrarInstalled());
  g_poll = nullptr;
}

// ---------------------------------------------------------------- hostile peers

std::vector<uint8_t> RequestFrame(const std::string& item) {
  std::vector<uint8_t> payload;
  PutString(&payload, item);
  for (int i = 0; i < 4; ++i) payload.push_back(i == 0 ? CF_TEXT : 0);
  std::vector<uint8_t> f = Header(3, static_cast<uint32_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Reads what is there without waiting.
size_t Drain(int fd, std::vector<uint8_t>* got) {
  uint8_t buf[65536];
  size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return total;
    got->insert(got->end(), buf, buf + n);
    total += static_cast<size_t>(n);
  }
}

// A peer that asks but does not read its answers never makes the server
// wait: the answers queue up (the fake clock would move on with any wait)
// and all of them arrive, in order, once the peer reads.
TEST_F(DdeTest, PeerThatDoesNotReadNeverBlocksTheServer) {
  InstallFakeClock(100.0);
  Recorder& r = Rec();
  r.request_answer = std::string(50000, 'a');
  ASSERT_EQ(Register("TRV-400", &r), 0);
  int fd = RawConnect(SocketPath("TRV-400"));
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> frames = ConnectFrame(kTopic);
  const int kRequests = 8;  // far more than the socket holds
  for (int i = 0; i < kRequests; ++i) {
    std::vector<uint8_t> q = RequestFrame("Svr_Space");
    frames.insert(frames.end(), q.begin(), q.end());
  }
  ASSERT_EQ(::write(fd, frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
  Serve();
  EXPECT_EQ(Timer(), 100.0) << "the server waited for the peer";
  EXPECT_EQ(CountType(r, DDE_REQUESTDATA), kRequests);

  std::vector<uint8_t> got;
  const size_t want = 20 + kRequests * (20 + r.request_answer.size());
  for (int round = 0; round < 1000 && got.size() < want; ++round) {
    Drain(fd, &got);
    ProcessDDEEvents(0.001);
  }
  ASSERT_EQ(got.size(), want);
  EXPECT_EQ(got[20 + 20], 'a');  // the first answer behind the connect reply
  ::close(fd);
}

// Connections that never say who they are do not lock others out and are
// closed after a while.
TEST_F(DdeTest, SilentConnectionsTimeOutAndDoNotCount) {
  InstallFakeClock(10.0);
  Recorder& r = Rec();
  ASSERT_EQ(Register("TRV-400", &r), 0);
  std::vector<int> silent;
  for (int i = 0; i < kDDEMaxConversations + 8; ++i) {
    int fd = RawConnect(SocketPath("TRV-400"));
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
    ProcessDDEEvents(0);
  }
  unsigned conv = 0;
  EXPECT_EQ(Connect("TRV-400", &conv), 0) << "silent connections locked the client out";
  char c;
  EXPECT_EQ(::recv(silent[0], &c, 1, MSG_DONTWAIT), 0) << "the oldest silent one made room";
  AdvanceFakeClock(6.0);
  Serve(2);
  int open = 0;
  for (int fd : silent) {
    if (::recv(fd, &c, 1, MSG_DONTWAIT) != 0) ++open;
    ::close(fd);
  }
  EXPECT_EQ(open, 0) << "silent connections are closed after their time-out";
  char buf[32] = {};
  EXPECT_GT(ClientDDERead(conv, "Svr_Space", CF_TEXT, buf, sizeof buf, 10000), 0)
      << "a conversation that said who it is stays";
}

// At the descriptor limit a waiting peer is turned away instead of leaving
// the listening socket readable for ever (a poll that spins).
TEST_F(DdeTest, DescriptorLimitDoesNotSpinTheAcceptLoop) {
  Recorder& r = Rec();
  ASSERT_EQ(Register("TRV-400", &r), 0);
  int fd = RawConnect(SocketPath("TRV-400"));
  ASSERT_GE(fd, 0);
  struct rlimit old_lim {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_lim), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  struct rlimit lim = old_lim;
  lim.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  ProcessDDEEvents(0);
  const int again = ProcessDDEEvents(0);
  setrlimit(RLIMIT_NOFILE, &old_lim);
  EXPECT_EQ(again, 0) << "the listening socket is still readable";
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, MSG_DONTWAIT), 0) << "the peer was turned away";
  ::close(fd);
  unsigned conv = 0;
  EXPECT_EQ(Connect("TRV-400", &conv), 0) << "the server takes peers again below the limit";
}

// ---------------------------------------------------------------- error table

TEST(DdeErrors, EveryCodeHasANameAndAText) {
  for (int code = 0; code >= kDDE_LastError; --code) {
    SCOPED_TRACE(code);
    EXPECT_STRNE(GetDDEErrorString(code), "Unknown DDE error");
    EXPECT_STRNE(GetDDEErrorName(code), "kDDE_Unknown");
  }
  EXPECT_STREQ(GetDDEErrorString(kDDE_LastError - 1), "Unknown DDE error");
  EXPECT_STREQ(GetDDEErrorName(1), "kDDE_Unknown");
}

}  // namespace
