// The text that tells how a block was measured, and taking a block's
// recorded settings over into the program.
#pragma once

#include <string>

#include "scaler/program/trv_glob.h"

namespace qv {

// block: the memory's block index (module x max_block + slot) or, with
// in_file, the block number in data file fname. apply 0: the description
// text goes to *text; otherwise the block's settings are applied. 1 shown
// or applied, 0 the block has no description, -1 a file error (reported).
int display_block_info(int block, int apply, int in_file, const char* fname, std::string* text);

// The description text of a block record and its measurement description.
std::string block_info_text(int block_type, const TrvBlockInfo& bi, const TrvMeasInfo& mi);

}  // namespace qv
