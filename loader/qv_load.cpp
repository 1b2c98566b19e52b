// The loader's run: plan (identify, registry, analysis, photon-counting
// decision) and act (connect or start, wait, hand over). See qv_load.h.
#include "loader/qv_load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/qv_apps.h"
#include "common/util_fun.h"
#include "loader/file_types.h"
#include "platform/rt/rt_file.h"
#include "platform/rt/rt_toolbox.h"

namespace qv {

const short zpn2kvoz[38] = {1, 2, 1, 2, 1, 2, 1, 2, 0, 3, 4, 3, 4, 3, 4, 1, 2, 3, 4, 0,
                            5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

namespace {

constexpr char kLoadTitle[] = "Load QV File";
constexpr size_t kMaxPath = 260;  // with the terminator

LoadPlan end_with(LoaderEnv& env, LoadPlan plan, int status, const char* title,
                  const std::string& text, const std::string& report) {
  if (title) env.Message(title, text);
  if (!report.empty()) env.Report(report);
  plan.done = true;
  plan.status = status;
  return plan;
}

std::string ext_of(const std::string& path) {
  char ext[QV_MAXEXT] = "";
  fnsplit(path.c_str(), nullptr, nullptr, nullptr, ext);
  return ext;
}

bool is_multi_name(const std::string& name) {
  return name.rfind("BRUQ-", 0) == 0 || name.rfind("TWEK-", 0) == 0;
}

// The file lies in a temporary folder: its folder, lower-cased, contains
// "/temp", or lies in $TMPDIR (else the system's temporary folder).
bool in_temporary_folder(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  std::string lower = dir;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("/temp") != std::string::npos) return true;
  std::error_code ec;
  std::string tmp;
  if (const char* t = std::getenv("TMPDIR"); t && *t)
    tmp = t;
  else
    tmp = std::filesystem::temp_directory_path(ec).string();
  if (tmp.empty()) return false;
  while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
  return dir == tmp || dir.rfind(tmp + "/", 0) == 0;
}

// Takes the write bits off a file of a temporary folder, which other users
// may write: the file is opened without following a link or blocking, and
// only a regular file of this user with one link is changed.
void clear_write_bits(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1)
    ::fchmod(fd, st.st_mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH));
  ::close(fd);
}

// The first usable module type of the scan's list (entries above 0; for a
// 230 file only 230), or 0.
int first_module(const int types[32], int entries, int model) {
  for (int i = 0; i < entries; ++i) {
    if (types[i] <= 0) continue;
    if (model == 230 && types[i] != 230) continue;
    return types[i];
  }
  return 0;
}

// The photon-counting decision: service name and arguments.
LoadPlan photon_plan(LoadPlan plan, LoaderEnv& env) {
  char model_buf[kModelNameSize] = "", suffix_buf[kModelSuffixSize] = "";
  int count = 0, variant = 0;
  const int model_no = get_zpn_type(plan.path.c_str(), model_buf, suffix_buf, &count, &variant);
  if (model_no < 0)
    return end_with(env, plan, kLoadAnalysisFailed, kLoadTitle,
                    "Cannot open/analyze KVOZ file " + plan.path,
                    "qv_load: cannot analyse " + plan.path + " (" + std::to_string(model_no) + ")");
  if (count > 4) count = 4;
  if (count < 1) count = 1;
  std::string model = model_buf, suffix = suffix_buf;

  if ((count > 1 || is_multi_name(model)) && plan.app_type == QV_APP_ZPN) {
    std::string exe;
    if (env.ReadFilePath(QV_APP_KVOZ, &exe) == 0) {
      plan.app_type = QV_APP_KVOZ;
      plan.exe = exe;
    }
  }

  bool first_pass = true, marks_done = false, asked = false, qv_arg = false;
  int hardware = 0, free_modules = 0, matching = 0;
  InUseAnswer answer = InUseAnswer::kHardware;
  int types[32] = {};
  for (;;) {
    if (plan.app_type == QV_APP_KVOZ && count == 1) {
      for (int i = 0; i < 38; ++i)
        if (suffix == zpn_app[i].suffix) {
          const _ModuleModel& k = kvoz_app[zpn2kvoz[i]];
          suffix = k.suffix;
          model = k.name;
          break;
        }
    }
    if (!marks_done) {
      // The marks go on once, also when the decision repeats.
      if (model_no == 590 && variant > 0) {
        suffix += "_" + std::to_string(variant);
        qv_arg = true;
        if (variant == 3) model += "-A";
      }
      if (model_no == 152 && variant > 0) model += "X";
      marks_done = true;
    }
    if (first_pass) {
      for (int& t : types) t = 0;
      free_modules = env.ScanModules(model_no, variant, &matching, types);
    }
    if (asked) break;  // the user's answer stands for the repeat
    if (free_modules >= count) {
      hardware = 1;
      if (first_pass) {
        const int t = first_module(types, 32, model_no);
        if (t > 0 && t != model_no) {
          suffix = std::to_string(t);
          first_pass = false;
          continue;
        }
      }
    } else if (first_pass && matching - free_modules >= count && matching == count) {
      int64_t size = 0;
      if (FileExists(plan.path.c_str(), &size) != 1 || size <= 0)
        return end_with(env, plan, kLoadOk, "Error", "Cannot open file " + plan.path + " ", "");
      if (in_temporary_folder(plan.path)) clear_write_bits(plan.path);
      answer = env.AskInUse();
      asked = true;
      if (answer == InUseAnswer::kCancel) return end_with(env, plan, kLoadOk, nullptr, "", "");
      if (answer == InUseAnswer::kHardware) {
        hardware = 2;
        const int t = first_module(types, 8, model_no);
        if (t > 0 && t != model_no) {
          suffix = std::to_string(t);
          first_pass = false;
          continue;
        }
      } else {
        hardware = 0;
      }
    } else {
      hardware = 0;
    }
    break;
  }

  const std::string n = std::to_string(count);
  if (hardware != 0 && answer != InUseAnswer::kEmulation) {
    plan.service = model + "_H" + n;
    plan.args = {"-info", "-h" + suffix};
    if (qv_arg) plan.args.push_back("-qv");
    plan.args.push_back("-m" + n);
  } else {
    plan.service = model + "_S" + n;
    plan.args = {"-info", "-s" + suffix};
    if (qv_arg) plan.args.push_back("-qv");
    if (count > 1) plan.args.push_back("-m" + n);
  }
  plan.may_start = hardware != 2;
  return plan;
}

using Analyser = int (*)(const char*, char*, char*, int*);

LoadPlan family_plan(LoadPlan plan, LoaderEnv& env, Analyser analyser, const char* word,
                     bool with_count, bool count_if_positive, int count0,
                     const char* model0) {
  char model[kModelNameSize] = "", suffix[kModelSuffixSize] = "";
  if (model0) StringCopyMax(model, model0, sizeof model);
  int count = count0;
  const int rc = analyser(plan.path.c_str(), model, suffix, &count);
  if (rc != 0)
    return end_with(env, plan, kLoadAnalysisFailed, kLoadTitle,
                    std::string("Cannot open/analyze ") + word + " file " + plan.path,
                    "qv_load: cannot analyse " + plan.path + " (" + std::to_string(rc) + ")");
  plan.service = model;
  plan.args = {"-info", std::string("-s") + suffix};
  if (with_count && (!count_if_positive || count > 0)) plan.args.push_back("-m" + std::to_string(count));
  return plan;
}

LoadPlan fixed_plan(LoadPlan plan, const _ModuleModel& row, bool h_flag) {
  plan.service = row.name;
  plan.args = {"-info"};
  if (h_flag) plan.args.push_back("-h");
  plan.args.push_back(std::string("-s") + row.suffix);
  return plan;
}

std::string command_line(const std::string& exe, const std::vector<std::string>& args) {
  std::string s = exe;
  for (const auto& a : args) s += " " + a;
  return s;
}

}  // namespace

LoadPlan plan_load(const std::string& given, LoaderEnv& env) {
  LoadPlan plan;
  std::error_code ec;
  plan.path = given.empty() ? given : std::filesystem::absolute(given, ec).string();
  if (plan.path.size() >= kMaxPath)
    return end_with(env, plan, kLoadNotRecognised, kLoadTitle,
                    "File path is too long:\n" + plan.path,
                    "qv_load: path too long (" + std::to_string(plan.path.size()) + " bytes)");
  const std::string not_fit =
      "Cannot load the file\nFile format does not fit to any QV setup/data file";
  if (!std::filesystem::is_regular_file(plan.path, ec))
    return end_with(env, plan, kLoadNotRecognised, kLoadTitle, not_fit,
                    (std::filesystem::exists(std::filesystem::symlink_status(plan.path, ec))
                         ? "qv_load: not a regular file: "
                         : "qv_load: no such file: ") +
                        plan.path);
  plan.app_type = check_qv_file_type(plan.path.c_str());
  if (plan.app_type < 0 || plan.app_type >= kQvAppCount)
    return end_with(env, plan, kLoadNotRecognised, kLoadTitle, not_fit,
                    "qv_load: file not recognised (" + std::to_string(plan.app_type) + ")");

  int err = env.ReadFilePath(plan.app_type, &plan.exe);
  if (err != 0 && plan.app_type == QV_APP_ZPN) {
    plan.app_type = QV_APP_KVOZ;
    err = env.ReadFilePath(plan.app_type, &plan.exe);
  }
  if (err != 0)
    return end_with(env, plan, kLoadNoFilePath, kLoadTitle,
                    std::string("Cannot find ") + qv_app_str[plan.app_type] +
                        " application path in the registry",
                    std::string("qv_load: no FilePath for ") + qv_app_str[plan.app_type] + " (" +
                        std::to_string(err) + ")");

  plan.args = {"-info"};
  switch (plan.app_type) {
    case QV_APP_ZPN:
    case QV_APP_KVOZ: return photon_plan(plan, env);
    case QV_APP_VKL: return family_plan(plan, env, get_vkl_type, "VKL", false, false, 1, nullptr);
    case QV_APP_TRV: return family_plan(plan, env, get_trv_type, "TRV", true, false, 1, nullptr);
    case QV_APP_JWK: return family_plan(plan, env, get_jwk_type, "JWK", false, false, 1, nullptr);
    case QV_APP_KFB: return family_plan(plan, env, get_kfb_type, "KFB", true, true, 0, nullptr);
    case QV_APP_RFZ:
      return family_plan(plan, env, get_rfz_type, "RFZ", true, false, 1, grtusb_app[0].name);
    case QV_APP_HVN: return fixed_plan(plan, hvn_app[0], false);
    case QV_APP_FZK: return fixed_plan(plan, fzk_app[0], false);
    case QV_APP_GRT: return fixed_plan(plan, grt_app[0], false);
    case QV_APP_BXT: return fixed_plan(plan, bxt_app[0], false);
    case QV_APP_VUD: return fixed_plan(plan, vud_app[0], true);
    case QV_APP_KJD: return fixed_plan(plan, kjd_app[0], true);
    default:
      // No family: the program word is the service name tried.
      plan.service = qv_app_str[plan.app_type];
      return plan;
  }
}

namespace {

// How long a started program (or a busy running one) is waited for, s.
constexpr double kStartWait = 60.0;
// How often a started program is asked whether it answers, s.
constexpr double kStartPoll = 0.1;
// How long a loader waits for another one's find-or-start step of the same
// program (which ends when its program answers, or after kStartWait).
constexpr double kLockWait = kStartWait + 15.0;

enum class Found { kNone, kConnected, kBusy };

// The running instance: under the plan's service, else under the program's
// instance service. kBusy: one serves a name but does not answer yet.
Found find_running(const LoadPlan& plan, const std::string& instance, LoaderEnv& env) {
  bool busy = false;
  for (const std::string* name : {&plan.service, &instance}) {
    if (name->empty() || (name == &instance && instance == plan.service)) continue;
    if (env.Connect(*name)) return Found::kConnected;
    busy = busy || env.ConnectTimedOut();
  }
  return busy ? Found::kBusy : Found::kNone;
}

// A program that serves a name but does not answer yet is running (busy
// with something): no second one is started; it is asked again for as long
// as a started one would be waited for. Ends kConnected, kBusy (still busy
// after that), or kNone (it ended meanwhile).
Found wait_while_busy(Found found, const LoadPlan& plan, const std::string& instance,
                      LoaderEnv& env) {
  for (const double t0 = env.Now(); found == Found::kBusy && env.Now() - t0 <= kStartWait;) {
    env.Wait(1.0);
    found = find_running(plan, instance, env);
  }
  return found;
}

}  // namespace

int act_load(const LoadPlan& plan, LoaderEnv& env) {
  if (plan.done) return plan.status;
  const std::string instance =
      plan.app_type >= 0 && plan.app_type < kQvAppCount ? qv_app_str[plan.app_type] : "";
  Found found = wait_while_busy(find_running(plan, instance, env), plan, instance, env);
  bool on_command_line = false;
  std::vector<std::string> args = plan.args;
  bool started = false;
  if (found == Found::kNone && plan.may_start) {
    // One loader at a time finds or starts the program: the others wait
    // here and then find the program this one started.
    std::string why;
    const std::string lock_name = instance.empty() ? plan.service : instance;
    const int lock = env.LockStart(lock_name, kLockWait, &why);
    if (lock < 0)
      env.Report("qv_load: going on without the start lock of " + lock_name + ": " + why);
    found = wait_while_busy(find_running(plan, instance, env), plan, instance, env);
    if (found == Found::kNone) {
      if (ext_of(plan.path) == ".set") {
        args.push_back("-l" + plan.path);
        on_command_line = true;
      }
      const int rc = env.Launch(plan.exe, args, &why);
      if (rc != 0) {
        env.UnlockStart(lock);
        env.Message("DDE_Warning",
                    "Can't start application - File path:\n  " + command_line(plan.exe, args));
        env.Report("qv_load: cannot start " + plan.exe + ": " + why + " (" + std::to_string(rc) +
                   ")");
        return kLoadNotStarted;
      }
      started = true;
      for (const double t0 = env.Now();;) {
        found = find_running(plan, instance, env);
        if (found == Found::kConnected) break;
        env.Wait(kStartPoll);
        if (env.Now() - t0 > kStartWait) break;
      }
    }
    env.UnlockStart(lock);
  }
  const bool connected = found == Found::kConnected;
  if (!connected) {
    const std::string text = env.ConnectError();
    env.Message("DDE_Warning", text + "\n File path:  " + (started ? command_line(plan.exe, args) : plan.exe));
    env.Report("qv_load: no conversation with " + plan.service + ": " + text);
    return kLoadNoConversation;
  }
  if (!on_command_line) {
    std::string why;
    const int rc = env.Poke(plan.path, &why);
    if (rc != 0) {
      env.Message("DDE_Warning", why + "\n File path:  " + plan.path);
      env.Report("qv_load: hand-over to " + plan.service + " failed: " + why + " (" + std::to_string(rc) + ")");
      return kLoadPokeFailed;
    }
  }
  return kLoadOk;
}

}  // namespace qv
