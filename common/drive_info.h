// Drive check: whether the place a path points to can be reached now.
//
// There are no drive letters here: driveName names a folder (or a path inside
// one), and it is ready when that folder exists and can be searched.
#pragma once

namespace qv {

// 0, or a negative code when the query itself fails (null arguments: -1, an
// empty name: -2); *ready becomes 1 when the folder is ready, 0 when it is not,
// and is left unchanged when the query fails (callers set it to 0 first).
int IsDriveReady(const char* driveName, int* ready);

}  // namespace qv
