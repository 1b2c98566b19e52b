// The programs' command-line help and the note on arguments they ignore.
//
// "--help" or "-h" (in either case) anywhere on a program's command line
// prints its usage to the standard output and ends it with status 0, before
// anything else starts (no display needed). No program of the suite has an
// option "-h". An argument a program does not know stays ignored, with one
// line on the standard error that says so.
#pragma once

namespace qv {

// When the command line asks for the usage: prints `text` to the standard
// output and answers true (the caller then ends with status 0).
bool print_usage_if_asked(int argc, char** argv, const char* text);
// "<program>: ignoring "<arg>": <why>; <program> --help lists the options"
// on the standard error.
void report_ignored_argument(const char* program, const char* arg, const char* why);

}  // namespace qv
