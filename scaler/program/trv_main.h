// The scaler program's start-up, command line, DDE hooks and shut-down.
#pragma once

#include <string>

namespace qv {

// Reads the command line into g_prog (options in either case; the last of a
// repeated option wins). A path longer than 259 characters is refused with
// a message and the option ignored. Returns the number of refused options.
int parse_command_line(int argc, char** argv);

// The settings files: a name without folder is looked for in the data
// directory, then in the program directory. Returns the path to use.
std::string find_settings_file(const char* name);

// The driver's settings file: -f (".ini" added without extension) or
// "trv300.ini", found by find_settings_file.
std::string trv_settings_path();

// Tests: the program directory to use instead of the executable's (null
// or empty: the executable's again).
void trv_set_program_dir(const char* dir);

// The whole program; returns its exit status (0 normal end, -1 start-up
// failure or quit on the information panel).
int trv_main(int argc, char** argv);

// Releases what the program's records own and puts every field back to its
// start value (the main window's, the 2D window's and its panels' records).
void trv_reset_program();

// Releases what start-up acquired: DDE, buffers, 12 V off, driver clean-up.
// Safe to run more than once.
void trv_shutdown();

// Points the current-curve pointers into the measurement memory.
void set_mod_data();

// Allocates the block bookkeeping and the buffers of the active modules.
// 0, or -1 after a message.
int trv_alloc_memory();
// Sets up the eight display traces from DI_TRNO and the first active module.
void trv_setup_traces();

// Registers the callbacks the resource binds (real and those whose panels
// come later). Returns how many names were registered.
int trv_register_callbacks();
// Binds placeholders (of the kind the resource gives) to every name of the
// resource in the program directory that has no real callback yet.
void trv_bind_resource_callbacks();
// Names the program binds, for the check against the resource.
const char* const* trv_callback_names(int* count);

}  // namespace qv
