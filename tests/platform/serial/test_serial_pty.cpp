// The termios path of the serial layer on pseudo-terminals, the port
// numbering, and the fake boards' protocol engine seen from a raw and a
// cooked line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/rt/rt_time.h"
#include "platform/serial/serial.h"
#include "tests/fakes/arduino_device.h"

namespace qv {
namespace {

// A bare pseudo-terminal: the test plays the device at the master side.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0 &&
        ::ptsname_r(master_, name, sizeof name) == 0)
      slave_ = name;
  }
  ~Pty() { Close(); }
  void Close() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  int master() const { return master_; }
  const std::string& slave() const { return slave_; }
  // Reads what the slave side wrote, waiting up to a second for n bytes.
  std::string Take(size_t n, int ms = 5000) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      char buf[64];
      const ssize_t k = ::read(master_, buf, sizeof buf);
      if (k > 0)
        got.append(buf, static_cast<size_t>(k));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
  }
  void Put(const std::string& s) {
    ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }

 private:
  int master_ = -1;
  std::string slave_;
};

class SerialPtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSerialLayer();
    ASSERT_FALSE(pty_.slave().empty());
    ::fcntl(pty_.master(), F_SETFL, ::fcntl(pty_.master(), F_GETFL) | O_NONBLOCK);
    SetComPortPath(kPort, pty_.slave(), "Test port");
  }
  void TearDown() override { ResetSerialLayer(); }
  void Open() {
    ASSERT_EQ(OpenComConfig(kPort, "", 19200, 0, 8, 1, 512, 512), 0);
    ASSERT_EQ(SetComTime(kPort, 0.3), 0);
  }
  static constexpr int kPort = 200;
  Pty pty_;
};

TEST_F(SerialPtyTest, RawBytesBothWaysWithQueuesFlushesAndTimeouts) {
  Open();
  const int fd = ::open(pty_.slave().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  // The port is held exclusively (root passes the lock).
  if (::geteuid() != 0) {
    EXPECT_LT(fd, 0);
  }
  if (fd >= 0) ::close(fd);

  // Raw: CR and LF pass unchanged, nothing is echoed back to the device.
  for (int b : {0x0D, 0x0A, 0x00, 0xFF, 0x03}) ASSERT_EQ(ComWrtByte(kPort, b), 1);
  EXPECT_EQ(pty_.Take(5), std::string("\r\n\x00\xFF\x03", 5));
  pty_.Put(std::string("\r\nA\x7F", 4));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(GetInQLen(kPort), 4);
  char buf[8] = {};
  EXPECT_EQ(ComRd(kPort, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), std::string("\r\nA\x7F", 4));
  EXPECT_EQ(pty_.Take(1, 100), "");  // no echo of what came in

  // A read that finds nothing ends after the time-out with -99; a bulk read
  // returns what came and keeps the time-out as the last error.
  EXPECT_EQ(ComRdByte(kPort), kRs232Timeout);
  EXPECT_EQ(ReturnRS232Err(), kRs232Timeout);
  pty_.Put("xy");
  EXPECT_EQ(ComRd(kPort, buf, 5), 2);
  EXPECT_EQ(ReturnRS232Err(), kRs232Timeout);
  EXPECT_EQ(GetOutQLen(kPort), 0);
  EXPECT_EQ(ReturnRS232Err(), 0);

  // Flushing the input drops what waits.
  pty_.Put("zzz");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(GetInQLen(kPort), 3);
  EXPECT_EQ(FlushInQ(kPort), 0);
  EXPECT_EQ(GetInQLen(kPort), 0);
  EXPECT_EQ(FlushOutQ(kPort), 0);

  // The device hanging up ends reads at once with an error.
  pty_.Close();
  EXPECT_EQ(ComRdByte(kPort), kRs232DeviceGone);
  EXPECT_EQ(CloseCom(kPort), 0);
  EXPECT_EQ(CloseCom(kPort), kRs232PortNotOpen);
}

TEST_F(SerialPtyTest, RefusedCallsAndSettings) {
  EXPECT_EQ(OpenComConfig(0, "", 19200, 0, 8, 1, 512, 512), kRs232InvalidPort);
  EXPECT_EQ(OpenComConfig(256, "", 19200, 0, 8, 1, 512, 512), kRs232InvalidPort);
  EXPECT_EQ(OpenComConfig(kPort, "", 12345, 0, 8, 1, 512, 512), kRs232InvalidSettings);
  EXPECT_EQ(OpenComConfig(kPort, "", 19200, 3, 8, 1, 512, 512), kRs232InvalidSettings);
  EXPECT_EQ(OpenComConfig(kPort, "", 19200, 0, 9, 1, 512, 512), kRs232InvalidSettings);
  EXPECT_EQ(ComRdByte(kPort), kRs232PortNotOpen);
  EXPECT_EQ(GetInQLen(kPort), kRs232PortNotOpen);
  EXPECT_EQ(OpenComConfig(kPort, "/nonexistent/tty", 19200, 0, 8, 1, 512, 512), kRs232CannotOpen);
  EXPECT_EQ(ReturnRS232Err(), kRs232CannotOpen);
  // A regular file is no port.
  EXPECT_EQ(OpenComConfig(kPort, "/etc/hostname", 19200, 0, 8, 1, 512, 512), kRs232CannotOpen);
  EXPECT_STREQ(GetRS232ErrorString(kRs232Timeout), "Timeout error");
}

TEST(SerialNumbering, PathsAndComNumbers) {
  ResetSerialLayer();
  struct Row {
    const char* path;
    int com;
  } rows[] = {{"/dev/ttyACM0", 1},  {"/dev/ttyACM63", 64}, {"/dev/ttyUSB0", 65},
              {"/dev/ttyUSB2", 67}, {"/dev/ttyS0", 129},   {"/dev/ttyACM64", 0},
              {"/dev/ttyACMx", 0},  {"/dev/tty0", 0},      {"/dev/ttyACM", 0},
              {"/tmp/ttyACM0", 0}};
  for (const Row& r : rows) {
    EXPECT_EQ(ComNumberOfPath(r.path), r.com) << r.path;
    if (r.com) {
      EXPECT_EQ(PathOfComNumber(r.com), r.path);
    }
  }
  EXPECT_EQ(PathOfComNumber(0), "");
  EXPECT_EQ(PathOfComNumber(255), "");
  SetComPortPath(250, "/dev/pts/77", "Board");
  EXPECT_EQ(ComNumberOfPath("/dev/pts/77"), 250);
  bool listed = false;
  // The system listing runs whether or not ports exist; the mapping is listed.
  for (const auto& e : ListSerialPorts()) {
    EXPECT_NE(e.friendly_name.find("(COM" + std::to_string(e.com) + ")"), std::string::npos);
    if (e.com == 250) listed = e.friendly_name == "Board (COM250)";
  }
  EXPECT_TRUE(listed);
  ResetSerialLayer();
}

// The board engine behind a raw line answers the state query; behind a
// line left in cooked mode, whose own echo sends the board's bytes back,
// the board refuses what is not its protocol.
TEST(PtyArduinoPeer, RawLineTalksCookedLineShows) {
  for (bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw" : "cooked");
    fakes::PtyArduinoPeer peer(fakes::ArduinoBoardDesc{});
    ASSERT_TRUE(peer.ok());
    const int fd = ::open(peer.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    ::tcgetattr(fd, &t);
    if (raw) ::cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    ::tcsetattr(fd, TCSANOW, &t);
    std::string got;
    for (uint8_t b : {0x55, 0x11, 0xEF}) {
      ASSERT_EQ(::write(fd, &b, 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(raw ? 3000 : 300);
    while (std::chrono::steady_clock::now() < end && got.size() < 9) {
      char buf[64];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0)
        got.append(buf, static_cast<size_t>(n));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
    const int refused = peer.With([](fakes::ArduinoPeer& p) { return p.refused(); });
    if (raw) {
      ASSERT_EQ(got.size(), 9u);  // three echoes, a six-byte record
      EXPECT_EQ(static_cast<uint8_t>(got[0]), 0x55);
      uint8_t sum = 0;
      for (size_t i = 3; i < 9; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(got[i]));
      EXPECT_EQ(sum, 0x55);
      EXPECT_EQ(refused, 0);
    } else {
      EXPECT_GT(refused, 0);
    }
  }
}

}  // namespace
}  // namespace qv
