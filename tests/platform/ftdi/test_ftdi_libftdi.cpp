// The libftdi backend without hardware: listing with nothing attached, the
// chip types and the list order by USB bus and port path.
#include <gtest/gtest.h>
#include <ftdi.h>

#include <algorithm>

#include "tests/platform/ftdi/ftdi_fixture.h"

namespace qv {
namespace {

TEST(Libftdi, ListsWithoutFailure) {
  // The backend is chosen from the environment, so the variable is overridden before the selection
  // call; the name check confirms that libftdi was picked.
  qv_test::ScopedEnv env("QV_FAKE_FTDI", nullptr);
  ftdi::SelectBackendFromEnvironment();
  EXPECT_STREQ(FtdiBackendName(), "libftdi");
  // Starting at 99 shows that the call really stored a count, whatever number of devices is
  // attached.
  DWORD n = 99;
  EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
  EXPECT_LT(n, 99u);
  FT_HANDLE h = nullptr;
  EXPECT_EQ(FT_OpenBySerialNumber("QV-NO-SUCH-DEVICE", &h), FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(FT_Close(h), FT_INVALID_HANDLE);
  // The backend is process-wide, so a fake one is put back for the tests that follow.
  ftdi::InstallBackend(ftdi::MakeFakeBackend("", nullptr));
}

TEST(Libftdi, ChipTypes) {
  // The last two rows, -1 and 42, match no libftdi chip type and must give the unknown type.
  const std::pair<int, DWORD> table[] = {
      {TYPE_AM, FT_DEVICE_AM},       {TYPE_BM, FT_DEVICE_BM},       {TYPE_2232C, FT_DEVICE_2232C},
      {TYPE_R, FT_DEVICE_232R},      {TYPE_2232H, FT_DEVICE_2232H}, {TYPE_4232H, FT_DEVICE_4232H},
      {TYPE_232H, FT_DEVICE_232H},   {TYPE_230X, FT_DEVICE_X_SERIES}, {-1, FT_DEVICE_UNKNOWN},
      {42, FT_DEVICE_UNKNOWN}};
  for (const auto& [chip, type] : table) EXPECT_EQ(ftdi::ChipType(chip), type) << chip;
}

TEST(Libftdi, OrderByBusAndPortPath) {
  struct Rec {
    const char* name;
    ftdi::UsbPlace place;
  };
  // Names spell the expected order: bus first, then ports from the left, so {1, 4} precedes {3},
  // and a prefix such as {3} precedes {3, 2}.
  std::vector<Rec> recs = {{"d", {2, {1}}},    {"b", {1, {3}}},       {"c", {1, {3, 2}}},
                           {"a", {1, {1, 4}}}, {"e", {2, {1, 1, 1}}}, {"f", {3, {}}}};
  std::stable_sort(recs.begin(), recs.end(), [](const Rec& x, const Rec& y) {
    return ftdi::UsbPlaceBefore(x.place, y.place);
  });
  std::string order;
  for (const Rec& r : recs) order += r.name;
  EXPECT_EQ(order, "abcdef");
}

}  // namespace
}  // namespace qv
