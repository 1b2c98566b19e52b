// The error table and its texts.
#include <cstring>
#include <string>

#include "tests/detector/driver/grt_test_util.h"

namespace {

using grttest::GrtFixture;

// Checks how error codes become a symbol and a text, and what a card that can't be opened leaves
// in them. The plain tests need no card: one looks for holes in the driver's tables and compares
// the codes in kRows, the other tries small, zero and negative buffer sizes. The bus tests start a
// fake card that is held by another program or fails to open, then read the module's init state
// and the error text. In both, GRT_init itself still returns 0.
struct Row {
  int code;
  const char* name;
  const char* text;
};
// Besides the real codes the rows hold the gaps and the ends: -18, -21, -25 and below must all
// fall to the out-of-range entry. -32768 is there because its negative doesn't fit in 16 bits, so
// a lookup that negates an int16_t would go wrong.
const Row kRows[] = {
    {0, "GRT_NONE", "no error"},
    {-1, "GRT_OPEN_FILE", "can't open configuration file"},
    {-2, "GRT_FILE_NVALID", "not valid configuration file"},
    {-3, "GRT_MEM_ALLOC", "memory allocation error"},
    {-4, "GRT_READ_STR", "can't read string from GRT configuration file"},
    {-5, "GRT_NO_ACT_MOD", "No active modules - nothing was initialized"},
    {-6, "GRT_MOD_NO", "Module number out of range"},
    {-7, "GRT_NOT_INIT", "GRT is not yet initialized or unknown module type"},
    {-8, "GRT_NOT_ACTIVE", "Can't execute function - module not active"},
    {-9, "GRT_IN_USE", "Cannot initialize - GRT module already in use"},
    {-10, "GRT_EEPROM_READ", "error during reading EEPROM"},
    {-11, "GRT_EEPROM_WRITE", "error during writing to EEPROM"},
    {-12, "GRT_EEP_CHKSUM", "wrong EEPROM checksum"},
    {-13, "GRT_EEP_WR_DIS", "write access to EEPROM denied"},
    {-14, "GRT_BAD_PAR_ID", "unknown GRT parameter id"},
    {-15, "GRT_BAD_PAR_VAL", "wrong GRT parameter value"},
    {-16, "GRT_WINDRV_ERR", "Error in WinDriver"},
    {-17, "GRT_ERR_ID", "Error ID is out of range"},
    {-18, "GRT_ERR_ID", "Error ID is out of range"},
    {-21, "GRT_ERR_ID", "Error ID is out of range"},
    {-22, "GRT_NO_USB_MOD", "no GRT-USB modules found"},
    {-23, "GRT_CONNECT_USB_MOD", "Cannot connect USB module"},
    {-24, "GRT_ERR_USB", "error during access to USB resource"},
    {-25, "GRT_ERR_ID", "Error ID is out of range"},
    {-30, "GRT_ERR_ID", "Error ID is out of range"},
    {-32768, "GRT_ERR_ID", "Error ID is out of range"},
};

TEST(GrtErrors, EveryRowHasItsNameAndText) {
  for (int i = 0; i < qv::kGrtErrorTableSize; i++) {
    ASSERT_NE(qv::grtdll_error_strings[i], nullptr) << i;
    ASSERT_NE(qv::grt_error_texts[i], nullptr) << i;
    EXPECT_GT(std::strlen(qv::grt_error_texts[i]), 0u) << i;
  }
  for (const Row& r : kRows) {
    EXPECT_STREQ(qv::grt_error_symbol(r.code), r.name) << r.code;
    // Starts as "x" so that a call which copies nothing can't pass, not even by leaving an empty
    // string.
    char buf[64] = "x";
    EXPECT_EQ(qv::GRT_get_error_string(static_cast<int16_t>(r.code), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, r.text) << r.code;
  }
  // Positive codes read as their negative.
  char buf[64];
  // 5 is looked up as -5.
  qv::GRT_get_error_string(5, buf, sizeof buf);
  EXPECT_STREQ(buf, "No active modules - nothing was initialized");
}

TEST(GrtErrors, CopyKeepsToTheBufferSize) {
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  // The size counts the NUL: with 10, nine characters land in buf[0] to buf[8] and the terminator
  // in buf[9], so buf[10] must keep its '#'.
  qv::GRT_get_error_string(-5, buf, 10);
  EXPECT_STREQ(buf, "No active");  // 9 characters and the NUL
  EXPECT_EQ(buf[10], '#');
  std::memset(buf, '#', sizeof buf);
  qv::GRT_get_error_string(-5, buf, 1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], '#');
  // With no room even for a NUL the buffer must stay untouched, and the call still returns 0.
  for (int16_t n : {int16_t{0}, int16_t{-1}}) {
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(qv::GRT_get_error_string(-5, buf, n), 0);
    EXPECT_EQ(buf[0], '#') << n;
  }
  EXPECT_EQ(qv::GRT_get_error_string(-5, nullptr, 10), 0);
}

class GrtErrorsOnBus : public GrtFixture {};

// On the Linux backend a card another program has open holds its VFIO group:
// in use, with the reason in the error text.
TEST_F(GrtErrorsOnBus, CardHeldThroughItsVfioGroupIsInUse) {
  qv::fakes::ScopedBusKernel kernel(qv::fakes::BusKernel::kFakeVfio);
  StartBus({grttest::Card("c0", 1, 4, 0xD000, "GR1")});
  ASSERT_NE(bus_->vfio(), nullptr);
  std::string error;
  // A second kernel on the same bus plays the other program. It must open the group before
  // GRT_init runs and hold it until the checks are done, or the card would be free.
  const auto other = qv::fakes::OtherProgramKernel(bus_->path(), bus_->dir(), bus_->vfio(), &error);
  ASSERT_NE(other, nullptr) << error;
  const int group = other->Open("/dev/vfio/1", 0);
  ASSERT_GE(group, 0);
  EXPECT_EQ(qv::GRT_init(Ini("SIMULATION = 0", {{0, "GRT_ACTIVE = 1"}}).c_str()), 0);
  // The held card is marked per module, in_use -1 and init -4, so callers have to look at the
  // module and not only at the return value of GRT_init.
  EXPECT_EQ(qv::grt_mod[0].in_use, -1);
  EXPECT_EQ(qv::grt_mod[0].init, -4);
  EXPECT_EQ(qv::GRT_test_if_active(0), 0);
  EXPECT_NE(std::string(qv::grt_err_string).find("held by another program"), std::string::npos)
      << qv::grt_err_string;
  other->Close(group);
}

TEST_F(GrtErrorsOnBus, KernelTextAfterAFailedOpen) {
  qv::fakes::GrtCardDesc d = grttest::Card("c0", 1, 4, 0xD000, "GR1");
  d.open_fault = {{"status", "0x2000001C"}, {"text", "Incorrect WinDriver version"}};
  StartBus({d});
  // The scan cannot open the card either: no serial number, init -3.
  EXPECT_EQ(qv::GRT_init(Ini("SIMULATION = 0", {{0, "GRT_ACTIVE = 1"}}).c_str()), 0);
  EXPECT_EQ(qv::grt_mod[0].init, -3);
  EXPECT_EQ(qv::GRT_test_if_active(0), 0);
  char buf[200];
  // -16 is the code whose text carries the reason from the failed open, after the prefix
  // "WinDriver : ". The buffer is larger than in the table test to leave room for it.
  qv::GRT_get_error_string(-16, buf, sizeof buf);
  EXPECT_EQ(std::string(buf).rfind("WinDriver : ", 0), 0u) << buf;
  EXPECT_NE(std::string(buf).find("Incorrect WinDriver version"), std::string::npos) << buf;
  // Other codes keep their own texts.
  qv::GRT_get_error_string(-10, buf, sizeof buf);
  EXPECT_STREQ(buf, "error during reading EEPROM");
}

}  // namespace
