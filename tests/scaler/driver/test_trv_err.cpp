// Error table, error texts and the records' layout as callers see it.
#include <cstring>
#include <string>

#include "trv.h"
#include "tests/scaler/driver/trv_test_util.h"

namespace {

using trvtest::TrvFixture;

// The codes run without a gap from 0 down to -35, then jump to -40, so the last one is added by
// hand.
TEST(TrvErrorTable, EveryCodeHasASymbolAndAText) {
  std::vector<int> codes;
  for (int c = 0; c >= -35; c--) codes.push_back(c);
  codes.push_back(-40);
  for (int c : codes) {
    std::string sym = qv::trv_error_symbol(c);
    std::string text = qv::trv_error_text(c);
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(sym.rfind("TRV_", 0), 0u) << c;
    EXPECT_FALSE(text.empty()) << c;
  }
  EXPECT_STREQ(qv::trv_error_symbol(-28), "TRV_WINDRV_ERR");
  EXPECT_STREQ(qv::trv_error_symbol(-40), "TRV_ERR_ID");
  EXPECT_STREQ(qv::trv_error_text(-18), "cannot execute the function  - system is armed");
  EXPECT_STREQ(qv::trv_error_text(-33), "Trigger test - not triggered after the trigger pulse");
}

TEST_F(TrvFixture, ErrorStringTable) {
  struct Case {
    // Ids of both signs are tried. -32768 is the edge case: its magnitude, 32768, does not fit in
    // an int16_t.
    int16_t id;
    int16_t max;
    const char* expect;
  } cases[] = {
      {-100, 100, "Error ID is out of range"},
      {100, 100, "Error ID is out of range"},
      {-37, 100, "Error ID is out of range"},
      {36, 100, "Error ID is out of range"},
      {-32768, 100, "Error ID is out of range"},
      {35, 100, "Incorrect WinDriver version"},
      {5, 100, "No active modules - nothing was initialized"},
      {0, 100, "no error"},
      {-6, 5, "Modu"},  // max_length is the buffer size: 4 characters and the terminator
      {-6, 1, ""},
      {-28, 100, "Error in WinDriver - test trv_err_string"},
  };
  for (const Case& c : cases) {
    char buf[128];
    // With no zero byte left in the buffer, the string comparison holds only if the call writes
    // the terminator itself, even for a size of 1.
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(qv::TRV_get_error_string(c.id, buf, c.max), 0);
    EXPECT_STREQ(buf, c.expect) << c.id << " " << c.max;
  }
  // A size of zero or less leaves no room even for a terminator, so the buffer must stay untouched
  // while the call still returns 0.
  for (int16_t max : {0, -1}) {
    char buf[8] = "keep";
    EXPECT_EQ(qv::TRV_get_error_string(-6, buf, max), 0);
    EXPECT_STREQ(buf, "keep");
  }
  EXPECT_EQ(qv::TRV_get_error_string(-6, nullptr, 10), 0);
}

TEST_F(TrvFixture, WinDriverTextFollowsTheKitText) {
  qv::trv_set_err_string("PLX_DeviceOpen: something failed\n");
  char buf[256];
  qv::TRV_get_error_string(-28, buf, sizeof(buf));
  EXPECT_STREQ(buf, "WinDriver : PLX_DeviceOpen: something failed\n");
  // Cut at the buffer like every other text.
  char small[16];
  // 16 bytes hold 15 characters and the terminator: 12 for the prefix "WinDriver : " and 3 of the
  // kit text.
  qv::TRV_get_error_string(-28, small, sizeof(small));
  EXPECT_STREQ(small, "WinDriver : PLX");
}

TEST(TrvErrorTable, ErrStringIsBounded) {
  std::string big(5000, 'k');
  qv::trv_set_err_string(big.c_str());
  // The 5000 characters are cut to fill the buffer exactly, with its last byte kept for the
  // terminator.
  EXPECT_EQ(std::strlen(qv::trv_err_string), qv::kTrvErrStringSize - 1);
  qv::trv_set_err_string("");
}

TEST(TrvRecords, LayoutSeenFromC) {
  EXPECT_EQ(sizeof(Trvdata), 62u);
  EXPECT_EQ(offsetof(Trvdata, sweeps), 52u);
  EXPECT_EQ(offsetof(Trvdata, out12v), 60u);
  EXPECT_EQ(sizeof(_TRVModInfo), 12u);
  // An odd size despite the float members means the record is packed; the 5-byte adjust block at
  // offset 72 ends it at 77.
  EXPECT_EQ(sizeof(_TRV_EEP_Data), 77u);
  EXPECT_EQ(offsetof(_TRV_EEP_Data, adjust), 72u);
  EXPECT_EQ(sizeof(_TRV_Adjust_Para), 5u);
  // Arrays of records keep the 62-byte stride callers index with.
  Trvdata two[2];
  EXPECT_EQ(reinterpret_cast<char*>(&two[1]) - reinterpret_cast<char*>(&two[0]), 62);
}

}  // namespace
