// The loader: one data or setup file is identified, its owning program found
// through the registry, and the file handed to a running instance of that
// program or to one the loader starts in the right configuration.
//
// The run is split in two steps that tests drive apart: the plan (from the
// path to the executable, its argument vector and the DDE service name; the
// photon-counting decision asks the module scan and, when the modules are in
// use, the user) and the act (connect, start and wait, poke). Everything the
// run needs from outside goes through LoaderEnv, real by default.
#pragma once

#include <string>
#include <vector>

namespace qv {

// Exit statuses of qv_load.
enum LoaderStatus : int {
  kLoadOk = 0,            // handed over, started with -l, "Cancel", file missing when all in use
  kLoadNoFile = 1,        // no file chosen
  kLoadNotRecognised = 2, // file not recognised, or its path too long
  kLoadNoFilePath = 3,    // the program is not registered
  kLoadAnalysisFailed = 4,
  kLoadNotStarted = 5,
  kLoadNoConversation = 6,
  kLoadPokeFailed = 7,
};

// Answers of the in-use question.
enum class InUseAnswer { kHardware, kEmulation, kCancel };

class LoaderEnv {
 public:
  virtual ~LoaderEnv() = default;
  // "FilePath" of a program (current user, then the machine); 0 or the
  // store's code.
  virtual int ReadFilePath(int app_type, std::string* path);
  // The installed photon-counting modules: free matching modules; matching
  // and the 32 slots' module types as the configuration scan gives them.
  virtual int ScanModules(int model, int variant, int* matching, int types[32]);
  virtual InUseAnswer AskInUse();
  // A one-button message.
  virtual void Message(const char* title, const std::string& text);
  // True when a conversation with the service came about.
  virtual bool Connect(const std::string& service);
  virtual std::string ConnectError();
  // True when the last Connect found the service's program but it did not
  // answer in time (it is running, busy).
  virtual bool ConnectTimedOut();
  // 0, or a negative DDE code with its text.
  virtual int Poke(const std::string& path, std::string* error);
  // Holds the lock of the find-or-start step of the program whose instance
  // service is `name`, for this user, waiting up to `seconds` for a loader
  // that holds it: a handle (>= 0) for UnlockStart, or a negative code with
  // its text.
  virtual int LockStart(const std::string& name, double seconds, std::string* error);
  virtual void UnlockStart(int handle);
  // 0, or a negative code with its text.
  virtual int Launch(const std::string& exe, const std::vector<std::string>& args,
                     std::string* error);
  virtual double Now();
  virtual void Wait(double seconds);
  // One line for stderr.
  virtual void Report(const std::string& line);
};

// The outcome of the plan.
struct LoadPlan {
  bool done = false;  // the run ends here with status (message already shown)
  int status = kLoadOk;
  int app_type = -1;
  std::string path;     // absolute
  std::string exe;      // from "FilePath"
  std::vector<std::string> args;
  std::string service;  // empty: none derived
  bool path_on_command_line = false;
  bool may_start = true;  // false with "Hardware" chosen for modules in use
};

// The configuration scan of the photon-counting modules that the real
// LoaderEnv asks (set by qv_load's main); without it no module is found.
extern int (*loader_module_scan)(int model, int variant, int* matching, int types[32]);

// The multi-module table row used for each row of the photon-counting table.
extern const short zpn2kvoz[38];

// From the path (relative paths are taken from the current directory).
LoadPlan plan_load(const std::string& path, LoaderEnv& env);
// Connect or start, wait, poke; the exit status. A running instance is
// looked for under the plan's service and under the program's own instance
// service (the program word), so a file goes to the program that runs for
// this user whatever it shows or simulates. The step from a failed look to
// the started program's answer is held under the program's start lock, so
// that loaders started together start one program, and each hands its file
// over.
int act_load(const LoadPlan& plan, LoaderEnv& env);
// The whole run of qv_load with its command line.
int run_loader(int argc, char** argv, LoaderEnv& env);

}  // namespace qv
