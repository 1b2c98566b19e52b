// Photon-counting files: model number, model name (single-module or
// multi-module form), suffix, module count and variant.
#include <cstdio>
#include <string>

#include "common/qv_setup_modules.h"
#include "loader/file_types.h"
#include "loader/type_frame.h"

namespace qv {

using loader::FamilyFile;

namespace {

// The multi-module form of a single-module name and back.
std::string multi_form(const std::string& single) {
  // rfind with position 0 tests the prefix only: "ZPN-630" becomes "BRUQ-630", and a name with
  // neither prefix comes back unchanged.
  if (single.rfind("ZPN-", 0) == 0) return "BRUQ-" + single.substr(4);
  if (single.rfind("YRD-", 0) == 0) return "TWEK-" + single.substr(4);
  return single;
}

bool is_multi(const std::string& name) {
  return name.rfind("BRUQ-", 0) == 0 || name.rfind("TWEK-", 0) == 0;
}

// The model table is searched by the single-module name, so a multi-module name has to be turned
// back before the look-up.
std::string single_form(const std::string& multi) {
  if (multi.rfind("BRUQ-", 0) == 0) return "ZPN-" + multi.substr(5);
  if (multi.rfind("TWEK-", 0) == 0) return "YRD-" + multi.substr(5);
  return multi;
}

// What is known of the file so far, passed from step to step. The defaults stand where the file
// says nothing: threshold 2.0, for instance, selects ZPN-600 in without_model.
struct Analysis {
  std::string model_text;
  std::string single;
  bool multi = false;
  int variant = 0;
  int version = 10;
  double threshold = 2.0;
  int count = 1;
};

void version_from_info(const std::vector<std::string>& info, Analysis* a) {
  int v = 0;
  // The version is the number behind the colon of the third line; a missing line or number leaves
  // the earlier value.
  if (info.size() > 2 && loader::int_after_colon(info[2], &v)) a->version = v;
}

// The module type text of a description: 16 bytes from offset 117, a blank
// at its start skipped; empty when the record does not hold it.
std::string type_text(const std::vector<uint8_t>& desc) {
  constexpr size_t kAt = 117, kEnd = 133;
  if (desc.size() <= kAt) return {};
  size_t i = kAt;
  // The end stays at 133, so after a skipped blank at most 15 characters remain.
  if (desc[i] == ' ') ++i;
  std::string text;
  for (; i < kEnd && i < desc.size() && desc[i] != 0; ++i) text += static_cast<char>(desc[i]);
  return text;
}

// Lookup means the name is settled, DataPath that the data blocks must be consulted, and Fail that
// the analysis ends.
enum class Step { Lookup, DataPath, Fail };

Step with_model(FamilyFile& file, Analysis* a) {
  a->multi = is_multi(a->model_text);
  a->single = a->multi ? single_form(a->model_text) : a->model_text;
  const auto info = file.InfoLines();
  // Without an information section the name from the code is not trusted alone; data_path replaces
  // it with the one in the first description.
  if (info.empty()) return Step::DataPath;
  bool threshold_test = false;
  if (a->single.find("ZPN-3") != std::string::npos)
    version_from_info(info, a);
  else if (a->single.find("YRD-2") != std::string::npos && file.revision() < 14)
    threshold_test = true;
  // A single-module file leaves here, so the threshold test below can set the variant only for
  // multi-module files.
  if (!a->multi) {
    a->count = 1;
    return Step::Lookup;
  }
  const std::string setup = file.SetupBytes();
  if (setup.empty() || setup[0] == '\0') return Step::DataPath;
  if (threshold_test) {
    for (const auto& line : file.SetupLines()) {
      if (line.find("SP_TAC_EH,F,") == std::string::npos) continue;
      double v = 0;
      if (loader::number_after(line, "SP_TAC_EH,F,", &v) && v < 80.0) a->variant = 1;
      // Only the first line with the key decides, readable or not: 79.9 sets variant 1, 80.0
      // leaves the variant taken from the code.
      break;
    }
  }
  const int n = count_setup_modules(setup.data(), setup.size());
  a->count = n > 0 ? n : 1;
  return Step::Lookup;
}

Step without_model(FamilyFile& file, Analysis* a) {
  const auto info = file.InfoLines();
  if (info.empty()) return Step::DataPath;
  bool named = false;
  for (size_t i = 0; i < info.size(); ++i) {
    if (i == 1 && info[i].find(" M") != std::string::npos) {
      a->multi = true;
      // Ends the scan at the second line, so the version and the FIFO line are not looked at and
      // the name comes from the threshold.
      break;
    }
    if (i == 2) version_from_info(info, a);
    if (i == 7) {
      if (info[i].find("FIFO") != std::string::npos) {
        const std::string* line = &info[i];
        size_t at = line->find("ZPN-");
        // The name may stand on the FIFO line or the one after it; seven characters cover "ZPN-"
        // and three more.
        if (at == std::string::npos && i + 1 < info.size()) {
          line = &info[i + 1];
          at = line->find("ZPN-");
        }
        if (at != std::string::npos) {
          a->single = line->substr(at, 7);  // within its line
          named = true;
        }
      }
      break;
    }
  }
  const auto setup = file.SetupLines();
  if (setup.empty()) return Step::DataPath;
  bool threshold_seen = false;
  for (const auto& line : setup) {
    if (!threshold_seen) {
      if (line.find("SP_CFD_LL,F,") == std::string::npos) continue;
      double v = 0;
      if (loader::number_after(line, "SP_CFD_LL,F,", &v)) a->threshold = v;
      threshold_seen = true;
      // "#MP" is searched only on lines after the threshold line, so one that comes earlier does
      // not count.
      continue;
    }
    if (line.find("#MP") != std::string::npos) {
      a->multi = true;
      break;
    }
  }
  // A file with 0.5 becomes ZPN-630; one without a readable threshold keeps 2.0 and becomes
  // ZPN-600.
  if (!named) a->single = a->threshold > 1.0 ? "ZPN-600" : "ZPN-630";
  if (a->multi) {
    const std::string bytes = file.SetupBytes();
    const int n = count_setup_modules(bytes.data(), bytes.size());
    a->count = n > 0 ? n : 1;
    a->model_text = multi_form(a->single);
  } else {
    a->count = 1;
    a->model_text = a->single;
  }
  // For data files this result is provisional: data_path sets name and count anew, but still uses
  // the multi flag found here.
  return file.data() ? Step::DataPath : Step::Lookup;
}

// The data path; kZpn630 when the walk finds the header marked invalid.
constexpr int kZpn630 = 630;

Step data_path(FamilyFile& file, Analysis* a, bool* marked_invalid) {
  std::vector<int32_t> blocks;
  int warning = 0;
  const bool walked = file.BlockNumbers(&blocks, &warning);
  // Tested before the walk's result, since a walk that failed with this bit set must still end as
  // ZPN-630 and not as a failure.
  if (warning & 0x400) {
    *marked_invalid = true;
    return Step::Lookup;
  }
  if (!walked) return Step::Fail;
  a->count = loader::distinct_modules(blocks, 24, 8, true);
  const auto desc = file.FirstDescription();
  if (desc.empty()) return Step::Fail;
  std::string text = type_text(desc);
  // This text names two models at once; the float at offset 38 separates them, above 1.0 being
  // ZPN-300.
  if (text == "ZPN3x0") {
    float f = 0;
    if (!loader::record_f32(desc, 38, &f)) return Step::Fail;
    text = f > 1.0f ? "ZPN-300" : "ZPN-330";
  }
  if (text.find("ZPN-3") != std::string::npos) version_from_info(file.InfoLines(), a);
  a->single = text;
  // A multi flag from the setup keeps the multi-module name even when the blocks show one module.
  a->model_text = (a->count > 1 || a->multi) ? multi_form(text) : text;
  return Step::Lookup;
}

}  // namespace

int get_zpn_type(const char* path, char* model, char* suffix, int* count, int* variant) {
  FamilyFile file;
  if (!file.Open(path, "ZPN Setup Script File",
                 {"ZPN Setup & Data File", "ZPN Flow Data File", "ZPN FCS Data File",
                  "ZPN DLL Data File"}))
    return -1;
  Analysis a;
  if (file.code() != 0) {
    char name[kModelNameSize] = "";
    // The low byte names the model and bits 8 to 11 hold the variant: 0x0305 gives code 5 and
    // variant 3.
    get_srv_name(file.code() & 0xFF, name, sizeof name);
    a.model_text = name;
    a.variant = (file.code() >> 8) & 0xF;
  }
  Step step = a.model_text.empty() ? without_model(file, &a) : with_model(file, &a);
  bool marked_invalid = false;
  if (step == Step::DataPath) step = data_path(file, &a, &marked_invalid);
  if (step == Step::Fail) {
    loader::put_model(model, a.model_text.c_str());
    return -1;
  }
  if (marked_invalid) {
    loader::put_model(model, "ZPN-630");
    loader::put_suffix(suffix, "630");
    if (count) *count = a.count;
    if (variant) *variant = a.variant;
    return kZpn630;
  }
  // Written before the look-up, so a caller that gets -1 for an unlisted model still receives its
  // name.
  loader::put_model(model, a.model_text.c_str());
  const _ModuleModel* row = loader::find_model(zpn_app, 38, a.single, true);
  if (!row) return -1;
  std::string sfx = row->suffix;
  if (row->model == 1 || row->model == 2) {
    // Two characters of the table's suffix are kept and the version follows, so one starting with
    // "30" becomes "3010" at the default version 10.
    sfx = sfx.substr(0, 2) + std::to_string(a.version);
  } else if (row->model == 152 && a.variant > 0) {
    sfx = sfx.substr(0, 3) + "_" + std::to_string(a.variant);
  }
  loader::put_suffix(suffix, sfx.c_str());
  if (count) *count = a.count;
  if (variant) *variant = a.variant;
  return row->model;
}

}  // namespace qv
