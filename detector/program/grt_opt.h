// The option panel: the program's data directory (where "auto.set", the
// message log and, by default, the user's setup files live). A new directory
// is written as the program's "DataDir", which the next start reads back,
// and the start-up setup and the log are copied into it.
#pragma once

#include <string>

namespace qv {

void InitOptionCallback(int menuBar, int menuItem, void* callbackData, int panel);
int OptionCallback(int panel, int control, int event, void* callbackData, int eventData1,
                   int eventData2);

// Creates a directory: 0, or the code of the failure (-1 a path component
// not found, -3 I/O error, -4 no memory, -5 invalid path, -6 access denied,
// -8 disk full, -9 exists, -2 anything else).
int grt_make_dir(const std::string& dir);
// The text of a grt_make_dir code ("" for codes without one).
const char* grt_make_dir_text(int code);

}  // namespace qv
