// The loader's file analysers over container files the tests write.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/qv_apps.h"
#include "common/qv_setup_modules.h"
#include "common/qvfile.h"
#include "loader/file_types.h"
#include "loader_fixture.h"
#include "support/test_env.h"

namespace {

using qv_test::Block;
using qv_test::FileSpec;
using qv_test::Lines;

// The starting values are ones the tests do not expect from an analyser that sets them. A count
// still at -7 therefore shows that the analyser left it alone, as get_grt_type does.
struct Result {
  int rc = -99;
  std::string model, suffix;
  int count = -7, variant = -7;
};

using Analyser = int (*)(const char*, char*, char*, int*);

Result Analyse(Analyser a, const std::string& path) {
  // Both buffers start as "?", so text the analyser never wrote can be told from text it cleared
  // to an empty string.
  char model[qv::kModelNameSize] = "?", suffix[qv::kModelSuffixSize] = "?";
  Result r;
  r.rc = a(path.c_str(), model, suffix, &r.count);
  r.model = model;
  r.suffix = suffix;
  return r;
}

// Separate from Analyse because get_zpn_type has a fifth argument, the variant, and so does not
// fit the Analyser type.
Result RunZpn(const std::string& path) {
  char model[qv::kModelNameSize] = "?", suffix[qv::kModelSuffixSize] = "?";
  Result r;
  r.rc = qv::get_zpn_type(path.c_str(), model, suffix, &r.count, &r.variant);
  r.model = model;
  r.suffix = suffix;
  return r;
}

// The record ends right after the type, at + 2 bytes long, and WriteFile pads it. Type at 30 needs
// 32 bytes, which just fits the record that kNoModelWithInfo gives.
std::vector<uint8_t> BlockInfo(size_t at, int type) {
  std::vector<uint8_t> r;
  qv_test::Put16(r, at, type);
  return r;
}

// A module code whose bits 8-11 make the container keep a block-information
// record long enough for the module types, and that names no model.
constexpr int kNoModelWithInfo = 0x800;  // 32 bytes

class Analysers : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const FileSpec& spec) {
    const std::string path = dir_ / name;
    // A non-fatal check, since a fatal one cannot be used in a function that returns a value; the
    // test goes on and the message names the file.
    EXPECT_TRUE(qv_test::WriteFile(path, spec)) << name;
    return path;
  }
  qv_test::TempDir dir_{"qv_loader"};
};

TEST(SetupModules, CountsDistinctNumbersClampedToFour) {
  // The marker counts in the middle of a line, and a space may stand before the number. The
  // numbers read are 0, 1, 3, 7 taken as 3, and -2 taken as 0, which leaves three distinct ones.
  const std::string t = Lines({"#MP0,X,1", "x #MP1", "#MP 3,", "#MP7", "#MPx", "#MP-2"});
  EXPECT_EQ(qv::count_setup_modules(t.data(), t.size()), 3);  // 0, 1, 3 (7 counts as 3, -2 as 0)
  // Without a size, the end of the text has to be found from the empty string that closes the
  // list.
  EXPECT_EQ(qv::count_setup_modules(t.c_str()), 3);
  const std::string only7 = Lines({"#MP7,I,1"});
  // A single high number counts as one module, so the result is not the highest number plus one.
  EXPECT_EQ(qv::count_setup_modules(only7.c_str()), 1);
  EXPECT_EQ(qv::count_setup_modules(nullptr), 0);
  // A text cut inside a line, without any terminator, is read within its size.
  const std::string cut = "#MP2,I,";
  EXPECT_EQ(qv::count_setup_modules(cut.data(), cut.size()), 1);
}

TEST_F(Analysers, FamilyTable) {
  FileSpec trv300{"TRV Setup File", qv::trv_app[0].ident};
  trv300.setup = Lines({"SP_MODE,I,0", "#MP0,I,1", "#MP1,I,1", "#MP3,I,1"});
  FileSpec trv_data{"TRV Setup & Data File"};
  // For this family the module number starts at bit 12 of the block number. These blocks belong to
  // modules 0, 1, 5 and 1 again, which makes a count of 3.
  trv_data.blocks = {{0x0001}, {0x1001}, {0x5002}, {0x1003}};
  FileSpec kfb1000{"KFB Setup & Data File", kNoModelWithInfo};
  // The module type 1000 sits at offset 26 of the first block's record. The second block, of
  // module 2, has no type of its own and still raises the count to 2.
  kfb1000.blocks = {{0x0001, BlockInfo(26, 1000)}, {0x2001}};
  FileSpec kfb30{"KFB Setup & Data File", kNoModelWithInfo};
  kfb30.blocks = {{0x0001, BlockInfo(26, 30)}};
  // With no blocks there is no type to read, and the expected answer is the family's default with
  // a count of 1.
  FileSpec kfb_none{"KFB Setup & Data File"};
  FileSpec jwk162{"JWK Setup & Data File", kNoModelWithInfo};
  jwk162.blocks = {{0x0001, BlockInfo(30, 162)}};
  FileSpec vkl201{"WOXIL Setup & Data File"};
  vkl201.desc_length = 128;
  // One empty description; the store at offset 96 grows it to 100 bytes and the writer pads it to
  // 128.
  vkl201.descs = {{}};
  qv_test::Put32(vkl201.descs[0], 96, 201);
  FileSpec vkl_nodesc{"WOXIL Setup & Data File"};
  FileSpec rfz{"RFZ Setup File", qv::grtusb_app[0].ident};
  // Three module numbers are listed, yet the expected count is 2, so this analyser's count is not
  // simply the number of distinct modules.
  rfz.setup = Lines({"#MP1,I,1", "#MP2,I,1", "#MP3,I,1"});
  FileSpec grt{"GRT Setup File"};
  grt.setup = Lines({"#MP0,I,1"});

  struct Case {
    const char* name;
    Analyser analyser;
    FileSpec spec;
    int rc;
    const char* model;
    const char* suffix;
    int count;
  } cases[] = {
      {"t300.set", qv::get_trv_type, trv300, 0, "TRV-400", "40", 3},
      {"RUN.SDT", qv::get_trv_type, trv_data, 0, "TRV-400", "40", 3},
      {"k1000.sdt", qv::get_kfb_type, kfb1000, 0, "KFB-1000", "1000", 2},
      {"k30.sdt", qv::get_kfb_type, kfb30, 0, "KFB-300", "30", 1},
      {"knone.sdt", qv::get_kfb_type, kfb_none, 0, "KFB-300", "30", 1},
      {"j162.sdt", qv::get_jwk_type, jwk162, 0, "WZR-328", "40", 1},
      {"v201.sdt", qv::get_vkl_type, vkl201, 0, "WQD-200A", "201", 1},
      {"vnone.sdt", qv::get_vkl_type, vkl_nodesc, 0, "VKL-150", "150", 1},
      {"rfz.set", qv::get_rfz_type, rfz, 0, "GRT-USB", "200", 2},
      {"grt.set", qv::get_grt_type, grt, 0, "GRT-100", "100", -7},
  };
  for (const auto& c : cases) {
    const Result r = Analyse(c.analyser, Write(c.name, c.spec));
    EXPECT_EQ(r.rc, c.rc) << c.name;
    EXPECT_EQ(r.model, c.model) << c.name;
    EXPECT_EQ(r.suffix, c.suffix) << c.name;
    EXPECT_EQ(r.count, c.count) << c.name;
  }
}

TEST_F(Analysers, RefusedFiles) {
  FileSpec trv{"TRV Setup File"};
  const std::string good = Write("good.set", trv);
  // Proves that the file is accepted as it stands, so each refusal below is due to the one thing
  // that was changed.
  EXPECT_EQ(Analyse(qv::get_trv_type, good).rc, 0);
  // The wrong family, the wrong kind, no or another extension, a missing file.
  EXPECT_EQ(Analyse(qv::get_kfb_type, good).rc, -1);
  FileSpec data{"TRV Setup & Data File"};
  const std::string as_data_named_set = Write("data.set", data);
  EXPECT_EQ(Analyse(qv::get_trv_type, as_data_named_set).rc, -1);
  const std::string grt_data = Write("grt.sdt", FileSpec{"GRT Setup File"});
  EXPECT_EQ(Analyse(qv::get_grt_type, grt_data).rc, -1);
  // These copies must be made while the original is still intact; after the header byte is changed
  // they would be refused for their checksum instead of their names.
  std::filesystem::copy_file(good, dir_ / "noext");
  std::filesystem::copy_file(good, dir_ / "other.txt");
  EXPECT_EQ(Analyse(qv::get_trv_type, dir_ / "noext").rc, -1);
  EXPECT_EQ(Analyse(qv::get_trv_type, dir_ / "other.txt").rc, -1);
  EXPECT_EQ(Analyse(qv::get_trv_type, dir_ / "missing.set").rc, -1);
  // A flipped header byte breaks the checksum.
  {
    // Opening for both input and output keeps the contents, where output alone would truncate the
    // file. The enclosing block closes the stream, so the change is on disk before the analyser
    // reads it.
    std::fstream io(good, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(10);
    io.put('\x7f');
  }
  EXPECT_EQ(Analyse(qv::get_trv_type, good).rc, -1);
}

TEST_F(Analysers, ShortRecordsAndManyModules) {
  // A block-information record of 8 bytes holds no module type: the default.
  FileSpec kfb{"KFB Setup & Data File", 0x200};
  kfb.blocks = {{0x0001, {}}};
  EXPECT_EQ(Analyse(qv::get_kfb_type, Write("k8.sdt", kfb)).model, "KFB-300");
  // 20 distinct module numbers: the scaler count stops at 4.
  FileSpec trv{"TRV Setup & Data File"};
  // Puts each block in a module of its own: m = 19 gives block number 0x13000.
  for (int m = 0; m < 20; ++m) trv.blocks.push_back({m << 12});
  EXPECT_EQ(Analyse(qv::get_trv_type, Write("t20.sdt", trv)).count, 4);
}

// ---- photon-counting files

std::vector<uint8_t> Description(const std::string& type, float value = 0) {
  // The record is zero-filled, so the type text at 117 is followed by zeros: "ZPN-150" ends at
  // offset 124, well inside the 140 bytes.
  std::vector<uint8_t> d(140);
  qv_test::PutText(d, 117, type);
  qv_test::PutFloat(d, 38, value);
  return d;
}

FileSpec ZpnData(const std::string& type, float value, std::vector<int32_t> blocks, int code = 0) {
  FileSpec s{"ZPN Setup & Data File", code};
  // The third line supplies the version that ends the ZPN-300 and ZPN-330 suffixes: "30" and 12
  // give "3012".
  s.info = Lines({"TITLE : x", "DATE : y", "VERSION : 12"});
  s.desc_length = 140;
  s.descs = {Description(type, value)};
  for (int32_t b : blocks) s.blocks.push_back({b});
  return s;
}

// Takes the code from the program's own table, so the tests follow the table if its numbers
// change.
int ZpnIdent(const char* name) {
  for (const auto& row : qv::zpn_app)
    if (std::string(row.name) == name) return row.ident;
  return -1;
}

int KvozIdent(const char* name) {
  for (const auto& row : qv::kvoz_app)
    if (std::string(row.name) == name) return row.ident;
  return -1;
}

// Rewrites the low four bits of the header's revision (format revision).
void SetFormatRevision(const std::string& path, int rev) {
  // Input and output together let the header be replaced in place, with the rest of the file kept.
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  uint8_t raw[qv::QV_HEADER_SIZE];
  io.read(reinterpret_cast<char*>(raw), sizeof raw);
  qv::_qvfile_header h;
  qv::decode_qvfile_header(raw, &h);
  // Replaces just the low four bits; the module code in the upper twelve stays, so the file still
  // names the same model.
  h.revision = static_cast<uint16_t>((h.revision & 0xFFF0) | rev);
  // Must follow the change and precede the encoding, or the analyser would refuse the file for its
  // checksum before looking at the revision.
  qv::prepare_hdr_chksum(&h);
  qv::encode_qvfile_header(h, raw);
  // Reading has moved the position past the header, so it is set back before writing over it.
  io.seekp(0);
  io.write(reinterpret_cast<const char*>(raw), sizeof raw);
}

TEST_F(Analysers, PhotonSetupFilesByThreshold) {
  // These files carry module code 0, so the model comes from the SP_CFD_LL threshold: 0.5 gives
  // ZPN-630, while 5 or no such line gives ZPN-600. Two modules in the setup change the name to
  // BRUQ-600 but not the number.
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    const char* model;
    int number;
  } cases[] = {
      {"low.set", {"SP_MODE,I,0", "SP_CFD_LL,F,0.5"}, "ZPN-630", 630},
      {"high.set", {"SP_CFD_LL,F,5"}, "ZPN-600", 600},
      {"none.set", {"SP_MODE,I,0"}, "ZPN-600", 600},
      {"multi.set", {"SP_CFD_LL,F,5", "#MP0,I,1", "#MP1,I,1"}, "BRUQ-600", 600},
  };
  for (const auto& c : cases) {
    FileSpec s{"ZPN Setup Script File"};
    s.setup = Lines({});
    s.setup.clear();
    // Builds the layout that Lines makes, by hand, because an initializer list cannot be made from
    // a vector at run time.
    for (const auto& l : c.setup) s.setup += l + '\0';
    s.setup += '\0';
    const Result r = RunZpn(Write(c.name, s));
    EXPECT_EQ(r.rc, c.number) << c.name;
    EXPECT_EQ(r.model, c.model) << c.name;
  }
}

TEST_F(Analysers, PhotonDataFiles) {
  // In these files the module number starts at bit 24, not at bit 12 as in the TRV files:
  // 0x1000001 is block 1 of module 1. The generic "ZPN3x0" type returns 1 or 2 instead of a model
  // number, with 2.0 giving ZPN-300 and 0.5 giving ZPN-330.
  struct Case {
    const char* name;
    FileSpec spec;
    int rc;
    const char* model;
    const char* suffix;
    int count;
    int variant;
  } cases[] = {
      // Blocks of modules 0 and 1: two modules, the multi-module name.
      {"m2.sdt", ZpnData("ZPN-150", 0, {0x0000001, 0x1000001}), 150, "BRUQ-150", "150", 2, 0},
      {"m1.sdt", ZpnData("ZPN-150", 0, {0x0000001}), 150, "ZPN-150", "150", 1, 0},
      // "ZPN3x0" by the description's value; the version from line 2.
      {"x300.sdt", ZpnData("ZPN3x0", 2.0f, {1}), 1, "ZPN-300", "3012", 1, 0},
      {"x330.sdt", ZpnData("ZPN3x0", 0.5f, {1}), 2, "ZPN-330", "3312", 1, 0},
      // A description too short for the type text.
      {"short.sdt", [] {
         auto s = ZpnData("ZPN-150", 0, {1});
         // The writer cuts the description to 10 bytes, so the type text at offset 117 is gone.
         // The model comes back empty, and the untouched suffix, count and variant keep their
         // starting values.
         s.desc_length = 10;
         return s;
       }(), -1, "", "?", -7, -7},
      // Eight distinct modules at most.
      {"m20.sdt", [] {
         std::vector<int32_t> b;
         // The highest value, 19 << 24, is 0x13000000 and still fits a signed 32-bit block number.
         for (int m = 0; m < 20; ++m) b.push_back(m << 24);
         return ZpnData("ZPN-150", 0, b);
       }(), 150, "BRUQ-150", "150", 8, 0},
  };
  for (const auto& c : cases) {
    const Result r = RunZpn(Write(c.name, c.spec));
    EXPECT_EQ(r.rc, c.rc) << c.name;
    EXPECT_EQ(r.model, c.model) << c.name;
    EXPECT_EQ(r.suffix, c.suffix) << c.name;
    EXPECT_EQ(r.count, c.count) << c.name;
    EXPECT_EQ(r.variant, c.variant) << c.name;
  }
}

TEST_F(Analysers, PhotonModelFromCode) {
  // ZPN-300 files: the version number from the identification's third line.
  FileSpec v12{"ZPN Setup Script File", ZpnIdent("ZPN-300")};
  v12.info = Lines({"TITLE : x", "DATE : y", "REVISION : 12"});
  FileSpec v10 = v12;
  // With one line there is no version to read, and the suffix falls back to 10.
  v10.info = Lines({"TITLE : x"});
  EXPECT_EQ(RunZpn(Write("v12.set", v12)).suffix, "3012");
  EXPECT_EQ(RunZpn(Write("v10.set", v10)).suffix, "3010");

  // A variant in bits 8-11 of the code.
  FileSpec nx{"ZPN Setup Script File", ZpnIdent("ZPN-150NX") | (1 << 8)};
  const Result rnx = RunZpn(Write("nx.set", nx));
  EXPECT_EQ(rnx.rc, 152);
  EXPECT_EQ(rnx.suffix, "152_1");
  EXPECT_EQ(rnx.variant, 1);
  // Blocks 1 and 2 both belong to module 0, so this file exercises the variant and not the module
  // count.
  auto v3 = ZpnData("YRD-590", 0, {1, 2}, ZpnIdent("YRD-590") | (3 << 8));
  const Result r590 = RunZpn(Write("v3.sdt", v3));
  EXPECT_EQ(r590.rc, 590);
  EXPECT_EQ(r590.variant, 3);

  // A two-converter system below format revision 14: the threshold test.
  FileSpec twek{"ZPN Setup Script File", KvozIdent("TWEK-230")};
  twek.setup = Lines({"SP_TAC_EH,F,50", "#MP0,I,1", "#MP1,I,1"});
  const std::string path = Write("twek.set", twek);
  // The same file is analysed twice, so this call must come before the revision is rewritten. As
  // written the variant is 0; at revision 13 the SP_TAC_EH value of 50 makes it 1, with the model
  // unchanged.
  const Result at15 = RunZpn(path);
  EXPECT_EQ(at15.variant, 0);
  SetFormatRevision(path, 13);
  const Result at13 = RunZpn(path);
  EXPECT_EQ(at13.rc, 230);
  EXPECT_EQ(at13.model, "TWEK-230");
  EXPECT_EQ(at13.variant, 1);
  EXPECT_EQ(at13.count, 2);
}

TEST_F(Analysers, PhotonIdentificationLines) {
  // Line 7 of the identification names the module when it mentions FIFO;
  // a name cut at the line's end is no model.
  FileSpec fifo{"ZPN Setup Script File"};
  fifo.info = Lines({"a", "b", "c", "d", "e", "f", "g", "FIFO mode ZPN-150 module"});
  // This threshold alone would give ZPN-600, so the result 150 shows that the identification line
  // takes precedence.
  fifo.setup = Lines({"SP_CFD_LL,F,5"});
  const Result r = RunZpn(Write("fifo.set", fifo));
  EXPECT_EQ(r.rc, 150);
  EXPECT_EQ(r.model, "ZPN-150");
  FileSpec cut = fifo;
  cut.info = Lines({"a", "b", "c", "d", "e", "f", "g", "FIFO ZPN-1"});
  // The incomplete name is an error in itself; the analyser does not go on to the threshold, which
  // would have given 600.
  EXPECT_EQ(RunZpn(Write("cut.set", cut)).rc, -1);
}

}  // namespace

namespace {

// Marks the header as not valid (the writer's "being written" mark) while
// keeping its checksum right.
void MarkHeaderInvalid(const std::string& path) {
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  uint8_t raw[qv::QV_HEADER_SIZE];
  io.read(reinterpret_cast<char*>(raw), sizeof raw);
  qv::_qvfile_header h;
  qv::decode_qvfile_header(raw, &h);
  h.header_valid = qv::QV_HEADER_NOT_VALID;
  // The checksum is renewed after the mark is set, so the analyser meets a header that is sound
  // but marked, not one that is damaged.
  qv::prepare_hdr_chksum(&h);
  qv::encode_qvfile_header(h, raw);
  io.seekp(0);
  io.write(reinterpret_cast<const char*>(raw), sizeof raw);
}

TEST_F(Analysers, PhotonFileMarkedInvalidIsTakenAsZpn630) {
  // Unmarked, this two-module file would be BRUQ-150. The expected ZPN-630 shows that the mark
  // decides the answer and the contents do not.
  const std::string path = Write("marked.sdt", ZpnData("ZPN-150", 0, {1, 0x1000001}));
  MarkHeaderInvalid(path);
  const Result r = RunZpn(path);
  EXPECT_EQ(r.rc, 630);
  EXPECT_EQ(r.model, "ZPN-630");
  EXPECT_EQ(r.suffix, "630");
}

}  // namespace
TEST_F(Analysers, WriteSeeds) {
  // Does nothing in a normal run; the variable both enables the test and names the directory that
  // receives the seeds.
  if (!std::getenv("QV_WRITE_LOADER_SEEDS")) GTEST_SKIP();
  const std::string out = std::getenv("QV_WRITE_LOADER_SEEDS");
  auto put = [&](const char* name, const FileSpec& s) {
    const std::string p = Write(name, s);
    // Existing seeds are replaced, so a repeated run refreshes them instead of failing.
    std::filesystem::copy_file(p, out + "/" + name, std::filesystem::copy_options::overwrite_existing);
  };
  FileSpec trv(std::string("TRV Setup & Data File"));
  trv.setup = Lines({"#MP0,I,1", "#MP2,I,1"});
  trv.blocks = {{1}, {0x1001}};
  put("trv_data", trv);
  put("zpn_data", ZpnData("ZPN3x0", 2.0f, {1, 0x1000001}));
  FileSpec kfb("KFB Setup & Data File", kNoModelWithInfo);
  kfb.blocks = {{1, BlockInfo(26, 1000)}};
  put("kfb_data", kfb);
  FileSpec fifo("ZPN Setup Script File");
  fifo.info = Lines({"a", " M", "REV : 12", "d", "e", "f", "g", "FIFO ZPN-150"});
  fifo.setup = Lines({"SP_CFD_LL,F,0.5", "#MP0,I,1", "#MP1,I,1"});
  put("zpn_setup", fifo);
  FileSpec rfz("RFZ Setup File", qv::grtusb_app[0].ident);
  rfz.setup = Lines({"#MP1,I,1", "#MP3,I,1"});
  put("rfz_setup", rfz);
}
