// Starting other programs: an executable and its argument vector, no shell.
#pragma once

#include <string>
#include <vector>

namespace qv {

// Starts executable with args (argv[1..]; argv[0] is the executable) in a new
// session, standard input from /dev/null, standard output, standard error
// and the environment inherited. The child is not waited for. 0, or a
// negative code with a text in *error (may be null): -1 the executable
// cannot be run (missing, not executable), -2 the system refused to start a
// process.
int LaunchExecutableArgs(const std::string& executable, const std::vector<std::string>& args,
                         std::string* error);

}  // namespace qv
