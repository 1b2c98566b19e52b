// The entry guard of the driver libraries (libtrv.so, libgrt.so): the
// library state made at the first call, and the wrapper every exported entry
// runs through.
//
// A library describes itself with a traits type L:
//   static void Load();                  the load steps; throws on failure
//   static void Unload(bool loaded);     at unload or process exit; loaded
//                                        tells whether Load succeeded; must
//                                        not throw
//   static void SetErrorText(const char* text);   the driver's error text
//   static void SetError(int16_t code);  the driver's last error code
//   static void OnMemAlloc();            before kMemAlloc is stored (sets
//                                        the error text, or leaves it)
//   static int16_t LastError();
//   static constexpr int16_t kNotInit;   result of every entry after a
//                                        failed load
//   static constexpr int16_t kMemAlloc;  memory could not be had
//   static constexpr int16_t kInternal;  any other failure inside
//   static constexpr const char* kLoadFailed;   text of a load that failed
//                                               without an exception text
//   static constexpr const char* kUnexpected;   text of a failure that is no
//                                               std::exception
//
// The load steps run once, on first use of the library: a constructor at
// load time would run before the static objects of the layers below are
// initialised inside the library (their archives are linked after the
// library's own file, and an initialiser with a priority runs before all
// unprioritised ones, never after them), so their tables would still be
// unconstructed. The state made on first use is destroyed, at unload or
// process exit, before those objects, so the unload steps still find them.
//
// The header is for the libraries' own source files only: every library has
// its own instance of the state (hidden symbols, one traits type each).
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>

namespace qv {

template <class L>
class LibraryState {
 public:
  LibraryState() {
    try {
      L::Load();
      ok_ = true;
    } catch (const std::exception& e) {
      L::SetErrorText(e.what());
    } catch (...) {
      L::SetErrorText(L::kLoadFailed);
    }
  }
  ~LibraryState() { L::Unload(ok_); }
  LibraryState(const LibraryState&) = delete;
  LibraryState& operator=(const LibraryState&) = delete;

  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// True when the library's load steps succeeded; runs them at the first call.
template <class L>
bool LibraryLoaded() {
  static LibraryState<L> state;
  return state.ok();
}

// Every entry runs through here: the library is loaded (unless the entry
// answers without it, need_driver false), and no exception crosses into the
// calling program, which may not be C++ at all. Memory that cannot be had is
// L::kMemAlloc; any other failure inside is L::kInternal with its text in the
// driver's error text. The result is then the driver's last error.
template <class L, class F>
int16_t LibraryEntry(F&& call, bool need_driver = true) {
  try {
    if (!LibraryLoaded<L>() && need_driver) return L::kNotInit;
    return call();
  } catch (const std::bad_alloc&) {
    L::OnMemAlloc();
    L::SetError(L::kMemAlloc);
  } catch (const std::length_error&) {
    L::OnMemAlloc();
    L::SetError(L::kMemAlloc);
  } catch (const std::exception& e) {
    L::SetErrorText(e.what());
    L::SetError(L::kInternal);
  } catch (...) {
    L::SetErrorText(L::kUnexpected);
    L::SetError(L::kInternal);
  }
  return L::LastError();
}

}  // namespace qv
