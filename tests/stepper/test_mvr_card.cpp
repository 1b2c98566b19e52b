// The controller model itself: protocol rules, register validation, motion
// and switches, so that the driver tests stand on a model that is known to
// refuse what the controller refuses.
#include <gtest/gtest.h>

#include <vector>

#include "tests/fakes/mvr_card.h"

namespace qv::fakes {
namespace {

class MvrModel : public ::testing::Test {
 protected:
  MvrModel() : c_([this] { return now_; }) {}

  // One register write of motor m: select word, then (register << 8) + value.
  void Reg(int m, int reg, int value) {
    Word(static_cast<uint16_t>(0x20 + 16 * m));
    Word(static_cast<uint16_t>(reg << 8 | value));
  }
  // Writes a word and reads the status until BUSY clears (as the driver does).
  uint16_t Word(uint16_t w) {
    c_.WriteData(w);
    uint16_t s = 0;
    do s = c_.ReadData();
    while (s & 0x8000);
    return s;
  }
  void MotorOn(int m, int phases, int limits = 0) {
    Reg(m, 1, phases | limits);
    ASSERT_EQ(c_.ErrorCode(m), 0);
  }

  double now_ = 10.0;
  MvrController c_;
};

TEST_F(MvrModel, PowerUpStateIsValidAndIdle) {
  EXPECT_EQ(c_.ReadId() & 0xFF, 2);
  EXPECT_EQ(c_.ReadData(), 0x5000);  // both READY, no error
  for (int m = 0; m < 2; ++m) {
    EXPECT_EQ(c_.Register(m, 1), 1);
    EXPECT_EQ(c_.Tmax(m), 0xFFFF);
    EXPECT_EQ(c_.Tmin(m), 50);
    EXPECT_EQ(c_.Tpeak(m), 0);
    EXPECT_EQ(c_.Validate(m), 0);
  }
}

TEST_F(MvrModel, BusyAfterEveryWordAndWritesWhileBusyAreRefused) {
  c_.SetBusyReads(2);
  c_.WriteData(0x20);
  EXPECT_TRUE(c_.ReadData() & 0x8000);
  c_.WriteData(0x0104);  // refused: still BUSY
  EXPECT_EQ(c_.WritesWhileBusy(), 1u);
  EXPECT_TRUE(c_.ReadData() & 0x8000);
  EXPECT_FALSE(c_.ReadData() & 0x8000);
  EXPECT_EQ(c_.Register(0, 1), 1);
  c_.SetStuckBusy(true);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(c_.ReadData() & 0x8000);
}

TEST_F(MvrModel, RegisterReadGivesTheValueAfterTheStatus) {
  Reg(1, 7, 77);
  c_.WriteData(0x37);
  EXPECT_EQ(c_.ReadData(), 0x8000 | 0x5000);  // BUSY for one read
  EXPECT_EQ(c_.ReadData(), 0x5000);           // then the status
  EXPECT_EQ(c_.ReadData(), 77);               // then the value, once
  EXPECT_EQ(c_.ReadData(), 0x5000);
}

TEST_F(MvrModel, ProtocolErrorCodes) {
  struct Case {
    const char* name;
    std::vector<uint16_t> words;
    int motor;
    uint8_t code;
  };
  const Case cases[] = {
      {"register 12 written", {0x20, 0x0C00}, 0, kMvrBadRegister},
      {"register 0 written", {0x30, 0x0005}, 1, kMvrBadRegister},
      {"register 13 read", {0x2D}, 0, kMvrBadRegister},
      {"cancel with a count", {0x03}, 0, kMvrBadCommand},
      {"group 0xC0", {0xC0}, 0, kMvrBadCommand},
      {"group 0xE0, motor 2", {0xF0}, 1, kMvrBadCommand},
      {"limit word 0x82", {0x82}, 0, kMvrBadCommand},
      {"high byte in a command", {0x0160}, 0, kMvrBadCommand},
      {"move with the motor off", {0x65}, 0, kMvrBadConfig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t s = 0;
    for (uint16_t w : c.words) s = Word(w);
    EXPECT_EQ(c_.ErrorCode(c.motor), c.code);
    EXPECT_TRUE(s & 0x2000);
    EXPECT_EQ((s >> (4 * c.motor)) & 0xF, c.code);
    Word(static_cast<uint16_t>(16 * c.motor));  // a cancel clears it
    EXPECT_EQ(c_.ErrorCode(c.motor), 0);
  }
}

TEST_F(MvrModel, OnlyCancelDuringAMove) {
  MotorOn(0, 4);
  Word(0x6F);
  EXPECT_TRUE(c_.Moving(0));
  EXPECT_EQ(Word(0x61) & 0x2000, 0x2000);
  EXPECT_EQ(c_.ErrorCode(0), kMvrNotCancel);
  Word(0x20);  // a register write as well
  EXPECT_EQ(c_.ErrorCode(0), kMvrNotCancel);
  // Motor 2 is not affected.
  MotorOn(1, 3);
  EXPECT_EQ(c_.ErrorCode(1), 0);
  Word(0x00);
  EXPECT_FALSE(c_.Moving(0));
  EXPECT_EQ(c_.ErrorCode(0), 0);
}

TEST_F(MvrModel, PerByteValidationRefusesTheFailingByte) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> regs;  // motor 0
    uint8_t code;
  };
  const Case cases[] = {
      {"phase sum above 8", {{1, 0}}, kMvrPhaseSum},  // with motor 2 at 3 phases
      {"TMAX below TMIN", {{6, 0x01}, {7, 0x00}, {4, 0x00}}, kMvrTmaxBelowTmin},
      {"TPEAK above TMIN", {{10, 0x01}}, kMvrTpeakAboveTmin},
      {"TMIN below 50", {{7, 49}}, kMvrTminBelow50},
  };
  MotorOn(1, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MvrController fresh([this] { return now_; });
    std::swap(c_, fresh);
    MotorOn(1, 3);
    for (auto [reg, value] : c.regs) Reg(0, reg, value);
    EXPECT_EQ(c_.ErrorCode(0), c.code);
    EXPECT_EQ(c_.Validate(0), 0);  // the failing byte was not taken
  }
}

TEST_F(MvrModel, TheTmaxFirstOrderFailsPerByteButNotTminFirst) {
  // From the start-up values, TMAX 300 then TMIN 290 passes through TMIN 306.
  Reg(0, 4, 0x01);
  Reg(0, 5, 0x2C);
  EXPECT_EQ(c_.ErrorCode(0), 0);
  Reg(0, 6, 0x01);
  EXPECT_EQ(c_.ErrorCode(0), kMvrTmaxBelowTmin);

  MvrController fresh([this] { return now_; });
  std::swap(c_, fresh);
  const int order[][2] = {{6, 0x01}, {7, 0x22}, {4, 0x01}, {5, 0x2C}};
  for (const auto& r : order) {
    Reg(0, r[0], r[1]);
    EXPECT_EQ(c_.ErrorCode(0), 0) << r[0];
  }
  EXPECT_EQ(c_.Tmin(0), 290);
  EXPECT_EQ(c_.Tmax(0), 300);
}

TEST_F(MvrModel, ValidationAtTheMoveOnly) {
  c_.SetValidation(MvrValidation::kAtMove);
  MotorOn(0, 4);
  Reg(0, 4, 0x01);
  Reg(0, 5, 0x2C);
  Reg(0, 6, 0x01);  // TMIN 306 > TMAX 300: taken for now
  EXPECT_EQ(c_.ErrorCode(0), 0);
  Word(0x61);
  EXPECT_EQ(c_.ErrorCode(0), kMvrTmaxBelowTmin);
  EXPECT_FALSE(c_.Moving(0));
  Reg(0, 7, 0x22);  // TMIN 290
  Word(0x61);
  EXPECT_EQ(c_.ErrorCode(0), 0);
  EXPECT_TRUE(c_.Moving(0));
}

TEST_F(MvrModel, MotionInVirtualTime) {
  c_.SetStepsPerSecond(100);
  c_.SetupMotor(0, {0, -30, 30});
  MotorOn(0, 4, 0x50);  // both switches present
  Reg(0, 2, 0);
  Reg(0, 3, 20);
  Word(0x60);
  now_ += 0.105;
  EXPECT_EQ(c_.Position(0), 10);
  EXPECT_TRUE(c_.Moving(0));
  EXPECT_EQ(c_.ReadData() & 0x4000, 0);
  now_ += 0.2;
  EXPECT_EQ(c_.Position(0), 20);
  EXPECT_FALSE(c_.Moving(0));
  EXPECT_EQ(c_.ReadData(), 0x5000);
  // 15 steps up: the switch at 30 is met after 10 steps.
  Word(0x6F);
  now_ += 1.0;
  EXPECT_EQ(c_.Position(0), 30);
  EXPECT_EQ(c_.ReadData(), 0x500A | 0x2000);
  c_.WriteData(0x2F);  // switch state
  c_.ReadData();
  c_.ReadData();
  EXPECT_EQ(c_.ReadData(), 2);
  // Exactly onto a switch with the last step is no error.
  Word(0x4A);  // down 10
  now_ += 1.0;
  Word(0x6A);  // up 10
  now_ += 1.0;
  EXPECT_EQ(c_.Position(0), 30);
  EXPECT_EQ(c_.ErrorCode(0), 0);
}

TEST_F(MvrModel, LimitMovesNeedTheSwitchInConfig) {
  c_.SetStepsPerSecond(0);  // moves end at once
  c_.SetupMotor(0, {0, -5, std::nullopt});
  MotorOn(0, 4);
  Word(0x80);
  EXPECT_EQ(c_.ErrorCode(0), kMvrBadConfig);
  MotorOn(0, 4, 0x10);
  Word(0x80);
  EXPECT_EQ(c_.Position(0), -5);
  Word(0x81);
  EXPECT_EQ(c_.Position(0), -4);
  Word(0xA0);  // upper switch not configured
  EXPECT_EQ(c_.ErrorCode(0), kMvrBadConfig);
}

TEST_F(MvrModel, InjectedMoveFault) {
  c_.SetStepsPerSecond(0);
  MotorOn(0, 4);
  c_.FailNextMove(0, 3, 1);
  Word(0x6F);
  EXPECT_EQ(c_.Position(0), 3);
  EXPECT_EQ(c_.ErrorCode(0), 1);
  Word(0x6F);  // the next move is normal
  EXPECT_EQ(c_.Position(0), 18);
  EXPECT_EQ(c_.ErrorCode(0), 0);
}

}  // namespace
}  // namespace qv::fakes
