// The setup text of setup and data files as the program writes it: the
// program, display and module parameters and the eight display traces
// (trv_io.h reads it back).
#pragma once

#include <cstddef>
#include <string>

namespace qv {

// Writes the setup text (NUL-ended lines, then one more NUL) into buf and
// returns its length, the closing NUL included. With a null buf only the
// length is computed; a buf smaller than the text gets nothing (-1).
int store_setup(char* buf, size_t size);
std::string store_setup_text();

}  // namespace qv
