// Thread-safe variables of the run-time: a block of zeroed memory guarded by
// a lock. GetTSVPtr locks the variable and gives its data; ReleaseTSVPtr
// unlocks it. The lock is recursive: a thread that holds the variable may get
// it again and must release it as often.
#pragma once

#include <cstddef>

namespace qv {

inline constexpr int kTSVSuccess = 0;
inline constexpr int kTSVErrNullArg = -1;    // null output or size of 0 or less
inline constexpr int kTSVErrNoMemory = -2;   // the data could not be allocated
inline constexpr int kTSVErrBadHandle = -3;  // unknown or discarded handle
inline constexpr int kTSVErrNotHeld = -4;    // release by a thread that does not hold it

// Creates a variable of size bytes (zeroed); *handle receives a handle above 0.
int NewTSV(long long size, int* handle);
// Waits until no other thread holds the variable, locks it and gives its data.
int GetTSVPtr(int handle, void** data);
// Unlocks once.
int ReleaseTSVPtr(int handle);
// Discards the variable: waits until no other thread holds it, then frees it.
// Threads still waiting for it get kTSVErrBadHandle.
int DiscardTSV(int handle);

}  // namespace qv
