// Bit files of the settings folder and the loading of a ZPN-930's detector
// FPGA from them (fake card, synthetic bitstreams).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/plx_dma.h"
#include "support/test_env.h"
#include "tests/fakes/zpn_bitstream.h"
#include "tests/photon/zpn_test_util.h"

namespace {

using namespace qv;
using namespace qv::zpnreg;
using namespace qv::fakes;

// Points the module's settings folder at a fresh temporary folder, so a listing sees just the
// files the test has put there. Tests write files with Put, call list_bit_files, then read the
// result through Ids.
class ZpnBitFiles : public zpntest::ZpnFixture {
 protected:
  void SetUp() override {
    ZpnFixture::SetUp();
    StringCopy(dir_.path());
  }
  void StringCopy(const std::string& d) {
    // The trailing slash is needed because a file's path is made by joining ini_dir and the name
    // directly.
    std::snprintf(g_zpn.ini_dir, sizeof g_zpn.ini_dir, "%s/", d.c_str());
  }
  std::string Path(const std::string& n) const { return dir_.path() + "/" + n; }
  // The number in the file name and the id code inside the image are set independently, so a
  // listing test can name files freely and leave the image at its defaults.
  void Put(const std::string& n, uint8_t id_code = 1, uint8_t version = 1) {
    ASSERT_TRUE(WriteBytes(Path(n), BitFileImage(BitHeader(64), id_code, version)));
  }
  std::vector<int32_t> Ids() const {
    // The lists count from 1, so entry 0 is skipped. Sorting makes the comparison independent of
    // the order in which the folder gives its entries.
    std::vector<int32_t> v(g_zpn.bit_list.begin() + 1, g_zpn.bit_list.end());
    std::sort(v.begin(), v.end());
    return v;
  }
  qv_test::TempDir dir_{"zpn_bits"};
};

TEST_F(ZpnBitFiles, ListingTakesNumberedBitFilesOnly) {
  // Six of these ten are taken. The suffix may be in capitals, a sign is accepted, and reading
  // stops at the first character that is no digit, so "+7x" gives 7. The number 10000, a name
  // without #, the .txt suffix and "abc" are turned down.
  for (const char* n : {"det#301.bit", "det#305.bit", "det#312.bit", "big#10000.bit", "nohash.bit",
                        "neg#-5.bit", "upper#400.BIT", "plus#+7x.bit", "text#600.txt", "x#abc.bit"})
    Put(n);
  // The name would pass as number 500, so this entry is refused for being a folder.
  ASSERT_EQ(::mkdir(Path("folder#500.bit").c_str(), 0700), 0);
  list_bit_files();
  EXPECT_EQ(NoOfBitFiles, 6);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{-5, 7, 301, 305, 312, 400}));
  // Six names plus the unused entry 0.
  ASSERT_EQ(g_zpn.fname_list.size(), 7u);
  for (int i = 1; i <= NoOfBitFiles; ++i)
    EXPECT_EQ(g_zpn.fname_list[i].rfind(dir_.path() + "/", 0), 0u);

  // A new listing replaces the old one.
  ::unlink(Path("det#301.bit").c_str());
  list_bit_files();
  EXPECT_EQ(NoOfBitFiles, 5);
  EXPECT_EQ(Ids(), (std::vector<int32_t>{-5, 7, 305, 312, 400}));
}

TEST_F(ZpnBitFiles, OverLongPathsAreNotListed) {
  // ini_dir + name must stay below 260 characters.
  const size_t room = 259 - (dir_.path().size() + 1);
  std::string fits = "#8" + std::string(room - 6, 'a') + ".bit";
  std::string too_long = "#9" + std::string(room - 5, 'b') + ".bit";
  ASSERT_EQ((dir_.path() + "/" + fits).size(), 259u);
  Put(fits);
  Put(too_long);
  list_bit_files();
  EXPECT_EQ(Ids(), (std::vector<int32_t>{8}));
}

TEST_F(ZpnBitFiles, FindByIdAndFamily) {
  for (const char* n : {"a#301.bit", "b#305.bit", "c#312.bit", "d#1201.bit", "e#1201.bit"}) Put(n);
  list_bit_files();
  struct Row {
    int16_t id;
    int16_t id_after;
    const char* file;  // null: not found
  };
  // A number that matches no file exactly may stand for a family, the file number divided by 100:
  // 3 covers 301, 305 and 312 and gives 312, the highest, and 12 gives 1201. The id is then
  // replaced by the full number. 306 does not fall back to family 3, and an id without a match
  // stays as it was.
  const Row rows[] = {
      {3, 312, "c#312.bit"},    {305, 305, "b#305.bit"},    {306, 306, nullptr},
      {12, 1201, "d#1201.bit"}, {1201, 1201, "d#1201.bit"}, {4, 4, nullptr},
      {0, 0, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    int16_t id = r.id;
    char name[kZpnPathSize] = "";
    const int16_t pos = find_detector_bit_file(&id, name);
    EXPECT_EQ(id, r.id_after);
    if (r.file) {
      // Positions count from 1 like the lists, so 0 would be wrong here too.
      ASSERT_GE(pos, 1);
      EXPECT_EQ(std::string(name), Path(r.file));
      EXPECT_EQ(g_zpn.fname_list[pos], Path(r.file));
    } else {
      EXPECT_EQ(pos, -1);
      EXPECT_STREQ(name, "");
    }
  }
  // A listed file that is gone: -1, the id is that of the file, no name.
  ::unlink(Path("b#305.bit").c_str());
  // The list is not rebuilt after the unlink, so 305 is still in it and the lookup itself has to
  // notice the missing file.
  int16_t id = 305;
  char name[kZpnPathSize] = "";
  EXPECT_EQ(find_detector_bit_file(&id, name), -1);
  EXPECT_STREQ(name, "");
}

class ZpnDetectorLoad : public ZpnBitFiles {
 protected:
  // The settings folder has to be in place before the 930 is brought up as module 0, so the base
  // set-up runs first.
  void SetUp() override {
    ZpnBitFiles::SetUp();
    StartBus({ZpnCardJson("zpn930", "c", 1, 0)});
    BringUp(0, 930);
    card_ = Card("c");
  }
  // Slot [0] (outside image mode) with a file of the given id code.
  void SlotA(uint8_t code, uint8_t version) {
    // Fills the slot directly, without a listing or a lookup, so these tests depend on the loading
    // alone.
    Put("det#99.bit", code, version);
    auto& s = g_zpn.det_slots[0];
    s.id = 99;
    std::snprintf(s.file, sizeof s.file, "%s", Path("det#99.bit").c_str());
  }
  // Writes to offset 0x38 are left out, so a failed load may still use that offset and count as
  // having written no module register.
  std::vector<ZpnCard::Access> ModuleWrites() const {
    std::vector<ZpnCard::Access> w;
    for (const auto& a : card_->Log())
      if (a.write && a.offset != 0x38) w.push_back(a);
    return w;
  }
  ZpnCard* card_ = nullptr;
};

TEST_F(ZpnDetectorLoad, ConfiguresThenSetsRegisters) {
  // The % binds before the &, so this is 99 & 0xF = 3, the id code that goes with file number 99.
  SlotA(99 % 100 & 0xF, 0x12);
  g_zpn.zpndata[0]->mode = 3;
  g_zpn.zpndata[0]->x_axis_type = 2;
  // Starting from all ones shows which bits the load clears, where a start from 0 would show just
  // the ones it sets.
  card_->SetReg(kDetControl, 0xFFFF);
  card_->SetFpgaReg(kFpgaAxis, 0xF0);  // kept over the configuration
  EXPECT_EQ(load_detector_fpga(0), 0x12);
  ASSERT_EQ(card_->FpgaConfigs().size(), 1u);
  EXPECT_TRUE(card_->FpgaConfigs()[0].dma);
  EXPECT_EQ(hndl54, g_zpn.zpn_hPlx54[0]);
  // bits 6-12 kept, 15 (not image mode), 14 (an x axis), 13 (MODE 3), version + 1
  EXPECT_EQ(card_->Reg(kDetControl), 0x1FC0 | 0x8000 | 0x4000 | 0x2000 | 0x13);
  EXPECT_EQ(card_->FpgaReg(kFpgaAxis), 0xF0 | 4 | 1);

  // Already loaded: nothing configured again; x axis 0 clears bit 2.
  g_zpn.zpndata[0]->mode = 0;
  g_zpn.zpndata[0]->x_axis_type = 0;
  card_->SetReg(kDetControl, 0);
  EXPECT_EQ(load_detector_fpga(0), 0x12);
  EXPECT_EQ(card_->FpgaConfigs().size(), 1u);
  // With MODE 0, no x axis and a register that starts at 0, bits 13 and 14 stay clear, which
  // leaves 0x8013.
  EXPECT_EQ(card_->Reg(kDetControl), 0x8000 | 0x13);
  EXPECT_EQ(card_->FpgaReg(kFpgaAxis), 0xF1);
}

TEST_F(ZpnDetectorLoad, VersionThreeFKeepsBitSix) {
  // 0x3F + 1 is 0x40, whose low six bits are zero. Bits 0 to 5 therefore read 0, and the result is
  // bit 6 plus bit 15.
  SlotA(3, 0x3F);
  card_->SetReg(kDetControl, 0x0040);
  EXPECT_EQ(load_detector_fpga(0), 0x3F);
  EXPECT_EQ(card_->Reg(kDetControl), 0x8040);
}

TEST_F(ZpnDetectorLoad, ImageModeUsesTheImageDetectorAndImageSize) {
  // The id code for 312 is 3 * 16 + 12 = 60: the hundreds in the upper half, the last two digits
  // in the lower.
  Put("img#312.bit", 3 * 16 | 12, 0x05);
  auto& s = g_zpn.det_slots[1];
  s.id = 312;
  std::snprintf(s.file, sizeof s.file, "%s", Path("img#312.bit").c_str());
  CountingData& d = *g_zpn.zpndata[0];
  d.mode = 4;
  d.adc_sample_delay = 5;
  d.img_size_x = d.img_size_y = 512;
  // 65536 blocks hold 256 x 256 but not 512 x 512 = 262144, so the image size comes down to 256,
  // which is 8 bits.
  Priv(0).mem_blocks = 1 << 16;
  card_->SetReg(kDetControl, 0);
  EXPECT_EQ(load_detector_fpga(0), 5);
  EXPECT_EQ(d.img_size_x, 256u);
  EXPECT_EQ(Priv(0).scan_settings[kImgXBits], 8);
  EXPECT_EQ(card_->Reg(kDetControl), 6);  // image mode: neither bit 15 nor 14
  // The x bits go into the low four bits and the ADC sample delay starts at bit 4: 8 + 5 * 16 =
  // 0x58.
  EXPECT_EQ(card_->FpgaReg(kFpgaImage), 8 | (5 << 4));
}

TEST_F(ZpnDetectorLoad, FailureTouchesNoModuleRegister) {
  auto& s = g_zpn.det_slots[0];
  s.id = 99;
  std::snprintf(s.file, sizeof s.file, "%s", Path("absent#99.bit").c_str());
  // A recognisable value, so that a changed register would show even if the log missed the write.
  card_->SetReg(kDetControl, 0x1234);
  card_->SetLogging(true);
  EXPECT_EQ(load_detector_fpga(0), -101);
  EXPECT_TRUE(ModuleWrites().empty());
  EXPECT_EQ(card_->Reg(kDetControl), 0x1234);

  // A configuration without DONE: -109, again no module register written.
  ASSERT_TRUE(WriteBytes(Path("bad#99.bit"), BitFileImage({}, 3, 1, BitFault::kWrongCrc)));
  std::snprintf(s.file, sizeof s.file, "%s", Path("bad#99.bit").c_str());
  EXPECT_EQ(load_detector_fpga(0), -109);
  // The test does not clear the log between the two loads, so this check covers both.
  EXPECT_TRUE(ModuleWrites().empty());
}

}  // namespace
