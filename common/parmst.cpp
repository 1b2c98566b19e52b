// Typed parameter sets.
#include "common/parmst.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/limits.h"
#include "common/qv_err.h"

namespace qv {

// Builds, copies, changes and frees sets of typed parameters held in memory from the C allocator.
// create_parameter_set allocates the set and its entries, and read_parameter_set fills them from
// the descriptor rows; the setters then either limit a value to its range or match it against the
// entry's own list. A set whose building stopped half way is still returned, with ready at 0, and
// goes to delete_parameter_set like a complete one. The type letter of an entry decides which
// member of its value slot counts.
const char* const parmst_error_strings[5] = {"PARMST_MEM_ALLOC", "PARMST_INVPMVAL", "PARMST_WRGPTYPE",
                                             "PARMST_PIDNTFND", "PARMST_TL_DLIST"};

namespace {

constexpr int kUnknownIdValue = 1234;
constexpr int kMaxListValues = 15;

// Allocations still to succeed before one fails; -1 switches the test off. With 2, two calls get
// memory, the third returns null and sets this back to -1, so later calls succeed again.
int g_fail_after = -1;

// Zeroed memory from the C allocator (with the test switch for failures).
void* par_alloc(size_t n, size_t size) {
  if (g_fail_after == 0) {
    g_fail_after = -1;
    return nullptr;
  }
  if (g_fail_after > 0) --g_fail_after;
  return std::calloc(n, size);
}

// Reports to the log only: the popup switch is off for the call.
template <class... A>
void log_only(const char* id, const A&... args) {
  if (errmsg_to_screen) {
    errmsg_to_screen = 0;
    error(id, args...);
    errmsg_to_screen = 1;
  } else {
    error(id, args...);
  }
}

void report_mem(const char* name) { error("PARMST_MEM_ALLOC", name ? name : ""); }

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// strchr also finds the terminating zero of the string, so a zero letter must be ruled out first.
bool known_type(char t) { return t && std::strchr("BCDFGHILMSU", t); }

float to_float(double d) {
  // NaN passes through; a finite or infinite value beyond the float range becomes the largest
  // float of its sign.
  if (d != d) return float(d);
  if (d > FLT_MAX) return FLT_MAX;
  if (d < -FLT_MAX) return -FLT_MAX;
  return float(d);
}

// A descriptor's double converted by the type letter.
_ParSlot from_descr(char type, double d) {
  _ParSlot s{};
  s.d = 0.0;  // all 8 bytes zero
  switch (type) {
    case 'B': case 'I': case 'L': s.i = saturate_cast<int32_t>(d); break;
    case 'C': s.c = char(uint8_t(saturate_cast<int32_t>(d) & 0xFF)); break;
    case 'D': s.d = d; break;
    case 'F': s.f = to_float(d); break;
    // Wraps to the low 16 bits where H saturates: 65536 gives 0 and -1 gives 65535.
    case 'G': s.g = uint16_t(saturate_cast<int32_t>(d) & 0xFFFF); break;
    case 'H': s.h = saturate_cast<int16_t>(d); break;
    // The way through 64 bits keeps the upper half of the unsigned range: 4294967295 stays as it
    // is, and -1 becomes 0xFFFFFFFF.
    case 'M': case 'U': s.u = uint32_t(uint64_t(saturate_cast<int64_t>(d)) & 0xFFFFFFFFu); break;
    default: break;
  }
  return s;
}

// Bytes of a value by type letter, as read_parameter copies them.
size_t value_bytes(char type) {
  switch (type) {
    case 'C': return 1;
    case 'G': case 'H': return 2;
    case 'D': return 8;
    default: return 4;
  }
}

// Null for a missing set, an id outside 0 to count - 1, or a slot whose entry was never allocated,
// so callers need this one test only.
_ParEntry* entry_of(const _ParamSet* set, int id) {
  if (!set || !set->entries || id < 0 || id >= set->count) return nullptr;
  return set->entries[id];
}

void copy_text(char* dst, const char* src) {
  // Reads at most kParTextSize - 1 characters, which leaves room for the terminator; a null source
  // gives an empty text.
  size_t n = src ? strnlen(src, kParTextSize - 1) : 0;
  if (n) std::memcpy(dst, src, n);
  dst[n] = '\0';
}

void release_entry_parts(_ParEntry* e) {
  // The value slot holds an owned pointer only under the letter S, so this must run while the
  // entry still has the type its value was stored with.
  if (e->type == 'S') std::free(e->value.s);
  e->value.s = nullptr;
  std::free(e->list);
  e->list = nullptr;
}

template <class T, class F>
int find_in_list(const _ParEntry* e, char letter, T value, F slot_value) {
  // The letter must match exactly, and the comparison below is exact too, also for floats. Of
  // equal list values the first position is returned.
  if (!e || e->type != letter || !e->list || e->discrete < 0) return -1;
  // The list's own length bounds the search, whatever a caller set the
  // maximum to.
  for (int j = 0; j <= e->max.i && j < e->list_count; ++j)
    if (slot_value(e->list[j]) == value) return j;
  return -1;
}

// Looks the stored value up in the list with the family member of its
// letter (U with the I member, which accepts only I: never found).
int lookup_value(const _ParamSet* set, int id, const _ParEntry* e) {
  switch (e->type) {
    case 'C': return c_discrete_index(set, id, e->value.c);
    case 'F': return f_discrete_index(set, id, e->value.f);
    case 'G': return g_discrete_index(set, id, e->value.g);
    case 'H': return h_discrete_index(set, id, e->value.h);
    case 'I': case 'U': return i_discrete_index(set, id, e->value.i);
    case 'L': return l_discrete_index(set, id, e->value.i);
    case 'M': return m_discrete_index(set, id, e->value.u);
    // B, D and S have no lookup, so their values are never found in a list.
    default: return -1;
  }
}

// Stores a value as given (no limits), by type.
void store_raw(_ParEntry* e, const _ParVal& v) {
  switch (e->type) {
    case 'C': e->value.c = v.c; break;
    case 'D': e->value.d = v.d; break;
    case 'F': e->value.f = v.f; break;
    case 'G': e->value.g = v.g; break;
    case 'H': e->value.h = v.h; break;
    case 'S': if (e->value.s) copy_text(e->value.s, v.text); break;
    case 'B': case 'I': case 'L': case 'M': case 'U': e->value.u = v.u; break;
    default: break;
  }
}

// True for a floating value that no limit can hold: NaN is never stored.
bool refused_value(const _ParEntry* e, const _ParVal& v) {
  if (e->type == 'D') return std::isnan(v.d);
  if (e->type == 'F') return std::isnan(v.f);
  return false;
}

template <class T>
T clamp_to(T v, T lo, T hi) {
  // The upper limit is applied last and wins when the limits are crossed: with lo 10 and hi 5,
  // every number gives 5. NaN fails both comparisons and would pass, which is why refused_value is
  // asked first.
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

// Stores a value limited as the type table says.
void store_limited(_ParEntry* e, const _ParVal& v) {
  switch (e->type) {
    // The lower limit is a fixed 0, not the entry's min: with max 1, -4 gives 0 and 7 gives 1.
    case 'B': e->value.i = v.i < 0 ? 0 : (v.i > e->max.i ? e->max.i : v.i); break;
    case 'D': e->value.d = clamp_to(v.d, e->min.d, e->max.d); break;
    case 'F': e->value.f = clamp_to(v.f, e->min.f, e->max.f); break;
    case 'G': e->value.g = clamp_to(v.g, e->min.g, e->max.g); break;
    case 'H': e->value.h = clamp_to(v.h, e->min.h, e->max.h); break;
    case 'I': case 'L': e->value.i = clamp_to(v.i, e->min.i, e->max.i); break;
    case 'M': case 'U': e->value.u = clamp_to(v.u, e->min.u, e->max.u); break;
    default: store_raw(e, v); break;  // C and S are not limited
  }
}

}  // namespace

void parmst_fail_allocation_after(int count) { g_fail_after = count < 0 ? -1 : count; }

// Returns null only when the set itself cannot be allocated; any later failure returns a set with
// ready at 0. The first argument is not used, so an earlier set is neither freed nor reused.
_ParamSet* create_parameter_set(_ParamSet* /*previous*/, const char* name, const _ParDescr* descr,
                                const char* const* strings, const ParListRow* dvals, int count) {
  auto* set = static_cast<_ParamSet*>(par_alloc(1, sizeof(_ParamSet)));
  if (!set) {
    report_mem(name);
    return nullptr;
  }
  set->ready = 0;
  if (count < 0 || count > INT16_MAX || (count > 0 && !descr)) return set;
  if (count == 0) {
    set->ready = 1;
    return set;
  }
  set->entries = static_cast<_ParEntry**>(par_alloc(size_t(count), sizeof(_ParEntry*)));
  if (!set->entries) {
    report_mem(name);
    return set;
  }
  // Set before the entries exist: the pointer array starts zeroed, so after a failure in the loop
  // the remaining slots are null and are skipped when the set is deleted.
  set->count = int16_t(count);
  for (int i = 0; i < count; ++i) {
    set->entries[i] = static_cast<_ParEntry*>(par_alloc(1, sizeof(_ParEntry)));
    if (!set->entries[i]) {
      report_mem(name);
      return set;
    }
  }
  if (read_parameter_set(set, descr, name, strings, dvals) == 0) set->ready = 1;
  return set;
}

int read_parameter_set(_ParamSet* set, const _ParDescr* descr, const char* name,
                       const char* const* strings, const ParListRow* dvals) {
  if (!set || (set->count > 0 && (!set->entries || !descr))) return -1;
  // The first failing row ends the loop, and the rows after it keep what they held before.
  for (int i = 0; i < set->count; ++i) {
    _ParEntry* e = set->entries[i];
    if (!e) return -1;
    const _ParDescr row = descr[i];
    // Must come before the type is overwritten, since the old letter tells whether a text is to be
    // freed. On the first filling the entry is all zero and there is nothing to free.
    release_entry_parts(e);
    e->id = int16_t(i);
    e->type = upper(row.type);
    // For a parameter with a list this is at first the row of dvals to take the list from;
    // set_parameter and set_parameter_index later store the position within the list here.
    e->discrete = row.discrete < 0 ? int16_t(-1) : row.discrete;
    e->list = nullptr;
    e->list_count = 0;
    e->value = _ParSlot{};
    e->min = _ParSlot{};
    e->max = _ParSlot{};
    e->value.d = e->min.d = e->max.d = 0.0;

    if (e->type == 'S') {
      // A text parameter gets its own buffer with the default text, upper-cased.
      char* text = static_cast<char*>(par_alloc(kParTextSize, 1));
      if (!text) {
        e->type = '\0';  // nothing to release
        e->discrete = -1;
        report_mem(name);
        return -1;
      }
      // For a text, the default is an index into strings: 2.0 takes strings[2]. A negative index,
      // or no table, gives an empty text.
      long idx = saturate_cast<long>(row.dflt);
      const char* dflt = (strings && idx >= 0) ? strings[idx] : nullptr;
      copy_text(text, dflt);
      for (char* p = text; *p; ++p) *p = upper(*p);
      e->value.s = text;
    }

    if (e->discrete < 0) {
      // An unknown letter is logged but does not fail the set: the value and limits stay zero and
      // the loop goes on.
      if (!known_type(e->type)) {
        log_only("PARMST_WRGPTYPE", e->type, i);
      } else if (e->type != 'S') {
        e->min = from_descr(e->type, row.min);
        e->max = from_descr(e->type, row.max);
        e->value = from_descr(e->type, row.dflt);
      }
      continue;
    }

    // With a list: the limits are the first and last list index.
    e->min.i = saturate_cast<int32_t>(row.min);
    e->max.i = saturate_cast<int32_t>(row.max);
    // The last index may be 0 to 14, so a list has 1 to 15 values; an index of 15 or a missing
    // table ends the reading with -4.
    if (e->max.i >= kMaxListValues || e->max.i < 0 || !dvals) {
      log_only("PARMST_TL_DLIST", i);
      e->discrete = -1;
      return -4;
    }
    // The default converted by type (for the integer letters this is the
    // default as a 32-bit integer; F and D keep their real value).
    if (e->type != 'S') e->value = from_descr(e->type, row.dflt);
    auto* list = static_cast<_ParSlot*>(par_alloc(size_t(e->max.i) + 1, sizeof(_ParSlot)));
    if (!list) {
      e->discrete = -1;
      report_mem(name);
      return -1;
    }
    // Texts get no list values (the slots stay empty).
    if (e->type != 'S')
      for (int j = 0; j <= e->max.i; ++j) list[j] = from_descr(e->type, double(dvals[row.discrete][j]));
    e->list = list;
    // Kept apart from max.i, which callers may change, so that the searches stay within the
    // allocated slots: a last index of 3 gives 4.
    e->list_count = int16_t(e->max.i + 1);
    if (!known_type(e->type)) log_only("PARMST_WRGPTYPE", e->type, i);
  }
  return 0;
}

_ParamSet* duplicate_parameter_set(const char* name, const _ParamSet* set) {
  if (!set) return nullptr;
  auto* dup = static_cast<_ParamSet*>(par_alloc(1, sizeof(_ParamSet)));
  if (!dup) {
    report_mem(name);
    return nullptr;
  }
  dup->ready = 0;
  // An empty source gives a ready empty copy; a source that has a count but no entry array gives
  // one that is not ready.
  if (set->count <= 0 || !set->entries) {
    dup->ready = set->count == 0 ? 1 : 0;
    return dup;
  }
  dup->entries = static_cast<_ParEntry**>(par_alloc(size_t(set->count), sizeof(_ParEntry*)));
  if (!dup->entries) {
    report_mem(name);
    return dup;
  }
  dup->count = set->count;
  for (int i = 0; i < set->count; ++i) {
    const _ParEntry* src = set->entries[i];
    if (!src) return dup;
    auto* e = static_cast<_ParEntry*>(par_alloc(1, sizeof(_ParEntry)));
    if (!e) {
      report_mem(name);
      return dup;
    }
    *e = *src;
    // The structure copy brought the source's pointers along. They are cleared before anything can
    // fail, as otherwise deleting both sets would free the same memory twice.
    e->list = nullptr;
    e->list_count = 0;
    if (src->type == 'S') {
      e->value.s = nullptr;
      char* text = static_cast<char*>(par_alloc(kParTextSize, 1));
      if (!text) {
        e->type = '\0';
        // The partly filled entry is attached before returning, so that deleting the copy frees
        // it; with its type cleared it counts as holding no text.
        dup->entries[i] = e;
        report_mem(name);
        return dup;
      }
      copy_text(text, src->value.s);
      e->value.s = text;
    }
    if (src->list && src->list_count > 0) {
      // Sized by the list's real length and not by max.i, which may no longer match it.
      size_t n = size_t(src->list_count);
      auto* list = static_cast<_ParSlot*>(par_alloc(n, sizeof(_ParSlot)));
      if (!list) {
        dup->entries[i] = e;
        e->discrete = -1;
        report_mem(name);
        return dup;
      }
      std::memcpy(list, src->list, n * sizeof(_ParSlot));
      e->list = list;
      e->list_count = src->list_count;
    }
    dup->entries[i] = e;
  }
  dup->ready = 1;
  return dup;
}

// Accepts null and sets left incomplete by a failed allocation. The parts of an entry go first,
// since their pointers are inside it.
void delete_parameter_set(_ParamSet* set) {
  if (!set) return;
  if (set->entries) {
    for (int i = 0; i < set->count; ++i) {
      _ParEntry* e = set->entries[i];
      if (!e) continue;
      release_entry_parts(e);
      std::free(e);
    }
    std::free(set->entries);
  }
  std::free(set);
}

// Returns 0 when the value was taken, -3 for an unknown id and -1 for a NaN or a value that is not
// in the parameter's list.
int set_parameter(_ParamSet* set, int id, _ParVal value) {
  _ParEntry* e = entry_of(set, id);
  if (!e) {
    log_only("PARMST_PIDNTFND", "set_parameter", id);
    return -3;
  }
  if (refused_value(e, value)) {
    // A NaN (from a damaged setup file, say) passes no limit: the parameter
    // keeps its value.
    log_only("PARMST_INVPMVAL", id, "set_parameter");
    return -1;
  }
  // Without a list a value out of range is limited silently, and the result is still 0.
  if (!e->list) {
    store_limited(e, value);
    return 0;
  }
  // Stored before the search because lookup_value reads the value from the entry. When it is not
  // found, the new value stays, discrete keeps its old position, and -1 is returned.
  store_raw(e, value);
  int idx = lookup_value(set, id, e);
  if (idx >= 0) {
    e->discrete = int16_t(idx);
    return 0;
  }
  log_only("PARMST_INVPMVAL", id, "set_parameter");
  return -1;
}

int set_parameter_index(_ParamSet* set, int id, int index) {
  _ParEntry* e = entry_of(set, id);
  if (!e || !e->list) {
    log_only("PARMST_PIDNTFND", "set_parameter_index", id);
    return -1;
  }
  // The smaller of max.i and the last allocated slot: with 4 slots and max.i raised to 9, last is
  // 3, and an index of 7 selects slot 3.
  int last = e->max.i < e->list_count ? e->max.i : e->list_count - 1;
  if (last < 0) last = 0;
  int i = index < 0 ? 0 : (index > last ? last : index);
  e->discrete = int16_t(i);
  // A text keeps its buffer: its list slots are empty, and copying one would lose the pointer.
  if (e->type != 'S') e->value = e->list[i];
  return 0;
}

_ParVal read_parameter(const _ParamSet* set, int id) {
  _ParVal v;
  std::memset(&v, 0, sizeof v);
  const _ParEntry* e = entry_of(set, id);
  if (!e) {
    log_only("PARMST_PIDNTFND", "read_parameter", id);
    // An unknown id shows only in the log and by this number, which a parameter could also hold;
    // parameter_type tells the two apart.
    v.i = kUnknownIdValue;
    return v;
  }
  if (e->type == 'S') {
    if (e->value.s) copy_text(v.text, e->value.s);
  } else {
    // Copies just the bytes that belong to the type, so the rest of the result stays zero from the
    // memset.
    std::memcpy(&v, &e->value, value_bytes(e->type));
  }
  return v;
}

int read_parameter_index(const _ParamSet* set, int id) {
  const _ParEntry* e = entry_of(set, id);
  if (!e) {
    log_only("PARMST_PIDNTFND", "read_parameter_index", id);
    return -1;
  }
  // Also -1 for a known parameter without a list, the same result as for an unknown id.
  return e->discrete;
}

char parameter_type(const _ParamSet* set, int id) {
  const _ParEntry* e = entry_of(set, id);
  // '?' means that there is no such entry; an entry whose text could not be allocated gives a zero
  // letter instead.
  return e ? e->type : '?';
}

// This and the functions below differ only in the letter they accept and the slot member they
// compare; a parameter of another type, or one without a list, gives -1 and nothing is logged.
int c_discrete_index(const _ParamSet* set, int id, char value) {
  return find_in_list(entry_of(set, id), 'C', value, [](const _ParSlot& s) { return s.c; });
}
int f_discrete_index(const _ParamSet* set, int id, float value) {
  return find_in_list(entry_of(set, id), 'F', value, [](const _ParSlot& s) { return s.f; });
}
int g_discrete_index(const _ParamSet* set, int id, uint16_t value) {
  return find_in_list(entry_of(set, id), 'G', value, [](const _ParSlot& s) { return s.g; });
}
int h_discrete_index(const _ParamSet* set, int id, int16_t value) {
  return find_in_list(entry_of(set, id), 'H', value, [](const _ParSlot& s) { return s.h; });
}
int i_discrete_index(const _ParamSet* set, int id, int32_t value) {
  return find_in_list(entry_of(set, id), 'I', value, [](const _ParSlot& s) { return s.i; });
}
int l_discrete_index(const _ParamSet* set, int id, int32_t value) {
  return find_in_list(entry_of(set, id), 'L', value, [](const _ParSlot& s) { return s.i; });
}
int m_discrete_index(const _ParamSet* set, int id, uint32_t value) {
  return find_in_list(entry_of(set, id), 'M', value, [](const _ParSlot& s) { return s.u; });
}

}  // namespace qv
