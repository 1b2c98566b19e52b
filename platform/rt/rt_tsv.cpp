/*
 * Maps integer handles to memory blocks, each with a recursive lock made of a mutex, a condition
 * variable, an owner and a depth. Calls on a handle look it up under the table mutex, release
 * that, then work under the variable's own mutex, so waiting for one variable does not stall the
 * table. The two mutexes are never held together.
 */
#include "platform/rt/rt_tsv.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace qv {

namespace {

struct Tsv {
  std::unique_ptr<unsigned char[]> data;
  std::mutex m;
  std::condition_variable cv;
  std::thread::id owner;
  int depth = 0;
  bool discarded = false;
};

std::mutex g_table_mutex;
std::map<int, std::shared_ptr<Tsv>> g_table;
int g_next_handle = 1;

// The returned shared_ptr keeps the Tsv and its mutex alive even if another thread erases the
// entry meanwhile.
std::shared_ptr<Tsv> find(int handle) {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  auto it = g_table.find(handle);
  return it == g_table.end() ? nullptr : it->second;
}

// Waits (with v->m held through lock) until this thread may hold the variable.
// false when it was discarded meanwhile.
bool wait_for_turn(Tsv* v, std::unique_lock<std::mutex>& lock) {
  const auto me = std::this_thread::get_id();
  // The owner test lets a nested get by the holder pass at once instead of deadlocking on itself.
  v->cv.wait(lock, [&] { return v->discarded || v->depth == 0 || v->owner == me; });
  return !v->discarded;
}

}  // namespace

int NewTSV(long long size, int* handle) {
  if (!handle || size <= 0) return kTSVErrNullArg;
  *handle = 0;
  auto v = std::shared_ptr<Tsv>(new (std::nothrow) Tsv);
  if (!v) return kTSVErrNoMemory;
  v->data.reset(new (std::nothrow) unsigned char[static_cast<size_t>(size)]());
  if (!v->data) return kTSVErrNoMemory;
  std::lock_guard<std::mutex> lock(g_table_mutex);
  // Handles are not reused while the variable lives; skip any still in use
  // after a wrap-around.
  do {
    if (g_next_handle <= 0) g_next_handle = 1;
    *handle = g_next_handle++;
  } while (g_table.count(*handle));
  g_table[*handle] = std::move(v);
  return kTSVSuccess;
}

int GetTSVPtr(int handle, void** data) {
  if (!data) return kTSVErrNullArg;
  *data = nullptr;
  auto v = find(handle);
  if (!v) return kTSVErrBadHandle;
  std::unique_lock<std::mutex> lock(v->m);
  if (!wait_for_turn(v.get(), lock)) return kTSVErrBadHandle;
  v->owner = std::this_thread::get_id();
  ++v->depth;
  *data = v->data.get();
  return kTSVSuccess;
}

int ReleaseTSVPtr(int handle) {
  auto v = find(handle);
  if (!v) return kTSVErrBadHandle;
  std::lock_guard<std::mutex> lock(v->m);
  if (v->depth == 0 || v->owner != std::this_thread::get_id()) return kTSVErrNotHeld;
  // After two gets the depth is 2: the first release leaves 1 and the lock held, the second
  // reaches 0 and wakes the waiters.
  if (--v->depth == 0) {
    v->owner = std::thread::id();
    v->cv.notify_all();
  }
  return kTSVSuccess;
}

int DiscardTSV(int handle) {
  auto v = find(handle);
  if (!v) return kTSVErrBadHandle;
  {
    std::unique_lock<std::mutex> lock(v->m);
    if (!wait_for_turn(v.get(), lock)) return kTSVErrBadHandle;
    // Set before the table entry goes, so a thread that already found the variable fails rather
    // than locks it.
    v->discarded = true;
    v->depth = 0;
    v->owner = std::thread::id();
    v->cv.notify_all();
  }
  std::lock_guard<std::mutex> lock(g_table_mutex);
  g_table.erase(handle);
  return kTSVSuccess;
}

}  // namespace qv
