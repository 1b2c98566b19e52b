// The run-time DDE library on Unix-domain sockets (see rt_dde.h).
//
// Wire format: every message is one frame, a 12-byte header followed by the
// payload:
//   u32 magic "QDDE" (0x45444451), u16 version 1, u16 frame type,
//   u32 payload length (at most kMaxPayload)
// all little-endian. Payload fields are u32 numbers and byte strings given
// as a u32 length and the bytes. Frames from the client:
//   CONNECT  topic
//   POKE     item, format, data
//   REQUEST  item, format
//   EXECUTE  command
// and the server's answer to each of them:
//   REPLY    status (1 accepted, 0 refused), data (the answer of a request)
// A conversation ends when either side closes its socket.
#include "platform/rt/rt_dde.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rt/rt_fd.h"
#include "platform/rt/rt_time.h"
#include "platform/rt/rt_toolbox.h"

namespace qv {

namespace {

constexpr uint32_t kMagic = 0x45444451u;  // "QDDE"
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxPayload = kDDEMaxData + 3 * (4 + kDDEMaxName) + 64;

enum FrameType : uint16_t {
  kFrameConnect = 1,
  kFramePoke = 2,
  kFrameRequest = 3,
  kFrameExecute = 4,
  kFrameReply = 5,
};

// Under the fake clock a wait polls in short real slices and moves the fake
// time on by kFakeSlice for each slice that passed without an answer.
constexpr int kFakeSliceRealMs = 5;
constexpr double kFakeSlice = 0.1;
// Default wait of a client transaction without a time-out of its own.
constexpr double kReplySendWait = 1.0;
// Answers a peer has not taken off its socket yet wait in its queue; a peer
// that lets more than this pile up is not reading and is let go.
constexpr size_t kMaxPendingOutput = 8 * kMaxPayload;
// A connection that has not said who it is (its connect frame) after this
// long is closed; such connections do not count against the conversation
// limit, and at most kDDEMaxConversations of them wait at once (the oldest
// goes first).
constexpr double kIdentifyTimeout = 5.0;
// At most this much is read from one socket per serve call.
constexpr size_t kMaxReadPerServe = 4 * kMaxPayload;

// ---------------------------------------------------------------- frames
struct FrameWriter {
  std::vector<uint8_t> b;
  explicit FrameWriter(uint16_t type) {
    b.resize(kHeaderSize);
    put32(0, kMagic);
    b[4] = static_cast<uint8_t>(kVersion & 0xFF);
    b[5] = static_cast<uint8_t>(kVersion >> 8);
    b[6] = static_cast<uint8_t>(type & 0xFF);
    b[7] = static_cast<uint8_t>(type >> 8);
  }
  void put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void u32(uint32_t v) {
    size_t at = b.size();
    b.resize(at + 4);
    put32(at, v);
  }
  void bytes(const void* data, size_t n) {
    u32(static_cast<uint32_t>(n));
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (n) b.insert(b.end(), p, p + n);
  }
  void str(std::string_view s) { bytes(s.data(), s.size()); }
  const std::vector<uint8_t>& finish() {
    put32(8, static_cast<uint32_t>(b.size() - kHeaderSize));
    return b;
  }
};

struct FrameReader {
  const uint8_t* p;
  size_t n;
  bool ok = true;
  FrameReader(const uint8_t* data, size_t size) : p(data), n(size) {}
  uint32_t u32() {
    if (n < 4) {
      ok = false;
      return 0;
    }
    uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                 (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    p += 4;
    n -= 4;
    return v;
  }
  // A byte string of at most `max` bytes; longer ones make the frame bad.
  std::string bytes(size_t max) {
    uint32_t len = u32();
    if (!ok || len > max || len > n) {
      ok = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
  // A name: no zero byte inside.
  std::string name() {
    std::string s = bytes(kDDEMaxName);
    if (s.find('\0') != std::string::npos) ok = false;
    return s;
  }
  bool done() const { return ok && n == 0; }
};

struct Frame {
  uint16_t type = 0;
  std::vector<uint8_t> payload;
};

enum class Parse { kFrame, kNeedMore, kBad };

// Takes one complete frame off the front of `in`.
Parse take_frame(std::vector<uint8_t>* in, Frame* out) {
  if (in->size() < kHeaderSize) return Parse::kNeedMore;
  const uint8_t* h = in->data();
  uint32_t magic = static_cast<uint32_t>(h[0]) | (static_cast<uint32_t>(h[1]) << 8) |
                   (static_cast<uint32_t>(h[2]) << 16) | (static_cast<uint32_t>(h[3]) << 24);
  uint16_t version = static_cast<uint16_t>(h[4] | (h[5] << 8));
  uint16_t type = static_cast<uint16_t>(h[6] | (h[7] << 8));
  uint32_t len = static_cast<uint32_t>(h[8]) | (static_cast<uint32_t>(h[9]) << 8) |
                 (static_cast<uint32_t>(h[10]) << 16) | (static_cast<uint32_t>(h[11]) << 24);
  if (magic != kMagic || version != kVersion || len > kMaxPayload) return Parse::kBad;
  if (in->size() < kHeaderSize + len) return Parse::kNeedMore;
  out->type = type;
  out->payload.assign(in->begin() + kHeaderSize, in->begin() + kHeaderSize + len);
  in->erase(in->begin(), in->begin() + kHeaderSize + len);
  return Parse::kFrame;
}

// ---------------------------------------------------------------- state
struct Server;

struct ServerConv {
  unsigned handle = 0;
  int fd = -1;
  int watch = 0;
  int write_watch = 0;  // while answers wait in `out`
  bool connected = false;
  double accepted_at = 0.0;
  std::string topic;
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;  // answers not yet taken by the peer
  size_t out_sent = 0;       // bytes of `out` already sent
  Server* server = nullptr;
  size_t pending() const { return out.size() - out_sent; }
};

struct Server {
  std::string name;  // as registered
  std::string key;   // lower case
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;
  int watch = 0;
  ddeFuncPtr callback = nullptr;
  void* data = nullptr;
  std::vector<std::shared_ptr<ServerConv>> convs;
};

struct ClientConv {
  unsigned handle = 0;
  int fd = -1;
  int watch = 0;
  std::string service;
  std::string topic;
  ddeFuncPtr callback = nullptr;
  void* data = nullptr;
  unsigned unanswered = 0;  // answers still to come for transactions not waited for
  bool busy = false;        // inside a transaction
  std::vector<uint8_t> in;
};

struct Request {
  bool active = false;
  unsigned handle = 0;
  std::string data;
};

struct State {
  std::vector<std::shared_ptr<Server>> servers;
  std::vector<std::shared_ptr<ClientConv>> clients;
  unsigned next_handle = 1;
  DDEWatchFunction watch;
  DDEWatchFunction watch_write;
  DDEUnwatchFunction unwatch;
  int reserve_fd = -1;  // given up at the descriptor limit to turn a peer away
  DDEPeerUidFunction peer_uid = nullptr;
  unsigned connect_timeout_ms = 5000;
  Request request;

  ~State() {
    // Leave no socket of ours behind when the program ends normally.
    for (auto& s : servers) {
      for (auto& c : s->convs)
        if (c->fd >= 0) ::close(c->fd);
      if (s->fd >= 0) ::close(s->fd);
      struct stat st;
      if (::lstat(s->path.c_str(), &st) == 0 && st.st_dev == s->dev && st.st_ino == s->ino)
        ::unlink(s->path.c_str());
    }
    for (auto& c : clients)
      if (c->fd >= 0) ::close(c->fd);
    if (reserve_fd >= 0) ::close(reserve_fd);
  }
};

State& S() {
  static State state;
  return state;
}

unsigned new_handle() {
  unsigned h = S().next_handle++;
  if (S().next_handle == 0 || S().next_handle > 0x7FFFFFFFu) S().next_handle = 1;
  return h;
}

int watch_fd(int fd) {
  if (!S().watch) return 0;
  int id = S().watch(fd);
  return id > 0 ? id : 0;
}

void unwatch_fd(int* id) {
  if (*id > 0 && S().unwatch) S().unwatch(*id);
  *id = 0;
}

int watch_write_fd(int fd) {
  if (!S().watch_write) return 0;
  int id = S().watch_write(fd);
  return id > 0 ? id : 0;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// ---------------------------------------------------------------- waiting
// Waits until fd is ready for `events` or the deadline (Timer()) passes.
// Returns the ready events, 0 on time-out, -1 on a poll error.
int wait_fd(int fd, short events, double deadline) {
  for (;;) {
    const double now = Timer();
    if (now >= deadline) return 0;
    int ms;
    const bool fake = FakeClockInstalled();
    if (fake) {
      ms = kFakeSliceRealMs;
    } else {
      double rest = std::ceil((deadline - now) * 1000.0);
      ms = rest > 1e6 ? 1000000 : static_cast<int>(rest);
      if (ms < 1) ms = 1;
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return p.revents;
    if (r < 0 && errno != EINTR) return -1;
    if (r == 0 && fake) AdvanceFakeClock(kFakeSlice);
  }
}

// Sends all bytes on a non-blocking socket before the deadline. 0, or
// kDDE_TimeOut / kDDE_LinkClosed.
int send_all(int fd, const std::vector<uint8_t>& b, double deadline) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int r = wait_fd(fd, POLLOUT, deadline);
      if (r == 0) return kDDE_TimeOut;
      if (r < 0 || (r & (POLLERR | POLLHUP))) return kDDE_LinkClosed;
      continue;
    }
    return kDDE_LinkClosed;
  }
  return 0;
}

int peer_uid(int fd, bool server_side, uid_t* uid) {
  if (S().peer_uid) return S().peer_uid(fd, server_side, uid);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return -1;
  *uid = cred.uid;
  return 0;
}

bool peer_trusted(int fd, bool server_side) {
  uid_t uid = 0;
  return peer_uid(fd, server_side, &uid) == 0 && uid == ::geteuid();
}

// ---------------------------------------------------------------- folder
// A folder is private when it is a real directory of this user that nobody
// else may open. A folder of ours that others may only read or enter is
// narrowed; one that others may write is refused, since they may have put
// sockets of their own into it already.
int check_private_folder(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return kDDE_SystemError;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return kDDE_InsecureFolder;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return kDDE_InsecureFolder;
  if ((st.st_mode & 077) != 0) {
    if (::chmod(dir.c_str(), 0700) != 0) return kDDE_InsecureFolder;
    if (::lstat(dir.c_str(), &st) != 0 || (st.st_mode & 077) != 0) return kDDE_InsecureFolder;
  }
  return 0;
}

int make_private_folder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return kDDE_SystemError;
  return check_private_folder(dir);
}

// The socket folder; created when `create` is set and it is missing.
int socket_folder(std::string* out, bool create) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (xdg && xdg[0] == '/' && ::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) {
    std::string dir(xdg);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    dir += "/qv-dde";
    int r = create ? make_private_folder(dir) : check_private_folder(dir);
    // A folder that is not private is refused, never passed over; one that
    // cannot be made there sends a server to the fall-back folder.
    if (r == 0 || r == kDDE_InsecureFolder || !create) {
      *out = dir;
      return r;
    }
  }
  // The fall-back lies in the user's own home, where no other user can
  // make the folder first (as one could under /tmp).
  std::string home;
  const char* env_home = std::getenv("HOME");
  if (env_home && env_home[0] == '/') {
    home = env_home;
  } else {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
      home = found->pw_dir;
  }
  if (home.empty()) return kDDE_SystemError;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  std::string dir = (home == "/" ? std::string() : home) + "/.qv-dde";
  *out = dir;
  return create ? make_private_folder(dir) : check_private_folder(dir);
}

bool valid_name(const char* s, size_t max) {
  if (!s || !s[0]) return false;
  size_t n = ::strnlen(s, max + 1);
  return n <= max;
}

// File name of a service: lower case; letters, digits, '-' and '_' kept,
// every other byte as %XX (so no name can become a path or meet the lock
// file of another one).
std::string socket_stem(const char* service) {
  static const char hex[] = "0123456789abcdef";
  std::string r;
  for (const char* p = service; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    }
  }
  return r;
}

int service_path(const char* service, bool create, std::string* path) {
  if (!valid_name(service, kDDEMaxName)) return kDDE_InvalidParameter;
  if (std::strlen(service) > kDDEMaxServiceName) return kDDE_NameTooLong;
  std::string dir;
  int r = socket_folder(&dir, create);
  if (r != 0) return r;
  *path = dir + "/" + socket_stem(service) + ".sock";
  if (path->size() + 1 > sizeof(sockaddr_un{}.sun_path)) return kDDE_NameTooLong;
  return 0;
}

// Opens (and creates) a lock file of the socket folder: without following a
// link, without blocking, and only when it is a regular file of this user.
// The descriptor, or kDDE_InsecureFolder / kDDE_SystemError.
int open_lock_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return errno == ELOOP ? kDDE_InsecureFolder : kDDE_SystemError;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return kDDE_InsecureFolder;
  }
  return fd;
}

// Takes the lock of fd before the deadline (following Timer): 0,
// kDDE_TimeOut or kDDE_SystemError.
int lock_before(int fd, double deadline) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return kDDE_SystemError;
    if (Timer() >= deadline) return kDDE_TimeOut;
    if (FakeClockInstalled()) AdvanceFakeClock(kFakeSlice);
    ::usleep(10 * 1000);
  }
  return 0;
}

void fill_addr(const std::string& path, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
}

// Connects a non-blocking socket to path before the deadline. Returns the
// descriptor, or a negative code (kDDE_ConnectionFailed when nobody listens).
int connect_socket(const std::string& path, double deadline) {
  sockaddr_un a;
  fill_addr(path, &a);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return kDDE_SystemError;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    int e = errno;
    ::close(fd);
    if (e == EINTR) continue;
    if (e == EAGAIN) {  // the server's queue is full: it lives but is slow
      if (Timer() >= deadline) return kDDE_TimeOut;
      if (FakeClockInstalled()) {
        ::usleep(kFakeSliceRealMs * 1000);
        AdvanceFakeClock(kFakeSlice);
      } else {
        ::usleep(10 * 1000);
      }
      continue;
    }
    return kDDE_ConnectionFailed;
  }
}

// ---------------------------------------------------------------- server side
std::shared_ptr<Server> find_server_by_key(const std::string& key) {
  for (auto& s : S().servers)
    if (s->key == key) return s;
  return nullptr;
}

void close_server_conv(const std::shared_ptr<ServerConv>& c, bool notify) {
  if (c->fd < 0) return;
  Server* s = c->server;
  const bool was_connected = c->connected;
  unwatch_fd(&c->watch);
  unwatch_fd(&c->write_watch);
  c->out.clear();
  c->out_sent = 0;
  ::close(c->fd);
  c->fd = -1;
  c->connected = false;
  if (s) {
    auto& v = s->convs;
    v.erase(std::remove(v.begin(), v.end(), c), v.end());
  }
  if (notify && was_connected && s && s->callback) {
    std::string topic = c->topic;
    char item[1] = {0};
    s->callback(c->handle, topic.data(), item, DDE_DISCONNECT, 0, 0, nullptr, s->data);
  }
}

int connected_count(const Server* s) {
  int n = 0;
  for (const auto& c : s->convs)
    if (c->connected) ++n;
  return n;
}

// Sends what the peer takes without waiting; the rest stays queued and a
// write watch asks for the socket when it can take more. False when the
// link is broken.
bool flush_out(const std::shared_ptr<ServerConv>& c) {
  while (c->fd >= 0 && c->pending() > 0) {
    ssize_t n = ::send(c->fd, c->out.data() + c->out_sent, c->pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c->out_sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  if (c->pending() == 0) {
    c->out.clear();
    c->out_sent = 0;
    unwatch_fd(&c->write_watch);
  } else {
    if (c->out_sent > kMaxPayload) {  // keep the queue from growing at its front
      c->out.erase(c->out.begin(), c->out.begin() + static_cast<long>(c->out_sent));
      c->out_sent = 0;
    }
    if (c->write_watch == 0) c->write_watch = watch_write_fd(c->fd);
  }
  return true;
}

// Kept out of line: inlined into send_reply, g++ 12 warns falsely about the
// vector's memory here.
[[gnu::noinline]] void queue_frame(ServerConv* c, const std::vector<uint8_t>& frame) {
  if (c->out.empty()) {
    c->out = frame;
    c->out_sent = 0;
  } else {
    c->out.insert(c->out.end(), frame.begin(), frame.end());
  }
}

// Queues an answer and sends what goes without waiting. False when the link
// is broken or the peer has let too much pile up.
bool send_reply(const std::shared_ptr<ServerConv>& c, int status, const std::string& data) {
  FrameWriter w(kFrameReply);
  w.u32(static_cast<uint32_t>(status));
  w.str(data);
  queue_frame(c.get(), w.finish());
  if (!flush_out(c)) return false;
  return c->pending() <= kMaxPendingOutput;
}

// Handles one frame of a server conversation. Returns false when the
// conversation was closed.
bool handle_server_frame(const std::shared_ptr<ServerConv>& c, const Frame& f) {
  Server* s = c->server;
  if (!s) return false;
  FrameReader r(f.payload.data(), f.payload.size());
  auto call = [&](const std::string& item, int type, int fmt, std::string* data) {
    std::string topic = c->topic;
    std::string it = item;
    void* ptr = nullptr;
    int size = 0;
    if (data) {
      size = static_cast<int>(data->size());
      ptr = data->data();  // std::string keeps a zero byte after the data
    }
    return s->callback
               ? s->callback(c->handle, topic.data(), it.data(), type, fmt, size, ptr, s->data)
               : 0;
  };

  if (!c->connected) {
    if (f.type != kFrameConnect) {
      close_server_conv(c, false);
      return false;
    }
    std::string topic = r.name();
    if (!r.done()) {
      close_server_conv(c, false);
      return false;
    }
    if (connected_count(s) >= kDDEMaxConversations) {  // the limit counts who said who they are
      send_reply(c, 0, "");
      close_server_conv(c, false);
      return false;
    }
    c->topic = topic;
    int ok = call("", DDE_CONNECT, 0, nullptr);
    if (c->fd < 0) return false;
    if (!ok) {
      send_reply(c, 0, "");
      close_server_conv(c, false);
      return false;
    }
    c->connected = true;
    if (!send_reply(c, 1, "")) {
      close_server_conv(c, true);
      return false;
    }
    return true;
  }

  int ok = 0;
  std::string answer;
  switch (f.type) {
    case kFramePoke: {
      std::string item = r.name();
      int fmt = static_cast<int>(r.u32());
      std::string data = r.bytes(kDDEMaxData);
      if (!r.done()) {
        close_server_conv(c, true);
        return false;
      }
      ok = call(item, DDE_DATAREADY, fmt, &data);
      break;
    }
    case kFrameRequest: {
      std::string item = r.name();
      int fmt = static_cast<int>(r.u32());
      if (!r.done()) {
        close_server_conv(c, true);
        return false;
      }
      Request saved = S().request;
      S().request = Request{true, c->handle, {}};
      ok = call(item, DDE_REQUESTDATA, fmt, nullptr);
      answer = std::move(S().request.data);
      S().request = saved;
      break;
    }
    case kFrameExecute: {
      std::string command = r.bytes(kDDEMaxData);
      if (!r.done() || command.find('\0') != std::string::npos) {
        close_server_conv(c, true);
        return false;
      }
      ok = call("", DDE_EXECUTE, CF_TEXT, &command);
      break;
    }
    default:
      close_server_conv(c, true);
      return false;
  }
  if (c->fd < 0) return false;
  if (!send_reply(c, ok ? 1 : 0, ok ? answer : std::string())) {
    close_server_conv(c, true);
    return false;
  }
  return true;
}

void serve_server_conv(const std::shared_ptr<ServerConv>& c) {
  if (!flush_out(c)) {
    close_server_conv(c, true);
    return;
  }
  size_t total = 0;
  uint8_t buf[16384];
  for (;;) {
    Frame f;
    Parse p;
    while ((p = take_frame(&c->in, &f)) == Parse::kFrame) {
      if (!handle_server_frame(c, f)) return;
    }
    if (p == Parse::kBad) {  // oversized or foreign frame: end the conversation
      close_server_conv(c, true);
      return;
    }
    if (total >= kMaxReadPerServe) return;  // the rest at the next poll
    ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c->in.insert(c->in.end(), buf, buf + n);
      total += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close_server_conv(c, true);  // end of file or error: the client is gone
    return;
  }
}

// Closes the connections that have not said who they are in time; makes
// room for one more of them by closing the oldest when they are many.
void sweep_unidentified(Server* s, bool make_room) {
  const double now = Timer();
  std::vector<std::shared_ptr<ServerConv>> waiting;
  for (auto& c : s->convs)
    if (!c->connected) waiting.push_back(c);
  size_t left = waiting.size();
  for (auto& c : waiting) {  // oldest first: convs are kept in accept order
    const bool expired = now - c->accepted_at >= kIdentifyTimeout;
    const bool crowded = make_room && left >= static_cast<size_t>(kDDEMaxConversations);
    if (expired || crowded) {
      close_server_conv(c, false);
      --left;
    }
  }
}

// Keeps one descriptor in reserve: at the descriptor limit it is given up
// for a moment to accept the waiting peer and turn it away, so the
// listening socket does not stay readable (and the poll does not spin).
void keep_reserve() {
  if (S().reserve_fd < 0) S().reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void accept_peers(const std::shared_ptr<Server>& s) {
  keep_reserve();
  for (;;) {
    int fd = ::accept4(s->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if ((errno == EMFILE || errno == ENFILE) && S().reserve_fd >= 0) {
        ::close(S().reserve_fd);
        S().reserve_fd = -1;
        const int turned = ::accept4(s->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (turned >= 0) ::close(turned);
        keep_reserve();
        if (turned >= 0 && S().reserve_fd >= 0) continue;
      }
      return;
    }
    sweep_unidentified(s.get(), true);
    if (connected_count(s.get()) >= kDDEMaxConversations || !peer_trusted(fd, true)) {
      ::close(fd);
      continue;
    }
    auto c = std::make_shared<ServerConv>();
    c->handle = new_handle();
    c->fd = fd;
    c->accepted_at = Timer();
    c->server = s.get();
    s->convs.push_back(c);
    c->watch = watch_fd(fd);
  }
}

// ---------------------------------------------------------------- client side
std::shared_ptr<ClientConv> find_client(unsigned handle) {
  for (auto& c : S().clients)
    if (c->handle == handle) return c;
  return nullptr;
}

void close_client(const std::shared_ptr<ClientConv>& c, bool notify) {
  if (c->fd < 0) return;
  unwatch_fd(&c->watch);
  ::close(c->fd);
  c->fd = -1;
  auto& v = S().clients;
  v.erase(std::remove(v.begin(), v.end(), c), v.end());
  if (notify && c->callback) {
    std::string topic = c->topic;
    char item[1] = {0};
    c->callback(c->handle, topic.data(), item, DDE_DISCONNECT, 0, 0, nullptr, c->data);
  }
}

// Serves the server-side sockets of this program once, without waiting
// (while a client call of the same program waits for its answer).
void serve_own_servers() {
  std::vector<pollfd> pfds;
  for (auto& s : S().servers) {
    if (s->fd >= 0) pfds.push_back({s->fd, POLLIN, 0});
    for (auto& c : s->convs)
      if (c->fd >= 0) pfds.push_back({c->fd, static_cast<short>(POLLIN | (c->pending() ? POLLOUT : 0)), 0});
  }
  if (pfds.empty() || ::poll(pfds.data(), pfds.size(), 0) <= 0) return;
  for (const pollfd& p : pfds)
    if (p.revents) ServeDDEDescriptor(p.fd);
}

// Waits for the answer of a transaction of client conversation c. Returns
// 0 with the status and data, or a code (the conversation is closed on
// kDDE_LinkClosed and kDDE_ProtocolError).
int wait_reply(const std::shared_ptr<ClientConv>& c, double deadline, int* status,
               std::string* data) {
  uint8_t buf[16384];
  for (;;) {
    Frame f;
    Parse p;
    while ((p = take_frame(&c->in, &f)) == Parse::kFrame) {
      FrameReader r(f.payload.data(), f.payload.size());
      if (f.type != kFrameReply) {
        close_client(c, true);
        return kDDE_ProtocolError;
      }
      int st = static_cast<int>(r.u32());
      std::string d = r.bytes(kDDEMaxData);
      if (!r.done()) {
        close_client(c, true);
        return kDDE_ProtocolError;
      }
      if (c->unanswered > 0) {  // the late answer of an earlier transaction
        --c->unanswered;
        continue;
      }
      *status = st;
      *data = std::move(d);
      return 0;
    }
    if (p == Parse::kBad) {
      close_client(c, true);
      return kDDE_ProtocolError;
    }
    ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c->in.insert(c->in.end(), buf, buf + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      close_client(c, true);
      return kDDE_LinkClosed;
    }
    // Nothing yet. While waiting, serve this program's own servers too, so
    // that a program can be a client of itself.
    if (Timer() >= deadline) {
      ++c->unanswered;
      return kDDE_TimeOut;
    }
    const bool have_servers = !S().servers.empty();
    const double until = have_servers ? std::min(deadline, Timer() + 0.02) : deadline;
    if (wait_fd(c->fd, POLLIN, until) < 0) {
      close_client(c, true);
      return kDDE_LinkClosed;
    }
    if (have_servers) {
      serve_own_servers();
      if (c->fd < 0) return kDDE_InvalidConversation;  // closed by a callback
    }
  }
}

// One transaction: sends the frame and, with a time-out, waits for the
// answer. Returns 0 with status and data, or a code.
int transact(unsigned handle, const std::vector<uint8_t>& frame, unsigned timeout_ms, int* status,
             std::string* data) {
  auto c = find_client(handle);
  if (!c) return kDDE_InvalidConversation;
  if (c->busy) return kDDE_InvalidConversation;  // a callback inside its own transaction
  c->busy = true;
  const double deadline = Timer() + (timeout_ms ? timeout_ms : kReplySendWait * 1000) / 1000.0;
  int r = send_all(c->fd, frame, deadline);
  if (r == kDDE_LinkClosed) {
    c->busy = false;
    close_client(c, true);
    return r;
  }
  if (r != 0) {  // a half-sent frame cannot be taken back
    c->busy = false;
    close_client(c, true);
    return r;
  }
  if (timeout_ms == 0) {
    ++c->unanswered;
    c->busy = false;
    *status = 1;
    data->clear();
    return 0;
  }
  r = wait_reply(c, deadline, status, data);
  c->busy = false;
  return r;
}

void serve_client(const std::shared_ptr<ClientConv>& c) {
  if (c->busy) return;  // its transaction reads the socket itself
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c->in.insert(c->in.end(), buf, buf + n);
      Frame f;
      Parse p;
      while ((p = take_frame(&c->in, &f)) == Parse::kFrame) {
        if (f.type == kFrameReply && c->unanswered > 0) {
          --c->unanswered;
          continue;
        }
        close_client(c, true);  // nothing else may come unasked
        return;
      }
      if (p == Parse::kBad || c->in.size() > kHeaderSize + kMaxPayload) {
        close_client(c, true);
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close_client(c, true);  // the server ended the conversation
    return;
  }
}

}  // namespace

// ---------------------------------------------------------------- errors
namespace {
struct DDEErrorRow {
  int code;
  const char* name;
  const char* text;
};
constexpr DDEErrorRow kDDEErrors[] = {
    {kDDE_NoError, "kDDE_NoError", "No error"},
    {kDDE_UnableToRegisterService, "kDDE_UnableToRegisterService",
     "The service cannot be registered (another server holds it, or its socket cannot be made)"},
    {kDDE_ServiceNotRegistered, "kDDE_ServiceNotRegistered",
     "The service is not registered by this program"},
    {kDDE_ConnectionFailed, "kDDE_ConnectionFailed", "No server of that service is running"},
    {kDDE_ConnectionRefused, "kDDE_ConnectionRefused", "The server refused the conversation"},
    {kDDE_InvalidConversation, "kDDE_InvalidConversation", "No such conversation"},
    {kDDE_TimeOut, "kDDE_TimeOut", "The other side did not answer within the time-out"},
    {kDDE_TransactionRefused, "kDDE_TransactionRefused", "The other side refused the transaction"},
    {kDDE_LinkClosed, "kDDE_LinkClosed", "The other side ended the conversation"},
    {kDDE_InvalidParameter, "kDDE_InvalidParameter", "Invalid argument"},
    {kDDE_DataTooLarge, "kDDE_DataTooLarge", "The data are larger than one transfer may carry"},
    {kDDE_BufferTooSmall, "kDDE_BufferTooSmall", "The data did not fit the buffer and were cut"},
    {kDDE_OutOfMemory, "kDDE_OutOfMemory", "Out of memory"},
    {kDDE_ProtocolError, "kDDE_ProtocolError", "The other side sent a malformed message"},
    {kDDE_InsecureFolder, "kDDE_InsecureFolder",
     "The folder of the DDE sockets is not private to the user"},
    {kDDE_PeerNotTrusted, "kDDE_PeerNotTrusted", "The other side runs as another user"},
    {kDDE_NotInTransaction, "kDDE_NotInTransaction",
     "Not inside the callback of a request of that conversation"},
    {kDDE_SystemError, "kDDE_SystemError", "A system call on the DDE socket failed"},
    {kDDE_NameTooLong, "kDDE_NameTooLong", "The service name is too long for its socket path"},
};
const DDEErrorRow* dde_error_row(int code) {
  for (const auto& r : kDDEErrors)
    if (r.code == code) return &r;
  return nullptr;
}
}  // namespace

const char* GetDDEErrorString(int code) {
  const DDEErrorRow* r = dde_error_row(code);
  return r ? r->text : "Unknown DDE error";
}

const char* GetDDEErrorName(int code) {
  const DDEErrorRow* r = dde_error_row(code);
  return r ? r->name : "kDDE_Unknown";
}

// ---------------------------------------------------------------- servers
int RegisterDDEServer(const char* service, ddeFuncPtr callback, void* callbackData) {
  if (!callback) return kDDE_InvalidParameter;
  std::string path;
  int r = service_path(service, true, &path);
  if (r != 0) return r;
  const std::string key = lower(service);
  if (find_server_by_key(key)) return kDDE_UnableToRegisterService;
  keep_reserve();  // taken now, while descriptors are free

  // One registration at a time per name, across processes. The lock is
  // released when `lock` closes, at every return below.
  const int lock_fd = open_lock_file(path.substr(0, path.size() - 5) + ".lock");
  if (lock_fd < 0) return kDDE_UnableToRegisterService;
  UniqueFd lock(lock_fd);
  if (lock_before(lock.get(), Timer() + 2.0) != 0) return kDDE_UnableToRegisterService;

  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return kDDE_UnableToRegisterService;  // not ours to remove
    sockaddr_un a;
    fill_addr(path, &a);
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe) return kDDE_SystemError;
    int cr = ::connect(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    int e = errno;
    probe.reset();
    if (cr == 0 || e == EAGAIN) return kDDE_UnableToRegisterService;  // a live server answers there
    // Nobody listens: the socket of a server that ended without removing it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return kDDE_UnableToRegisterService;
  }

  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listening) return kDDE_SystemError;
  sockaddr_un a;
  fill_addr(path, &a);
  const mode_t old_mask = ::umask(077);
  int br = ::bind(listening.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::umask(old_mask);
  if (br != 0 || ::listen(listening.get(), 16) != 0 || ::lstat(path.c_str(), &st) != 0)
    return kDDE_UnableToRegisterService;
  lock.reset();
  const int fd = listening.release();

  auto s = std::make_shared<Server>();
  s->name = service;
  s->key = key;
  s->path = path;
  s->dev = st.st_dev;
  s->ino = st.st_ino;
  s->fd = fd;
  s->callback = callback;
  s->data = callbackData;
  S().servers.push_back(s);
  s->watch = watch_fd(fd);
  return 0;
}

int UnregisterDDEServer(const char* service) {
  if (!valid_name(service, kDDEMaxName)) return kDDE_InvalidParameter;
  auto s = find_server_by_key(lower(service));
  if (!s) return kDDE_ServiceNotRegistered;
  auto& v = S().servers;
  v.erase(std::remove(v.begin(), v.end(), s), v.end());
  unwatch_fd(&s->watch);
  if (s->fd >= 0) ::close(s->fd);
  s->fd = -1;
  struct stat st;
  if (::lstat(s->path.c_str(), &st) == 0 && st.st_dev == s->dev && st.st_ino == s->ino)
    ::unlink(s->path.c_str());
  std::vector<std::shared_ptr<ServerConv>> convs = s->convs;
  for (auto& c : convs) close_server_conv(c, true);
  for (auto& c : convs) c->server = nullptr;
  return 0;
}

int ServerDDEWrite(unsigned handle, const char* item, int dataFmt, const void* data,
                   unsigned dataSize, unsigned timeout_ms) {
  (void)item;
  (void)dataFmt;
  (void)timeout_ms;
  Request& r = S().request;
  if (!r.active || r.handle != handle) return kDDE_NotInTransaction;
  if (dataSize > kDDEMaxData) return kDDE_DataTooLarge;
  if (dataSize && !data) return kDDE_InvalidParameter;
  r.data.assign(static_cast<const char*>(data), dataSize);
  return static_cast<int>(dataSize);
}

// ---------------------------------------------------------------- clients
int ConnectToDDEServer(unsigned* handle, const char* service, const char* topic,
                       ddeFuncPtr callback, void* callbackData) {
  if (!handle || !valid_name(topic, kDDEMaxName)) return kDDE_InvalidParameter;
  // The folder is looked up the way a server makes it, so that a client
  // follows a server to the fall-back folder when none can be made under
  // XDG_RUNTIME_DIR.
  std::string path;
  int r = service_path(service, true, &path);
  if (r == kDDE_SystemError) return kDDE_ConnectionFailed;  // no folder: no server
  if (r != 0) return r;
  const double deadline = Timer() + S().connect_timeout_ms / 1000.0;
  int fd = connect_socket(path, deadline);
  if (fd < 0) return fd;
  if (!peer_trusted(fd, false)) {
    ::close(fd);
    return kDDE_PeerNotTrusted;
  }
  auto c = std::make_shared<ClientConv>();
  c->handle = new_handle();
  c->fd = fd;
  c->service = service;
  c->topic = topic;
  S().clients.push_back(c);

  // The callback is attached once the server has accepted: a conversation
  // that never began sends no disconnect notice.
  FrameWriter w(kFrameConnect);
  w.str(topic);
  c->busy = true;
  r = send_all(fd, w.finish(), deadline);
  int status = 0;
  std::string data;
  if (r == 0) r = wait_reply(c, deadline, &status, &data);
  c->busy = false;
  if (r == 0 && status == 1 && c->fd >= 0) {
    c->callback = callback;
    c->data = callbackData;
    c->watch = watch_fd(fd);
    *handle = c->handle;
    return 0;
  }
  close_client(c, false);
  if (r == kDDE_LinkClosed || r == kDDE_ProtocolError || (r == 0 && status != 1))
    return kDDE_ConnectionRefused;
  if (r == kDDE_InvalidConversation) return kDDE_ConnectionFailed;
  return r;
}

int DisconnectFromDDEServer(unsigned handle) {
  auto c = find_client(handle);
  if (!c) return kDDE_InvalidConversation;
  close_client(c, false);
  return 0;
}

int ClientDDEWrite(unsigned handle, const char* item, int dataFmt, const void* data,
                   unsigned dataSize, unsigned timeout_ms) {
  if (!valid_name(item, kDDEMaxName) || (dataSize && !data)) return kDDE_InvalidParameter;
  if (dataSize > kDDEMaxData) return kDDE_DataTooLarge;
  if (!find_client(handle)) return kDDE_InvalidConversation;
  FrameWriter w(kFramePoke);
  w.str(item);
  w.u32(static_cast<uint32_t>(dataFmt));
  w.bytes(data, dataSize);
  int status = 0;
  std::string answer;
  int r = transact(handle, w.finish(), timeout_ms, &status, &answer);
  if (r != 0) return r;
  return status == 1 ? 0 : kDDE_TransactionRefused;
}

int ClientDDERead(unsigned handle, const char* item, int dataFmt, void* buffer, unsigned bufferSize,
                  unsigned timeout_ms) {
  if (!valid_name(item, kDDEMaxName) || (bufferSize && !buffer)) return kDDE_InvalidParameter;
  if (!find_client(handle)) return kDDE_InvalidConversation;
  if (timeout_ms == 0) timeout_ms = kDDEDefaultRequestTimeout;  // a request always waits
  FrameWriter w(kFrameRequest);
  w.str(item);
  w.u32(static_cast<uint32_t>(dataFmt));
  int status = 0;
  std::string answer;
  int r = transact(handle, w.finish(), timeout_ms, &status, &answer);
  if (r != 0) return r;
  if (status != 1) return kDDE_TransactionRefused;
  const size_t n = std::min<size_t>(answer.size(), bufferSize);
  if (n) std::memcpy(buffer, answer.data(), n);
  if (answer.size() > bufferSize) return kDDE_BufferTooSmall;
  return static_cast<int>(n);
}

int ClientDDEExecute(unsigned handle, const char* command, unsigned timeout_ms) {
  if (!command) return kDDE_InvalidParameter;
  const size_t len = ::strnlen(command, kDDEMaxData + 1);
  if (len > kDDEMaxData) return kDDE_DataTooLarge;
  if (!find_client(handle)) return kDDE_InvalidConversation;
  FrameWriter w(kFrameExecute);
  w.bytes(command, len);
  int status = 0;
  std::string answer;
  int r = transact(handle, w.finish(), timeout_ms, &status, &answer);
  if (r != 0) return r;
  return status == 1 ? 0 : kDDE_TransactionRefused;
}

void SetDDEConnectTimeout(unsigned timeout_ms) { S().connect_timeout_ms = timeout_ms; }
unsigned GetDDEConnectTimeout() { return S().connect_timeout_ms; }

// ---------------------------------------------------------------- serving
void SetDDEPollRegistrar(DDEWatchFunction watch, DDEUnwatchFunction unwatch,
                         DDEWatchFunction watch_write) {
  // Take every socket off the old registrar, then give them to the new one.
  for (auto& s : S().servers) {
    unwatch_fd(&s->watch);
    for (auto& c : s->convs) {
      unwatch_fd(&c->watch);
      unwatch_fd(&c->write_watch);
    }
  }
  for (auto& c : S().clients) unwatch_fd(&c->watch);
  if (watch && unwatch) {
    S().watch = std::move(watch);
    S().unwatch = std::move(unwatch);
    S().watch_write = std::move(watch_write);
  } else {
    S().watch = nullptr;
    S().unwatch = nullptr;
    S().watch_write = nullptr;
  }
  for (auto& s : S().servers) {
    s->watch = watch_fd(s->fd);
    for (auto& c : s->convs) {
      c->watch = watch_fd(c->fd);
      if (c->pending()) c->write_watch = watch_write_fd(c->fd);
    }
  }
  for (auto& c : S().clients) c->watch = watch_fd(c->fd);
}

bool DDEPollRegistrarInstalled() { return static_cast<bool>(S().watch); }

void ServeDDEDescriptor(int fd) {
  if (fd < 0) return;
  for (size_t i = 0; i < S().servers.size(); ++i) {
    std::shared_ptr<Server> s = S().servers[i];
    if (s->fd == fd) {
      accept_peers(s);
      return;
    }
    for (size_t j = 0; j < s->convs.size(); ++j) {
      std::shared_ptr<ServerConv> c = s->convs[j];
      if (c->fd == fd) {
        serve_server_conv(c);
        return;
      }
    }
  }
  for (size_t i = 0; i < S().clients.size(); ++i) {
    std::shared_ptr<ClientConv> c = S().clients[i];
    if (c->fd == fd) {
      serve_client(c);
      return;
    }
  }
}

int ProcessDDEEvents(double timeout_s) {
  std::vector<pollfd> pfds;
  for (auto& s : S().servers) {
    if (s->fd >= 0) pfds.push_back({s->fd, POLLIN, 0});
    sweep_unidentified(s.get(), false);
    for (auto& c : s->convs)
      if (c->fd >= 0) pfds.push_back({c->fd, static_cast<short>(POLLIN | (c->pending() ? POLLOUT : 0)), 0});
  }
  for (auto& c : S().clients)
    if (c->fd >= 0 && !c->busy) pfds.push_back({c->fd, POLLIN, 0});
  int ms = 0;
  if (timeout_s > 0) ms = timeout_s > 1e6 ? 1000000000 : static_cast<int>(timeout_s * 1000.0);
  if (pfds.empty()) {
    if (ms > 0) ::poll(nullptr, 0, ms);
    return 0;
  }
  int n = ::poll(pfds.data(), pfds.size(), ms);
  if (n <= 0) return 0;
  int served = 0;
  for (const pollfd& p : pfds) {
    if (!p.revents) continue;
    ServeDDEDescriptor(p.fd);
    ++served;
  }
  return served;
}

// ---------------------------------------------------------------- folder
int GetDDESocketFolder(char* buffer, size_t buffer_size) {
  if (!buffer || buffer_size == 0) return kDDE_InvalidParameter;
  std::string dir;
  int r = socket_folder(&dir, true);
  if (r != 0) return r;
  if (dir.size() + 1 > buffer_size) return kDDE_BufferTooSmall;
  StringCopyMax(buffer, dir.c_str(), buffer_size);
  return 0;
}

int GetDDESocketPath(const char* service, char* buffer, size_t buffer_size) {
  if (!buffer || buffer_size == 0) return kDDE_InvalidParameter;
  std::string path;
  int r = service_path(service, true, &path);
  if (r != 0) return r;
  if (path.size() + 1 > buffer_size) return kDDE_BufferTooSmall;
  StringCopyMax(buffer, path.c_str(), buffer_size);
  return 0;
}

int LockDDEName(const char* name, double timeout_s) {
  std::string path;
  const int r = service_path(name, true, &path);
  if (r != 0) return r;
  const int fd = open_lock_file(path.substr(0, path.size() - 5) + ".start");
  if (fd < 0) return fd;
  const int lr = lock_before(fd, Timer() + (timeout_s > 0 ? timeout_s : 0));
  if (lr != 0) {
    ::close(fd);
    return lr;
  }
  return fd;
}

void UnlockDDEName(int fd) {
  if (fd >= 0) ::close(fd);
}

void SetDDEPeerUidFunction(DDEPeerUidFunction fn) { S().peer_uid = fn; }

}  // namespace qv
