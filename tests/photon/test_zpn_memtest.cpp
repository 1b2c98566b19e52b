// Memory and speed tests of the hardware self-test on fake cards: every
// geometry and access method on a good card, a flipped bit and a lost write
// with their texts and the resume behind them, the random sequence in
// simulation, the speed lines of every method and a failing DMA.
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "common/plx_dma.h"
#include "photon/driver/zpn_meas_priv.h"
#include "photon/driver/zpn_test.h"
#include "platform/kit/kit_backend.h"
#include "tests/photon/zpn_meas_util.h"

namespace {

using namespace qv;
using namespace qv::zpnreg;
using qv::fakes::ZpnCard;

// Kernel string transfers as the kit sees them, with the card's memory
// address registers at that moment.
struct Transfer {
  uint32_t command;
  uint64_t port;
  uint32_t bytes;
  uint16_t block_reg, word_reg;
};

struct TransferLog {
  ZpnCard* card = nullptr;
  std::vector<Transfer> items;
  static void Observe(int, uint32_t code, const void* record, uint32_t size, void* ctx) {
    if (code != kWdReqTransfer || size != sizeof(WdTransfer) || !record) return;
    auto* self = static_cast<TransferLog*>(ctx);
    WdTransfer t{};
    std::memcpy(&t, record, sizeof t);
    if (t.command < kWdRPSByte) return;  // single port accesses
    self->items.push_back({t.command, t.port, t.bytes,
                           self->card ? self->card->Reg(kPageAddress) : uint16_t{0},
                           self->card ? self->card->Reg(kBlockOffset) : uint16_t{0}});
  }
  int Count(uint32_t command) const {
    int n = 0;
    for (const Transfer& t : items) n += t.command == command;
    return n;
  }
};

class ZpnMemTest : public zpntest::ZpnMeasFixture {
 protected:
  void SetUp() override {
    ZpnMeasFixture::SetUp();
    zpn_test_reset();
  }
  void TearDown() override {
    kit::SetKernelRequestObserver(nullptr, nullptr);
    zpn_test_reset();
    ZpnMeasFixture::TearDown();
  }
  ZpnCard* One(const char* model, int type, nlohmann::json options = nlohmann::json::object()) {
    ZpnCard* c = HwOne(type, model, options);
    log_.card = c;
    kit::SetKernelRequestObserver(&TransferLog::Observe, &log_);
    return c;
  }
  // A fresh driver, bus, test state and transfer log for the next row.
  void Fresh() {
    zpn_state_reset();
    bus_.reset();
    zpn_test_reset();
    log_ = TransferLog{};
  }
  static void Standalone(bool break_on_error = true) {
    zpn_test.standalone = 1;
    zpn_test.break_on_error = break_on_error ? 1 : 0;
  }
  TransferLog log_;
};

struct Geometry {
  const char* model;
  int type;
  const char* options;  // JSON
  int access;
  int banks, blocks;
};

TEST_F(ZpnMemTest, GoodCardPassesEveryGeometryAndAccess) {
  const Geometry rows[] = {
      {"zpn130", 130, "{}", 0, 2, 32},                              // two banks of 32 blocks
      {"zpn600", 600, "{}", 0, 2, 64},                              // two banks of 64 blocks
      {"zpn830", 830, R"({"window_size": 33554432})", 1, 1, 4096},  // 4 x 4 Mi words
      {"zpn830", 830, R"({"window_size": 33554432})", 2, 1, 4096},
      {"zpn930", 930, R"({"window_size": 33554432})", 1, 1, 4096},
  };
  for (const Geometry& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.model << " access " << r.access);
    Fresh();
    ZpnCard* c = One(r.model, r.type, nlohmann::json::parse(r.options));
    Standalone();
    zpn_test.mem_access = static_cast<int16_t>(r.access);
    zpn_test.test_count = 11;
    const int dmas = c->DmaCount();
    ASSERT_EQ(memtest(0), 0) << zpn_test.message;
    EXPECT_STREQ(zpn_test.message, "");
    EXPECT_EQ(zpn_test.bank_count, 0);
    EXPECT_EQ(zpn_test.pat_count, 0);
    EXPECT_EQ(zpn_test.curve_count, 0);
    EXPECT_EQ(zpn_test.adr_count, 0);
    EXPECT_EQ(zpn_test.was_err, 0);
    // Four fills per bank, and per block of each pass one transfer.
    EXPECT_EQ(c->Fills(), 4 * r.banks);
    const int reads = r.banks * 5 * r.blocks;
    if (r.access == 0) {
      EXPECT_EQ(log_.Count(kWdRPSWord), reads);
      EXPECT_EQ(log_.Count(kWdWPSWord), r.banks * r.blocks);  // the random data
      for (const Transfer& t : log_.items) EXPECT_EQ(t.bytes, 2u * 4096) << t.command;
    } else {
      EXPECT_EQ(log_.Count(kWdRPSWord) + log_.Count(kWdWPSWord), 0);
      EXPECT_EQ(c->DmaCount() - dmas, r.access == 2 ? reads : 0);
    }
    // The random pass leaves its data: the first word of the last bank.
    ZpnTestRandom g;
    g.seed(11);
    const int a = g.next(), b = g.next();
    const uint16_t first = static_cast<uint16_t>(((a & 1) << 15) | b);
    EXPECT_EQ(c->MemWord(uint64_t{c->BankWords()} * (r.banks - 1)), first);
  }
}

TEST_F(ZpnMemTest, SimulationKeepsTheRandomSequenceInStep) {
  // A good hardware run of a two-bank module.
  ZpnCard* c = One("zpn600", 600);
  (void)c;
  zpn_test.test_count = 1234;
  ASSERT_EQ(memtest(0), 0) << zpn_test.message;
  ZpnTestRandom after_hw = zpn_test.random;
  // The same module simulated.
  Fresh();
  Sim(600);
  zpn_test.test_count = 1234;
  zpn_test.random.seed(99);
  EXPECT_EQ(memtest(0), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(zpn_test.random.next(), after_hw.next()) << i;
  EXPECT_TRUE(zpn_test.string_buf.empty());
}

TEST_F(ZpnMemTest, FlippedBitStopsAndResumesBehindIt) {
  // Bank 1, block 3, word 5 of a 600 (64 blocks of 4096 words per bank).
  const uint64_t bank_words = 0x40000;
  ZpnCard* c = One(
      "zpn600", 600,
      {{"memory_fault", {{"kind", "flip"}, {"word", bank_words + 3 * 4096 + 5}, {"mask", 0x10}}}});
  Standalone();
  EXPECT_EQ(memtest(0), -1);
  EXPECT_STREQ(
      zpn_test.message,
      "\n  Error - Bank 1  Block 0x3    Address 0x5       Pattern - 0xffff  Read value - 0xffef");
  EXPECT_EQ(zpn_test.bank_count, 1);
  EXPECT_EQ(zpn_test.pat_count, 0);
  EXPECT_EQ(zpn_test.curve_count, 3);
  EXPECT_EQ(zpn_test.adr_count, 6);
  EXPECT_EQ(zpn_test.was_err, 1);
  EXPECT_EQ(c->MemoryFaultLeft(), 0);
  // The resume reads word 6 on of block 3 of the same bank and pattern,
  // without filling again, and the rest passes.
  log_.items.clear();
  const int fills = c->Fills();
  zpn_test.message[0] = '\0';
  EXPECT_EQ(memtest(0), 0) << zpn_test.message;
  ASSERT_FALSE(log_.items.empty());
  const Transfer& first = log_.items.front();
  EXPECT_EQ(first.command, static_cast<uint32_t>(kWdRPSWord));
  EXPECT_EQ(first.block_reg, 3);
  EXPECT_EQ(first.word_reg, 6);
  EXPECT_EQ(first.bytes, 2u * (4096 - 6));
  EXPECT_EQ(c->Reg(kFill) & 0x8000, 0x8000);  // bank 1
  EXPECT_EQ(c->Fills() - fills, 3);           // the three patterns left
  EXPECT_STREQ(zpn_test.message, "");
  EXPECT_EQ(zpn_test.was_err, 0);
}

TEST_F(ZpnMemTest, FaultAtTheLastWordResumesWithTheNextPattern) {
  const uint64_t last = 64 * 4096 - 1;  // bank 0
  ZpnCard* c =
      One("zpn600", 600, {{"memory_fault", {{"kind", "flip"}, {"word", last}, {"mask", 0x8000}}}});
  Standalone();
  EXPECT_EQ(memtest(0), -1);
  EXPECT_STREQ(
      zpn_test.message,
      "\n  Error - Bank 0  Block 0x3f   Address 0xfff     Pattern - 0xffff  Read value - 0x7fff");
  EXPECT_EQ(zpn_test.bank_count, 0);
  EXPECT_EQ(zpn_test.pat_count, 1);
  EXPECT_EQ(zpn_test.curve_count, 0);
  EXPECT_EQ(zpn_test.adr_count, 0);
  EXPECT_EQ(zpn_test.was_err, 1);
  log_.items.clear();
  const int fills = c->Fills();
  EXPECT_EQ(memtest(0), 0) << zpn_test.message;
  // Pattern 1 filled afresh, read from block 0 word 0.
  EXPECT_EQ(c->Fills() - fills, 3 + 4);
  ASSERT_FALSE(log_.items.empty());
  EXPECT_EQ(log_.items.front().block_reg, 0);
  EXPECT_EQ(log_.items.front().bytes, 2u * 4096);
}

TEST_F(ZpnMemTest, RandomPassFaultCarriesIntoTheNextBank) {
  // The last word of bank 0 is written by four fills, then by the random
  // data: the fifth write flips a bit.
  const uint64_t last = 64 * 4096 - 1;
  ZpnCard* c =
      One("zpn600", 600,
          {{"memory_fault", {{"kind", "flip"}, {"word", last}, {"mask", 0x1}, {"after", 4}}}});
  Standalone();
  EXPECT_EQ(memtest(0), -1);
  const std::string m = zpn_test.message;
  EXPECT_EQ(m.rfind("\n  Error - Bank 0  Block 0x3f   Address 0xfff    Pattern - 0x", 0), 0u) << m;
  EXPECT_EQ(c->MemoryFaultLeft(), 0);
  // Behind the last word of the random pass: bank 1 from its first pattern.
  EXPECT_EQ(zpn_test.bank_count, 1);
  EXPECT_EQ(zpn_test.pat_count, 0);
  EXPECT_EQ(zpn_test.curve_count, 0);
  EXPECT_EQ(zpn_test.adr_count, 0);
  const int fills = c->Fills();
  EXPECT_EQ(memtest(0), 0) << zpn_test.message;
  EXPECT_EQ(c->Fills() - fills, 4);
  EXPECT_EQ(c->Reg(kFill) & 0x8000, 0x8000);
}

TEST_F(ZpnMemTest, LostComplementWriteIsSeenAtWordZeroOnly) {
  struct Row {
    const char* model;
    int type;
    const char* options;
    int access;
  };
  const Row rows[] = {
      {"zpn600", 600, R"({"memory_fault": {"kind": "lost_write", "word": 0, "after": 1}})", 0},
      {"zpn830", 830,
       R"({"window_size": 33554432, "memory_fault": {"kind": "lost_write", "word": 0, "after": 1}})",
       2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.model);
    Fresh();
    ZpnCard* c = One(r.model, r.type, nlohmann::json::parse(r.options));
    Standalone();
    zpn_test.mem_access = static_cast<int16_t>(r.access);
    EXPECT_EQ(memtest(0), -1);
    EXPECT_STREQ(
        zpn_test.message,
        "\n  Error - Bank 0  Block 0x0    Address 0x0       Pattern - 0x0     Read value - 0xffff");
    EXPECT_EQ(zpn_test.curve_count, 0);
    EXPECT_EQ(zpn_test.adr_count, 1);
    // Word 1 on compares with the pattern again: the resume ends well.
    EXPECT_EQ(memtest(0), 0) << zpn_test.message;
    // Without stopping at mismatches the whole test runs and the only
    // text is the one of word 0.
    c->SetMemoryFault("lost_write", 0, 0, 1, 1);
    zpn_test_reset();
    Standalone(false);
    zpn_test.mem_access = static_cast<int16_t>(r.access);
    EXPECT_EQ(memtest(0), -1);
    EXPECT_STREQ(
        zpn_test.message,
        "\n  Error - Bank 0  Block 0x0    Address 0x0       Pattern - 0x0     Read value - 0xffff");
  }
}

TEST_F(ZpnMemTest, EmbeddedMismatchAndFailingTransfers) {
  ZpnCard* c =
      One("zpn600", 600, {{"memory_fault", {{"kind", "flip"}, {"word", 7}, {"mask", 0x4}}}});
  std::snprintf(zpn_test.message, sizeof zpn_test.message, "%s", "before");
  EXPECT_EQ(memtest(0), -1);
  EXPECT_STREQ(zpn_test.message, "before");
  EXPECT_EQ(zpn_test.was_err, 0);

  // A failing DMA: the kit's text.
  Fresh();
  c = One("zpn150", 150, {{"window_size", 0x800000}});
  zpn_test.mem_access = 2;
  c->FailDmaAt(3);
  EXPECT_EQ(memtest(0), -1);
  EXPECT_EQ(std::string(zpn_test.message).rfind("\n  DMA Error - ", 0), 0u) << zpn_test.message;
  EXPECT_STREQ(zpn_test.message + std::strlen("\n  DMA Error - "), P9054_ErrorString);
  // A window that does not cover the memory is not read past its end.
  Fresh();
  One("zpn150", 150);
  zpn_test.mem_access = 1;
  EXPECT_EQ(memtest(0), -1);
  EXPECT_STREQ(zpn_test.message, "\n  Error - the memory window does not cover the memory");
  // A fill that never ends.
  Fresh();
  StartBus({CardJson("zpn600", "c", 1, {{"fill_polls", -1}})}, 0.01);
  Hw(0, 600);
  EXPECT_EQ(memtest(0), ZPN_FILL_TOUT);
  EXPECT_STREQ(zpn_test.message, "\n Timeout during filling ZPN memory \n");
}

TEST_F(ZpnMemTest, FrontEndAbortEndsWithZero) {
  // The first blocks of the data-port path, one kernel transfer per block
  // with the block selected in the module's own way (the 830: the word
  // address of the block, low half in register 0x16), then an abort.
  struct Row {
    const char* model;
    int type;
    const char* options;
    int shift;  // register 0x16 = block << shift
  };
  const Row rows[] = {{"zpn600", 600, "{}", 0},
                      {"zpn830", 830, R"({"window_size": 33554432})", 12}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.model);
    Fresh();
    One(r.model, r.type, nlohmann::json::parse(r.options));
    Standalone();
    zpn_test.mem_access = 0;
    static int polls;
    polls = 0;
    zpn_test.poll_events = [] {
      if (++polls == 10) zpn_test.test_exit = 1;
    };
    EXPECT_EQ(memtest(0), 0);
    EXPECT_EQ(polls, 10);
    ASSERT_EQ(log_.Count(kWdRPSWord), 9);
    for (size_t i = 0; i < log_.items.size(); ++i) {
      EXPECT_EQ(log_.items[i].bytes, 2u * 4096);
      EXPECT_EQ(log_.items[i].block_reg, static_cast<uint16_t>(i << r.shift));
      EXPECT_EQ(log_.items[i].word_reg & 0x0FFF, 0);
    }
  }
}

TEST_F(ZpnMemTest, DataPortOfAWindowCardFollowsItsAddressRegisters) {
  // With the model's data port switched on, a ZPN-150 reaches its window
  // memory at register 10 from the block (register 20, bytes) and the word
  // (register 18) that the self-test selects; without it register 10 is
  // plain storage.
  struct Row {
    bool port;
    uint16_t expect;
  };
  for (const Row& r : {Row{true, 0x1234}, Row{false, 0}}) {
    SCOPED_TRACE(r.port);
    zpn_state_reset();
    bus_.reset();
    ZpnCard* c = One("zpn150", 150, {{"data_port", r.port}});
    D().adc_resolution = 8;  // blocks of 256 words
    c->SetMemWord(3 * 256 + 6, 0x1234);
    c->SetMemWord(3 * 256 + 7, 0x5678);
    set_memory_block(0, 3);
    set_memory_address(0, 6);
    EXPECT_EQ(INPW(0, kDataPort), r.expect);
    if (!r.port) continue;
    EXPECT_EQ(INPW(0, kDataPort), 0x5678);  // the address moves on by itself
    OUTW(0, kDataPort, 0x9ABC);
    EXPECT_EQ(c->MemWord(3 * 256 + 8), 0x9ABC);
  }
}

// ---- Speed test -------------------------------------------------------------------

struct SpeedLine {
  std::string name;
  double ms = -1, rate = -1;
};

std::vector<SpeedLine>& Lines() {
  static std::vector<SpeedLine> lines;
  return lines;
}

// Splits "\n <name>  Read 256kB -  <ms> msec  -  <rate> MB/sec".
void CollectLine() {
  const std::string m = zpn_test.message;
  const std::string mid = "  Read 256kB -  ";
  const size_t at = m.find(mid);
  if (m.rfind("\n ", 0) != 0 || at == std::string::npos) return;
  SpeedLine l;
  l.name = m.substr(2, at - 2);
  const size_t ms_end = m.find(" msec  -  ", at);
  const size_t rate_end = m.find(" MB/sec", ms_end);
  if (ms_end == std::string::npos || rate_end == std::string::npos || rate_end + 7 != m.size())
    return;
  std::string ms = m.substr(at + mid.size(), ms_end - at - mid.size());
  std::string rate = m.substr(ms_end + 10, rate_end - ms_end - 10);
  EXPECT_GE(ms.size(), 5u) << m;
  EXPECT_GE(rate.size(), 5u) << m;
  while (!ms.empty() && ms.front() == ' ') ms.erase(0, 1);
  while (!rate.empty() && rate.front() == ' ') rate.erase(0, 1);
  std::from_chars(ms.data(), ms.data() + ms.size(), l.ms);
  std::from_chars(rate.data(), rate.data() + rate.size(), l.rate);
  Lines().push_back(l);
}

TEST_F(ZpnMemTest, SpeedTestRunsEveryMethodOfItsModule) {
  struct Row {
    const char* model;
    int type;
    const char* options;
    int access;
    std::vector<std::string> names;
  };
  const Row rows[] = {
      {"zpn600", 600, "{}", 0, {"ZPN-600 #1  Single I/O ", "      I/O String Transfer    "}},
      {"zpn830",
       830,
       "{}",
       1,
       {"ZPN-600 #1  Single I/O ", "      I/O String Transfer    ", "      MEM String Transfer "}},
      {"zpn830",
       830,
       "{}",
       2,
       {"ZPN-600 #1  Single I/O ", "      I/O String Transfer    ", "      MEM String Transfer ",
        "      MEM DMA Transfer   "}},
      {"zpn150", 150, "{}", 2, {"      MEM String Transfer ", "      MEM DMA Transfer   "}},
      {"zpn150", 150, "{}", 1, {"      MEM String Transfer "}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.model << " access " << r.access);
    Fresh();
    ZpnCard* c = One(r.model, r.type, nlohmann::json::parse(r.options));
    Standalone();
    zpn_test.mem_access = static_cast<int16_t>(r.access);
    zpn_test.m_name_txt = "ZPN-600 #1";
    Lines().clear();
    zpn_test.poll_events = [] { CollectLine(); };
    const int dmas = c->DmaCount();
    ASSERT_EQ(speedtest(0), 0) << zpn_test.message;
    ASSERT_EQ(Lines().size(), r.names.size());
    for (size_t i = 0; i < r.names.size(); ++i) {
      EXPECT_EQ(Lines()[i].name, r.names[i]);
      // 256 KiB per repeat: the rate is 250 / ms (MB of 4 x 256 KiB); the
      // fake bridge's DMA takes too little time for the ms to show.
      const SpeedLine& l = Lines()[i];
      EXPECT_GE(l.ms, 0.0);
      EXPECT_GE(l.rate, 0.0);
      if (r.names[i].find("DMA") != std::string::npos) continue;
      ASSERT_GT(l.ms, 0.0) << l.name;
      EXPECT_NEAR(l.rate, 250.0 / l.ms, 0.01 + 0.01 * l.rate);
    }
    const bool mem_string = r.names.size() > 2 || r.type == 150;
    EXPECT_EQ(log_.Count(kWdRMSDword), mem_string ? 12 : 0);
    for (const Transfer& t : log_.items) {
      if (t.command == kWdRMSDword) {
        EXPECT_EQ(t.bytes, 0x40000u);
      }
    }
    if (r.type != 150) {
      EXPECT_EQ(log_.Count(kWdRPSWord), 12 * 32);
    }
    EXPECT_EQ(c->DmaCount() - dmas, r.access == 2 ? 12 : 0);
    EXPECT_TRUE(zpn_test.string_buf.empty());
  }
}

TEST_F(ZpnMemTest, SpeedTestWithoutTimeAndWithAFailingDma) {
  // No time passes on the bus: the rate is 0.00, not a division by zero.
  StartBus({CardJson("zpn150", "c", 1)}, 0.0);
  Hw(0, 150);
  Standalone();
  zpn_test.mem_access = 1;
  ASSERT_EQ(speedtest(0), 0);
  EXPECT_STREQ(zpn_test.message,
               "\n       MEM String Transfer   Read 256kB -   0.00 msec  -   0.00 MB/sec");
  // A DMA that fails: the kit's text and -1.
  zpn_test.mem_access = 2;
  Card("c")->FailDmaAt(1);
  EXPECT_EQ(speedtest(0), -1);
  EXPECT_EQ(std::string(zpn_test.message).rfind("\n  DMA Error - ", 0), 0u) << zpn_test.message;
  EXPECT_STREQ(zpn_test.message + std::strlen("\n  DMA Error - "), P9054_ErrorString);
  EXPECT_TRUE(zpn_test.string_buf.empty());
}

}  // namespace

namespace {

using namespace qv;
using namespace qv::zpnreg;
using qv::fakes::ZpnCard;

// Bridge DMA calls that one LargeBlock transfer of a bank makes.
int Chunks(uint64_t bytes) {
  return static_cast<int>((bytes + kDmaChunkBytes - 1) / kDmaChunkBytes);
}

// Two-TDC cards on the model: each bank moves by the bridge DMA of local
// space 0, the complement of word 0 and the random data go through the
// window, and the model's "memory_flip" shows a bit that flips on the way
// to the host.
class ZpnMemTestTwoTdc : public zpntest::ZpnMeasFixture {
 protected:
  void SetUp() override {
    ZpnMeasFixture::SetUp();
    zpn_test_reset();
  }
  // A fresh driver, bus and test state for the next row.
  void Fresh() {
    zpn_state_reset();
    bus_.reset();
    zpn_test_reset();
  }
  void TearDown() override {
    if (WDC_DEVICE_HANDLE dev = g_zpn.zpn_hPlx54[0]) dev->dma_hook = DmaHook{};
    kit::SetKernelRequestObserver(nullptr, nullptr);
    zpn_test_reset();
    ZpnMeasFixture::TearDown();
  }
  ZpnCard* Start(const char* model = "yrd330", int type = 330,
                 const nlohmann::json& options = nlohmann::json::object()) {
    ZpnCard* c = HwOne(type, model, options);
    EXPECT_NE(Priv(0).mem_window, nullptr);
    EXPECT_NE(g_zpn.zpn_hPlx54[0], nullptr);
    Standalone();
    return c;
  }
  static void Standalone() {
    zpn_test.standalone = 1;
    zpn_test.break_on_error = 1;
  }
  // Bytes of one bank (32-bit words of the memory).
  uint64_t BankBytes() {
    return uint64_t{static_cast<uint32_t>(Priv(0).mem_size_code)} * 0x400000u * 2;
  }
  uint32_t WindowWord(uint64_t byte) {
    uint32_t v = 0;
    std::memcpy(&v, Priv(0).mem_window + byte, 4);
    return v;
  }
};

TEST_F(ZpnMemTestTwoTdc, GoodCardAndTheMemoryMask) {
  // A bit 28 that flips is no memory bit of the 330 (28-bit memory, two
  // banks) but one of the 590 (32-bit memory, one bank).
  struct Row {
    const char* model;
    int type;
    int banks;
    int64_t flip_at;
    int16_t result;
    const char* text;
  };
  const Row rows[] = {
      {"yrd330", 330, 2, -1, 0, ""},
      {"yrd330", 330, 2, 0x100, 0, ""},
      {"yrd590", 590, 1, -1, 0, ""},
      {"yrd590", 590, 1, 0x100, -1,
       "\n  Error - Bank 0  Address 0x100        Pattern - 0xffffffff  Read value - 0xefffffff"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.model << " flip at " << r.flip_at);
    Fresh();
    ZpnCard* c = Start(r.model, r.type);
    ASSERT_GT(Priv(0).mem_size_code, 0);
    c->SetMemoryFlip(r.flip_at, 0x10000000);
    zpn_test.test_count = 7;
    const int dmas = c->DmaCount();
    EXPECT_EQ(memtest(0), r.result) << zpn_test.message;
    EXPECT_STREQ(zpn_test.message, r.text);
    if (r.result != 0) continue;
    EXPECT_EQ(zpn_test.bank_count, 0);
    EXPECT_EQ(zpn_test.pat_count, 0);
    EXPECT_EQ(zpn_test.was_err, 0);
    // Per bank four pattern writes and five reads, each in one transfer of
    // the whole bank.
    EXPECT_EQ(c->DmaCount() - dmas, r.banks * 9 * Chunks(BankBytes()));
    // The random data of the last bank stand in its part of the window.
    ZpnTestRandom g;
    g.seed(7);
    uint32_t first = 0;
    for (int half = 0; half < 2; ++half) {
      const int a = g.next(), b = g.next();
      first |= static_cast<uint32_t>(((a & 1) << 15) | b) << (16 * half);
    }
    EXPECT_EQ(WindowWord(uint64_t{0x4000000} * (r.banks - 1)), first);
  }
}

TEST_F(ZpnMemTestTwoTdc, FlippedBitStopsAndResumesBehindIt) {
  // Bank 1 (second half), block 3 of 0x10000 words, word 5.
  ZpnCard* c = Start();
  const uint64_t word5 = 0x4000000 + (3 * 0x10000 + 5) * 4;
  c->SetMemoryFlip(static_cast<int64_t>(word5), 0x10);
  EXPECT_EQ(memtest(0), -1);
  EXPECT_STREQ(
      zpn_test.message,
      "\n  Error - Bank 1  Address 0xc0014      Pattern - 0x0fffffff  Read value - 0x0fffffef");
  EXPECT_EQ(zpn_test.bank_count, 1);
  EXPECT_EQ(zpn_test.pat_count, 0);
  EXPECT_EQ(zpn_test.curve_count, 3);
  EXPECT_EQ(zpn_test.adr_count, 6);
  EXPECT_EQ(zpn_test.was_err, 1);
  // The resume reads the bank again and compares from word 6 of block 3 of
  // the same pattern: the flip at word 5 is next seen with pattern 1.
  int dmas = c->DmaCount();
  EXPECT_EQ(memtest(0), -1);
  EXPECT_STREQ(
      zpn_test.message,
      "\n  Error - Bank 1  Address 0xc0014      Pattern - 0x05555555  Read value - 0x05555545");
  EXPECT_EQ(c->DmaCount() - dmas, 3 * Chunks(BankBytes()));  // read; pattern 1 written, read
  EXPECT_EQ(zpn_test.bank_count, 1);
  EXPECT_EQ(zpn_test.pat_count, 1);
  EXPECT_EQ(zpn_test.curve_count, 3);
  EXPECT_EQ(zpn_test.adr_count, 6);
  // A flip at word 6 is seen at once, without writing the bank again.
  c->SetMemoryFlip(static_cast<int64_t>(word5 + 4), 0x10);
  dmas = c->DmaCount();
  EXPECT_EQ(memtest(0), -1);
  EXPECT_STREQ(
      zpn_test.message,
      "\n  Error - Bank 1  Address 0xc0018      Pattern - 0x05555555  Read value - 0x05555545");
  EXPECT_EQ(c->DmaCount() - dmas, Chunks(BankBytes()));
  EXPECT_EQ(zpn_test.pat_count, 1);
  EXPECT_EQ(zpn_test.curve_count, 3);
  EXPECT_EQ(zpn_test.adr_count, 7);
  // Without the flip the rest of the bank passes: the two patterns left
  // written and read, the random pass read.
  c->SetMemoryFlip(-1, 0);
  dmas = c->DmaCount();
  EXPECT_EQ(memtest(0), 0) << zpn_test.message;
  EXPECT_EQ(c->DmaCount() - dmas, (1 + 2 * 2 + 1) * Chunks(BankBytes()));
  EXPECT_EQ(zpn_test.was_err, 0);
  EXPECT_EQ(zpn_test.bank_count, 0);

  // At the last word of the bank: the resume takes the next pattern, from
  // block 0, and writes it first.
  const uint64_t last = 0x4000000 + BankBytes() - 4;
  c->SetMemoryFlip(static_cast<int64_t>(last), 0x10);
  zpn_test_reset();
  Standalone();
  EXPECT_EQ(memtest(0), -1);
  EXPECT_STREQ(
      zpn_test.message,
      "\n  Error - Bank 1  Address 0xfffffc     Pattern - 0x0fffffff  Read value - 0x0fffffef");
  EXPECT_EQ(zpn_test.bank_count, 1);
  EXPECT_EQ(zpn_test.pat_count, 1);
  EXPECT_EQ(zpn_test.curve_count, 0);
  EXPECT_EQ(zpn_test.adr_count, 0);
  c->SetMemoryFlip(-1, 0);
  dmas = c->DmaCount();
  EXPECT_EQ(memtest(0), 0) << zpn_test.message;
  EXPECT_EQ(c->DmaCount() - dmas, (3 * 2 + 1) * Chunks(BankBytes()));

  // Embedded: -1 at the flip, no text, no resume position.
  c->SetMemoryFlip(static_cast<int64_t>(word5), 0x10);
  zpn_test_reset();
  std::snprintf(zpn_test.message, sizeof zpn_test.message, "%s", "before");
  EXPECT_EQ(memtest(0), -1);
  EXPECT_STREQ(zpn_test.message, "before");
  EXPECT_EQ(zpn_test.was_err, 0);
}

// The complement of word 0 goes through the mapped window, where no model
// sees a write. The hook passes every DMA on to the model and puts back the
// word that the last DMA write left in the window before the next DMA read,
// as when the window write never arrived.
struct LostWindowWrite {
  uint8_t* window = nullptr;
  uint64_t at = 0;  // byte offset of the window
  int losses = 0;
  bool armed = false;
  uint32_t kept = 0;
  static int RdWr(WdcDevice* dev, uint32_t base_sel, uint32_t local, void* buf, uint32_t bytes,
                  int read, uint32_t mode, uint32_t channel, void* ctx) {
    auto* s = static_cast<LostWindowWrite*>(ctx);
    if (read && s->armed) {
      std::memcpy(s->window + s->at, &s->kept, 4);
      s->armed = false;
      --s->losses;
    }
    const DmaHook hook = dev->dma_hook;
    dev->dma_hook = DmaHook{};
    const int ok = P9054_DMARdWrBlock(dev, base_sel, local, buf, bytes, read, mode, channel);
    dev->dma_hook = hook;
    if (!read && ok && s->losses > 0) {
      std::memcpy(&s->kept, s->window + s->at, 4);
      s->armed = true;
    }
    return ok;
  }
};

TEST_F(ZpnMemTestTwoTdc, LostComplementWriteIsSeenAtWordZeroOnly) {
  ZpnCard* c = Start();
  LostWindowWrite lost;
  lost.window = Priv(0).mem_window;
  lost.losses = 1;
  WDC_DEVICE_HANDLE dev = g_zpn.zpn_hPlx54[0];
  dev->dma_hook.rdwr_block = &LostWindowWrite::RdWr;
  dev->dma_hook.ctx = &lost;
  EXPECT_EQ(memtest(0), -1);
  EXPECT_STREQ(
      zpn_test.message,
      "\n  Error - Bank 0  Address 0x0          Pattern - 0x00000000  Read value - 0x0fffffff");
  EXPECT_EQ(lost.losses, 0);
  EXPECT_EQ(zpn_test.curve_count, 0);
  EXPECT_EQ(zpn_test.adr_count, 1);
  // Word 1 on compares with the pattern again: the resume ends well.
  const int dmas = c->DmaCount();
  EXPECT_EQ(memtest(0), 0) << zpn_test.message;
  EXPECT_GT(c->DmaCount(), dmas);
  // Without stopping at mismatches the whole test runs and the only text
  // is the one of word 0.
  lost.losses = 1;
  zpn_test_reset();
  zpn_test.standalone = 1;
  zpn_test.break_on_error = 0;
  EXPECT_EQ(memtest(0), -1);
  EXPECT_STREQ(
      zpn_test.message,
      "\n  Error - Bank 0  Address 0x0          Pattern - 0x00000000  Read value - 0x0fffffff");
  EXPECT_EQ(lost.losses, 0);
}

TEST_F(ZpnMemTestTwoTdc, FailingDmaGivesTheKitsText) {
  // The first pattern write, the first read back, the read of the random
  // pass of bank 1.
  ZpnCard* c = Start();
  const int n = Chunks(BankBytes());
  for (int at : {1, n + 1, 9 * n + 8 * n + 1}) {
    SCOPED_TRACE(at);
    zpn_test_reset();
    Standalone();
    PLX_SetLastErr("%s", "");
    c->FailDmaAt(at);
    EXPECT_EQ(memtest(0), -1);
    EXPECT_EQ(std::string(zpn_test.message).rfind("\n  DMA Error - ", 0), 0u) << zpn_test.message;
    EXPECT_NE(P9054_ErrorString[0], '\0');
    EXPECT_STREQ(zpn_test.message + std::strlen("\n  DMA Error - "), P9054_ErrorString);
  }
  c->FailDmaAt(0);
}

TEST_F(ZpnMemTestTwoTdc, SimulationKeepsTheRandomSequenceInStep) {
  Start();
  ASSERT_EQ(memtest(0), 0) << zpn_test.message;
  ZpnTestRandom after_hw = zpn_test.random;
  g_zpn.zpn_hardware = 330;
  zpn_test.random.seed(5);
  EXPECT_EQ(memtest(0), 0);
  EXPECT_EQ(zpn_test.random.next(), after_hw.next());
}

// ---- Speed test of a two-TDC card -------------------------------------------------

TEST_F(ZpnMemTestTwoTdc, SpeedTestRunsEveryMethodOfItsModule) {
  // No data port: the memory string of the window and, with DMA allowed,
  // the bridge DMA; the memory is filled by one DMA of the window's first
  // 256 KiB.
  struct Row {
    int access;
    std::vector<std::string> names;
    int dmas;  // fill and reads
  };
  const Row rows[] = {
      {1, {"      MEM String Transfer "}, 1},
      {2, {"      MEM String Transfer ", "      MEM DMA Transfer   "}, 1 + 12},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "access " << r.access);
    Fresh();
    ZpnCard* c = Start();
    TransferLog log;
    kit::SetKernelRequestObserver(&TransferLog::Observe, &log);
    std::memset(Priv(0).mem_window, 0, 0x40004);
    zpn_test.mem_access = static_cast<int16_t>(r.access);
    zpn_test.m_name_txt = "YRD-330 #1";
    Lines().clear();
    zpn_test.poll_events = [] { CollectLine(); };
    const int dmas = c->DmaCount();
    ASSERT_EQ(speedtest(0), 0) << zpn_test.message;
    kit::SetKernelRequestObserver(nullptr, nullptr);
    ASSERT_EQ(Lines().size(), r.names.size());
    for (size_t i = 0; i < r.names.size(); ++i) {
      const SpeedLine& l = Lines()[i];
      EXPECT_EQ(l.name, r.names[i]);
      EXPECT_GE(l.ms, 0.0);
      EXPECT_GE(l.rate, 0.0);
      if (r.names[i].find("DMA") != std::string::npos) continue;
      ASSERT_GT(l.ms, 0.0) << l.name;
      EXPECT_NEAR(l.rate, 250.0 / l.ms, 0.01 + 0.01 * l.rate);
    }
    EXPECT_EQ(c->DmaCount() - dmas, r.dmas);
    EXPECT_EQ(log.Count(kWdRMSDword), 12);
    for (const Transfer& t : log.items) {
      if (t.command == kWdRMSDword) {
        EXPECT_EQ(t.bytes, 0x40000u);
      }
    }
    EXPECT_EQ(log.Count(kWdRPSWord), 0);
    // The fill: 0x55555555 over the first 256 KiB, nothing behind them;
    // the memory-string method writes 0 to the first word before each read.
    EXPECT_EQ(WindowWord(0), 0u);
    EXPECT_EQ(WindowWord(4), 0x55555555u);
    EXPECT_EQ(WindowWord(0x3FFFC), 0x55555555u);
    EXPECT_EQ(WindowWord(0x40000), 0u);
    EXPECT_TRUE(zpn_test.string_buf.empty());
  }
}

TEST_F(ZpnMemTestTwoTdc, SpeedTestWithAFailingDma) {
  // The fill's DMA, the first and the last read of the DMA method: the
  // kit's text and -1, the buffer freed.
  ZpnCard* c = Start();
  zpn_test.mem_access = 2;
  for (int at : {1, 2, 13}) {
    SCOPED_TRACE(at);
    PLX_SetLastErr("%s", "");
    zpn_test.message[0] = '\0';
    c->FailDmaAt(at);
    EXPECT_EQ(speedtest(0), -1);
    EXPECT_EQ(std::string(zpn_test.message).rfind("\n  DMA Error - ", 0), 0u) << zpn_test.message;
    EXPECT_NE(P9054_ErrorString[0], '\0');
    EXPECT_STREQ(zpn_test.message + std::strlen("\n  DMA Error - "), P9054_ErrorString);
    EXPECT_TRUE(zpn_test.string_buf.empty());
  }
  c->FailDmaAt(0);
  EXPECT_EQ(speedtest(0), 0) << zpn_test.message;
}

}  // namespace
