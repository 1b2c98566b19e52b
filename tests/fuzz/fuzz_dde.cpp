// Fuzz entry point over the DDE frame decoders, fed as a hostile peer feeds
// them: the input is written by a raw socket to a registered server (and then
// the socket is shut), and, in a second run, sent by a raw server as its
// answer to a client's connect. The library must stay alive and end or keep
// the conversation cleanly; the sanitizer build checks memory.
//
// Replayed over tests/fuzz/corpus/dde (see test_fuzz_replay.cpp).

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fuzz/fuzz_scratch.h"
#include "platform/rt/rt_dde.h"
#include "platform/rt/rt_time.h"

namespace {

int Answering(unsigned handle, char*, char* item, int type, int fmt, int, void*, void*) {
  if (type == qv::DDE_REQUESTDATA) qv::ServerDDEWrite(handle, item, fmt, "answer", 7, 1000);
  return 1;
}

const char kServer[] = "QV-FUZZ-SERVER";
const char kFakeServer[] = "QV-FUZZ-CLIENT";

// The sockets live in a folder of this run's own.
bool setup() {
  static bool ready = false;
  if (ready) return true;
  const std::string& dir = qv_fuzz::ScratchDir("dde");
  if (dir.empty()) return false;
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  if (qv::RegisterDDEServer(kServer, Answering, nullptr) != 0) return false;
  qv::SetDDEConnectTimeout(300);
  ready = true;
  return true;
}

int raw_connect(const char* path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path, path, std::strlen(path) + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The input as a client's bytes to our server.
void as_client_bytes(const uint8_t* data, size_t size) {
  char path[512];
  if (qv::GetDDESocketPath(kServer, path, sizeof path) != 0) return;
  const int fd = raw_connect(path);
  if (fd < 0) return;
  size_t sent = 0;
  bool closed = false;
  uint8_t sink[65536];
  for (int round = 0; round < 400 && !closed; ++round) {
    if (sent < size) {
      ssize_t n = ::send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent = size;
      if (sent == size) ::shutdown(fd, SHUT_WR);
    }
    qv::ProcessDDEEvents(0);
    for (;;) {
      ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n == 0) closed = true;
      break;
    }
  }
  ::close(fd);
  qv::ProcessDDEEvents(0);
}

// The input as a server's answer to our client.
void as_server_bytes(const uint8_t* data, size_t size) {
  char path[512];
  if (qv::GetDDESocketPath(kFakeServer, path, sizeof path) != 0) return;
  ::unlink(path);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof a.sun_path) return;
  std::memcpy(a.sun_path, path, std::strlen(path) + 1);
  const int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0) {
    if (ls >= 0) ::close(ls);
    return;
  }
  std::thread peer([&] {
    const int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) return;
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = ::send(c, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(c);  // the end of the answer: the client sees the link close
  });
  unsigned conv = 0;
  if (qv::ConnectToDDEServer(&conv, kFakeServer, "DDE Data Exchange", nullptr, nullptr) == 0) {
    char buf[64];
    qv::ClientDDERead(conv, "Svr_Space", 1, buf, sizeof buf, 300);
    qv::DisconnectFromDDEServer(conv);
  }
  peer.join();
  ::close(ls);
  ::unlink(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20) || !setup()) return 0;
  as_client_bytes(data, size);
  as_server_bytes(data, size);
  return 0;
}
