// The module EEPROM on the fake cards: reading the image, writing it with the
// access code, checksums, the two-wire bus details and faults.
#include <cstring>
#include <numeric>

#include "platform/rt/rt_registry.h"
#include "tests/scaler/driver/trv_hw_util.h"

namespace {

using trvtest::TrvHwModule;

uint8_t Sum(const std::vector<uint8_t>& img, int n) {
  return static_cast<uint8_t>(std::accumulate(img.begin(), img.begin() + n, 0u));
}

void Text16(char* dst, const char* src) {
  std::memset(dst, 0, 16);
  std::memcpy(dst, src, std::strlen(src));
}

_TRV_EEP_Data Record() {
  _TRV_EEP_Data e{};
  Text16(e.module_type, "TRV-400A");
  Text16(e.serial_no, "X1234");
  Text16(e.date, "24.12.23");
  e.gate_min = -2.5f;
  e.gate_max = 2.0f;
  e.trig_min = -1.0f;
  e.trig_max = 12.345f;
  e.thr_min = -0.125f;
  e.thr_max = 0.125f;
  e.adjust = {1, -2, 3, -4, 5};
  return e;
}

TEST_F(TrvHwModule, ReadTheFullImage) {
  BringUp(41, {{"eeprom", {{"serial", "AB77"}, {"gate", {-2.25, 2.25}}, {"adjust", {-1, 0, 1, 2, 3}}}}});
  _TRV_EEP_Data e{};
  ASSERT_EQ(qv::TRV_get_eeprom_data(0, &e), 1);
  EXPECT_STREQ(e.serial_no, "AB77");
  EXPECT_STREQ(e.module_type, "TRV-400A");
  EXPECT_FLOAT_EQ(+e.gate_min, -2.2f);  // four characters of "-2.250000"
  EXPECT_FLOAT_EQ(+e.gate_max, 2.25f);
  EXPECT_EQ(+e.adjust.gate_a_adj, -1);
  EXPECT_EQ(+e.adjust.trig_adj, 3);
  // "ASK" wants the serial number only, whatever the module's state.
  _TRV_EEP_Data ask{};
  std::memcpy(ask.module_type, "ASK", 4);
  qv::trv[0].active = 0;
  EXPECT_EQ(qv::TRV_get_eeprom_data(0, &ask), 0);
  EXPECT_STREQ(ask.serial_no, "AB77");
  EXPECT_EQ(qv::TRV_get_eeprom_data(0, &e), qv::TRV_NOT_ACTIVE);
}

TEST_F(TrvHwModule, ShortImageKeepsTriggerValues) {
  BringUp(41, {{"eeprom", {{"layout", "short"}, {"gate", {-1.5, 1.5}}, {"trig", {-3, 3}}}}});
  EXPECT_EQ(qv::trv_mod[0].init_status, 0);
  EXPECT_FLOAT_EQ(qv::trv_priv[0].gate_min, -1.5f);
  _TRV_Adjust_Para adj{4, 4, 4, 4, 4};
  qv::TRV_set_adjust_parameters(0, &adj);
  _TRV_EEP_Data e{};
  ASSERT_EQ(qv::TRV_get_eeprom_data(0, &e), 0);
  EXPECT_FLOAT_EQ(+e.gate_max, 1.5f);
  EXPECT_FLOAT_EQ(+e.trig_min, -2.0f);  // the values in use
  EXPECT_FLOAT_EQ(+e.trig_max, 2.0f);
  EXPECT_EQ(+e.adjust.thr_b_adj, 4);
}

TEST_F(TrvHwModule, WriteWithTheAccessCode) {
  BringUp(41);
  _TRV_EEP_Data e = Record();
  const std::vector<uint8_t> before = card_->Eeprom();
  EXPECT_EQ(qv::TRV_write_eeprom_data(0, 1234, &e), qv::TRV_EEP_WR_DIS);
  EXPECT_EQ(qv::trv_err, qv::TRV_EEP_WR_DIS);
  EXPECT_EQ(card_->Eeprom(), before);
  EXPECT_EQ(qv::TRV_write_eeprom_data(0, 5927, nullptr), 0);

  card_->ClearEepromWrites();
  ASSERT_EQ(qv::TRV_write_eeprom_data(0, 5927, &e), 0);
  const std::vector<uint8_t> img = card_->Eeprom();
  EXPECT_EQ(Sum(img, 65), 0x55);
  EXPECT_EQ(Sum(img, 79), 0x55);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&img[48]), 4), "-2.5");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&img[52]), 4), "2.00");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&img[56]), 4), "-0.1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&img[60]), 4), "0.12");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&img[69]), 4), "12.3");
  EXPECT_EQ(static_cast<int8_t>(img[74]), -2);
  // Four pages of 16 bytes, then 15 single bytes.
  const auto& w = card_->EepromWrites();
  ASSERT_EQ(w.size(), 19u);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(w[i].address, 16 * i);
    EXPECT_EQ(w[i].bytes, 16);
  }
  for (int i = 0; i < 15; i++) {
    EXPECT_EQ(w[4 + i].address, 64 + i);
    EXPECT_EQ(w[4 + i].bytes, 1);
  }
  // The record now holds what was read back; the values are in use.
  EXPECT_FLOAT_EQ(+e.trig_max, 12.3f);
  EXPECT_FLOAT_EQ(+e.thr_min, -0.1f);
  EXPECT_FLOAT_EQ(qv::trv_priv[0].trig_max, 12.3f);
  EXPECT_FLOAT_EQ(qv::trv_priv[0].gate_min, -2.5f);
  EXPECT_FLOAT_EQ(qv::trv_priv[0].adjust[3], -4.0f);

  _TRV_EEP_Data back{};
  ASSERT_EQ(qv::TRV_get_eeprom_data(0, &back), 1);
  EXPECT_STREQ(back.serial_no, "X1234");
  EXPECT_STREQ(back.date, "24.12.23");
  EXPECT_FLOAT_EQ(+back.gate_min, -2.5f);
  EXPECT_FLOAT_EQ(+back.gate_max, 2.0f);
  EXPECT_FLOAT_EQ(+back.trig_max, 12.3f);
  EXPECT_EQ(+back.adjust.trig_adj, 5);
  EXPECT_TRUE(card_->InUse());
}

TEST_F(TrvHwModule, AccessCodeComesFromTheSettingsStore) {
  BringUp(41);
  ASSERT_EQ(qv::RegWriteULong(qv::HKEY_LOCAL_MACHINE, "Software\\QV", "EepromAccessCode", 4321), 0);
  EXPECT_EQ(qv::trv_eeprom_access_code(), 4321u);
  _TRV_EEP_Data e = Record();
  EXPECT_EQ(qv::TRV_write_eeprom_data(0, 5927, &e), qv::TRV_EEP_WR_DIS);
  EXPECT_EQ(qv::TRV_write_eeprom_data(0, 4321, &e), 0);
  // A value of another type counts as absent.
  ASSERT_EQ(qv::RegWriteString(qv::HKEY_LOCAL_MACHINE, "Software\\QV", "EepromAccessCode", "4321"), 0);
  EXPECT_EQ(qv::trv_eeprom_access_code(), 5927u);
}

TEST_F(TrvHwModule, EepromFaults) {
  BringUp(41);
  _TRV_EEP_Data e{};
  card_->SetEepromFault("nack");
  EXPECT_EQ(qv::TRV_get_eeprom_data(0, &e), qv::TRV_EEPROM_READ);
  EXPECT_FLOAT_EQ(+e.gate_min, -2.0f);  // the values in use stay filled in
  _TRV_EEP_Data w = Record();
  EXPECT_EQ(qv::TRV_write_eeprom_data(0, 5927, &w), qv::TRV_EEPROM_WRITE);
  card_->SetEepromFault("bad_checksum");
  EXPECT_EQ(qv::TRV_get_eeprom_data(0, &e), qv::TRV_EEP_CHKSUM);
  card_->SetEepromFault("none");
  EXPECT_EQ(qv::TRV_get_eeprom_data(0, &e), 1);
  EXPECT_TRUE(card_->InUse());
}

TEST_F(TrvHwModule, WriteCycleNacks) {
  // A slow EEPROM: each write cycle takes 1 s and is answered by three NACKs.
  BringUp(41, {{"write_time", 1.0}, {"write_nacks", 3}});
  _TRV_EEP_Data w = Record();
  card_->ClearEepromWrites();
  // Every write gets through after its retries; the read right after the
  // last one is refused.
  EXPECT_EQ(qv::TRV_write_eeprom_data(0, 5927, &w), qv::TRV_EEPROM_READ);
  EXPECT_EQ(card_->EepromWrites().size(), 19u);
  qv::AdvanceFakeClock(2.0);
  _TRV_EEP_Data e{};
  EXPECT_EQ(qv::TRV_get_eeprom_data(0, &e), 1);
  EXPECT_STREQ(e.serial_no, "X1234");
  // The bus recovers after the faults: the control register is as before.
  EXPECT_TRUE(card_->InUse());
}

TEST_F(TrvHwModule, RangesAcrossTheBlockBoundary) {
  BringUp(40);
  std::vector<uint8_t> img(512);
  for (int i = 0; i < 512; i++) img[i] = static_cast<uint8_t>(i * 7 + 3);
  card_->SetEeprom(img);
  uint8_t buf[16] = {};
  ASSERT_EQ(qv::eeprom_read(0, 0xF8, 16, buf), 0);
  for (int i = 0; i < 16; i++) EXPECT_EQ(buf[i], img[0xF8 + i]) << i;
  EXPECT_EQ(qv::eeprom_read(0, 0x1F8, 9, buf), -1);  // past the 512 bytes
  EXPECT_EQ(qv::eeprom_read(0, 0, 0, buf), -1);
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  card_->ClearEepromWrites();
  ASSERT_EQ(qv::eeprom_write(0, 0x10E, 5, data), 0);
  // No whole page fits: five single bytes.
  ASSERT_EQ(card_->EepromWrites().size(), 5u);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(card_->EepromWrites()[i].address, 0x10E + i);
    EXPECT_EQ(card_->EepromWrites()[i].bytes, 1);
  }
  EXPECT_EQ(card_->Eeprom()[0x10E], 1);
  EXPECT_EQ(card_->Eeprom()[0x112], 5);
}

}  // namespace
