// Fixture of the measurement-control tests: modules as the bring-up leaves
// them, simulated or on fake cards, and a recording stand-in of the
// photon-stream lock.
#pragma once

#include "tests/photon/zpn_test_util.h"

namespace zpntest {

// Counts the holds and releases of module streams and gives the start
// counter a place to live.
struct StreamRecorder {
  static StreamRecorder*& Current() {
    static StreamRecorder* r = nullptr;
    return r;
  }
  static void* Hold(int m) {
    StreamRecorder* r = Current();
    ++r->holds[m];
    return r->has_stream ? &r->counter : nullptr;
  }
  static void Release(int m) { ++Current()->releases[m]; }
  void Install() {
    Current() = this;
    qv::zpn_standins.stream_hold = &Hold;
    qv::zpn_standins.stream_release = &Release;
  }
  bool has_stream = true;
  uint32_t counter = 0;
  int holds[qv::kZpnMaxModules] = {};
  int releases[qv::kZpnMaxModules] = {};
};

class ZpnMeasFixture : public ZpnFixture {
 protected:
  void TearDown() override {
    StreamRecorder::Current() = nullptr;
    ZpnFixture::TearDown();
  }
  // Limits, geometry and a plain record, as the bring-up leaves them.
  void Prepare(int m) {
    qv::_CountingPrivData& p = Priv(m);
    const int type = qv::g_zpn.zpn_mod[m].module_type;
    p.mem_size =
        p.mem_size_code == 0 ? (type < 600 ? 0x20000 : 0x40000) : p.mem_size_code * 0x400000;
    if (p.tdc_mem_mode == 230) p.mem_size = 0x20000;
    if (p.range_kind == 0) {
      p.par_limits[0] = 10, p.par_limits[1] = 5, p.par_limits[2] = 80;
    } else {
      p.par_limits[0] = 96, p.par_limits[1] = p.two_tdc_type ? -510.0f : -500.0f,
      p.par_limits[2] = 0;
    }
    p.par_limits[3] = 1e-7f;
    for (float& f : p.adjust_factors) f = 1.0f;
    qv::CountingData& d = *qv::g_zpn.zpndata[m];
    d = qv::CountingData{};
    d.cfd_limit_high = 80;
    d.tac_limit_high = 80;
    d.repeat_time = 10;
    d.collect_time = 0.01f;
    d.sync_freq_div = 4;
    d.adc_resolution = 10;
    qv::g_zpn.string_transfer_buf[m].assign(qv::kZpnTransferBytes, 0);
    qv::_CountingMemInfo info{};
    qv::ZPN_configure_memory(static_cast<int16_t>(m), 10, 0, &info);
  }
  // A simulated module m of the type.
  void Sim(int type, int m = 0) {
    qv::g_zpn.zpn_hardware = static_cast<int16_t>(type);
    qv::g_zpn.zpn_mod[m].module_type = static_cast<int16_t>(type);
    BringUp(m, type);
    Prepare(m);
  }
  // Module m on the card of the bus (cards started by the caller).
  void Hw(int m, int type, int card_no = 0) {
    qv::g_zpn.zpn_mod[m].module_type = static_cast<int16_t>(type);
    BringUp(m, type, card_no);
    // The bring-up opens the card after the limits are set: the register
    // and window addresses come from the open device.
    qv::zpn_set_module_access(m, type);
    Prepare(m);
  }
  static nlohmann::json CardJson(const std::string& model, const std::string& name, uint32_t slot,
                                 const nlohmann::json& options = nlohmann::json::object()) {
    const bool bridge = model.rfind("yrd", 0) == 0 || model == "zpn150" || model == "zpn160" ||
                        model == "zpn131" || model == "zpn830" || model == "zpn930";
    return bridge ? qv::fakes::ZpnCardJsonBridgeEeprom(model, name, 1, slot, {}, options)
                  : qv::fakes::ZpnCardJson(model, name, 1, slot, options);
  }
  // One module on one fake card.
  qv::fakes::ZpnCard* HwOne(int type, const std::string& model,
                            const nlohmann::json& options = nlohmann::json::object()) {
    StartBus({CardJson(model, "c", 1, options)});
    Hw(0, type);
    return Card("c");
  }
  qv::CountingData& D(int m = 0) { return *qv::g_zpn.zpndata[m]; }
  int16_t Set(int id, float v, int m = 0) {
    return qv::apply_parameter_id(static_cast<int16_t>(m), static_cast<int16_t>(id), v);
  }
  uint16_t State(int m = 0) {
    uint16_t s = 0;
    EXPECT_EQ(qv::ZPN_test_state(static_cast<int16_t>(m), &s), 0);
    return s;
  }
};

}  // namespace zpntest
