// Two processes on one fake bus: the first holds the card, the second finds
// it held. The processes load the card model from the loadable card-model
// module, as the programs do.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/detector/driver/grt_test_util.h"

namespace {

struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
};

Child Start(const std::string& exe, const std::string& arg) {
  int to[2], from[2];
  Child c;
  if (pipe(to) != 0) return c;
  if (pipe(from) != 0) {
    close(to[0]);
    close(to[1]);
    return c;
  }
  c.pid = fork();
  if (c.pid == 0) {
    dup2(to[0], 0);
    dup2(from[1], 1);
    close(to[0]);
    close(to[1]);
    close(from[0]);
    close(from[1]);
    execl(exe.c_str(), exe.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to[0]);
  close(from[1]);
  c.in = to[1];
  c.out = from[0];
  return c;
}

// One line of the child's output (blocks until it comes or the child ends).
std::string Line(const Child& c) {
  std::string s;
  char ch;
  while (read(c.out, &ch, 1) == 1 && ch != '\n') s += ch;
  return s;
}

int Finish(Child& c) {
  if (c.in >= 0) close(c.in);
  c.in = -1;
  int status = 0;
  waitpid(c.pid, &status, 0);
  if (c.out >= 0) close(c.out);
  c.out = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class GrtProcess : public grttest::GrtFixture {};

TEST_F(GrtProcess, SecondProcessFindsTheCardHeld) {
  const std::string models = std::string(QV_BINARY_DIR) + "/lib/libqv_fake_cards.so";
  if (!std::filesystem::exists(models))
    GTEST_SKIP() << "the loadable card-model module is not built (" << models << ")";
  const std::string exe = std::string(QV_BINARY_DIR) + "/bin/grt_hold_card";
  ASSERT_TRUE(std::filesystem::exists(exe));

  qv::fakes::RegisterGrtModels();
  nlohmann::json d;
  d["cards"] = nlohmann::json::array({qv::fakes::GrtCardJson(grttest::Card("c0", 1, 4, 0xD000, "GR1"))});
  const std::string bus_dir = dir_ / "bus";
  std::filesystem::create_directories(bus_dir);
  const std::string ini = Ini("SIMULATION = 0", {{0, "GRT_ACTIVE = 1"}});
  {
    qv::fakes::ScopedFakeBus bus(d, bus_dir);  // writes the description
    ASSERT_TRUE(bus.ok()) << bus.error();
  }
  qv_test::ScopedEnv fake_bus("QV_FAKE_BUS", bus_dir + "/bus.json");
  qv_test::ScopedEnv fake_models("QV_FAKE_MODELS", models);

  Child holder = Start(exe, ini);
  ASSERT_GT(holder.pid, 0);
  EXPECT_EQ(Line(holder), "init 0 0");

  Child second = Start(exe, ini);
  ASSERT_GT(second.pid, 0);
  close(second.in);
  second.in = -1;
  EXPECT_EQ(Line(second), "init 0 -4");
  EXPECT_EQ(Line(second), "close 2");
  EXPECT_EQ(Finish(second), 0);

  close(holder.in);  // the holder closes when its input ends
  holder.in = -1;
  EXPECT_EQ(Line(holder), "close 2");
  EXPECT_EQ(Finish(holder), 0);

  // The card is free again.
  qv::fakes::ScopedFakeBus bus(d, bus_dir);
  ASSERT_TRUE(bus.ok()) << bus.error();
  EXPECT_FALSE(qv::fakes::FindGrtCard("c0")->InUse());
}

}  // namespace
