// Typed parameter sets: an indexed list of parameters, each with a type
// letter, a current value, a minimum and a maximum and, optionally, a list of
// allowed values. A set is built once from a static descriptor table and is
// then read and written by parameter id (the row index of the table).
//
// Type letters and the value union member they use:
//   B  int32 switch  (_ParVal::i)  below 0 -> 0, above maximum -> maximum
//   C  char          (_ParVal::c)  not limited
//   D  double        (_ParVal::d)  minimum .. maximum
//   F  float         (_ParVal::f)  minimum .. maximum
//   G  uint16        (_ParVal::g)  minimum .. maximum, unsigned
//   H  int16         (_ParVal::h)  minimum .. maximum, signed
//   I  int32         (_ParVal::i)  minimum .. maximum, signed
//   L  int32         (_ParVal::i)  minimum .. maximum, signed
//   M  uint32        (_ParVal::u)  minimum .. maximum, unsigned
//   S  text          (_ParVal::text) up to 255 characters, copied as given
//   U  uint32        (_ParVal::u)  minimum .. maximum, unsigned
//
// Errors go to the log only (the popup switch is cleared for the call),
// except a memory shortage, which is shown and logged as the switches say.
// Message ids (with their arguments): "PARMST_MEM_ALLOC" (set name),
// "PARMST_WRGPTYPE" (letter as char, row as int), "PARMST_TL_DLIST" (row),
// "PARMST_INVPMVAL" (id, "set_parameter"), "PARMST_PIDNTFND" (function
// name, id).
#pragma once

#include <cstdint>

#include "common/qv_ini.h"  // _ParVal

namespace qv {

// One row of a static descriptor table (packed: 27 bytes).
#pragma pack(push, 1)
struct _ParDescr {
  char type;         // type letter
  int16_t discrete;  // row of the table of allowed values, -1 for none
  double min;
  double max;
  double dflt;       // for S: index of the default text
};
#pragma pack(pop)
static_assert(sizeof(_ParDescr) == 27);

// Values in allowed-value tables: rows of 15 floats.
constexpr int kParListRowSize = 15;
using ParListRow = float[kParListRowSize];

// An 8-byte value slot, by type letter (S: pointer to the 256-byte text).
union _ParSlot {
  int32_t i;
  uint32_t u;
  int16_t h;
  uint16_t g;
  char c;
  float f;
  double d;
  char* s;
};
static_assert(sizeof(_ParSlot) == 8);

constexpr int kParTextSize = 256;

// One parameter. Callers may change `min` and `max` (the scaler program sets
// the limits of its float entries from calibration data).
struct _ParEntry {
  int16_t id;        // equal to its index
  char type;         // type letter, upper case
  int16_t discrete;  // -1 without list; else the index of the value in the list
  _ParSlot value;
  _ParSlot min;      // with a list: first list index (0)
  _ParSlot max;      // with a list: last list index
  _ParSlot* list;    // list_count allowed values, or null
  int16_t list_count;  // the list's own length (max + 1 when built); bounds every use of the list
};

struct _ParamSet {
  int16_t ready;          // 1 when the set was built completely
  int16_t count;          // number of parameters
  _ParEntry** entries;    // count pointers to entries
};

// Builds a set of `count` parameters from the descriptor table. The first
// argument is not used. `strings` (default texts) may be null when no row
// is S, `dvals` (allowed values) when no row has a list. Returns the set,
// whose ready flag is 1 only when every entry was built; null only when the
// set record itself cannot be allocated. Release it with
// delete_parameter_set.
_ParamSet* create_parameter_set(_ParamSet* previous, const char* name, const _ParDescr* descr,
                                const char* const* strings, const ParListRow* dvals, int count);

// Builds the entries of a set whose count and entry records exist.
// 0; -4 when a list is too long (or cannot be built); -1 when memory runs
// out (reported as "PARMST_MEM_ALLOC").
int read_parameter_set(_ParamSet* set, const _ParDescr* descr, const char* name,
                       const char* const* strings, const ParListRow* dvals);

// A new set with copies of all entries (own texts and lists); ready 1 when
// every entry was copied. Null for a null set or when the set record cannot
// be allocated.
_ParamSet* duplicate_parameter_set(const char* name, const _ParamSet* set);

// Releases the set with its texts, lists and entries (null is ignored).
void delete_parameter_set(_ParamSet* set);

// Stores the value: numbers limited as the type table says, texts copied.
// 0; -1 when a parameter with a list gets a value that is not in the list
// (the value is stored anyway) and for a NaN given to a D or F parameter
// (never stored: the parameter keeps its value); -3 for an unknown id.
int set_parameter(_ParamSet* set, int id, _ParVal value);

// Selects a list value by its index (clamped to the list). 0, or -1 for an
// unknown id or a parameter without a list.
int set_parameter_index(_ParamSet* set, int id, int index);

// The value (all other bytes 0); for an unknown id the integer 1234.
_ParVal read_parameter(const _ParamSet* set, int id);

// The discrete index (-1 when none, and for an unknown id).
int read_parameter_index(const _ParamSet* set, int id);

// The type letter, '?' for an unknown id.
char parameter_type(const _ParamSet* set, int id);

// Index of the value in the parameter's list; -1 unless the parameter has
// the member's letter and a list, or when the value is not in it.
int c_discrete_index(const _ParamSet* set, int id, char value);
int f_discrete_index(const _ParamSet* set, int id, float value);
int g_discrete_index(const _ParamSet* set, int id, uint16_t value);
int h_discrete_index(const _ParamSet* set, int id, int16_t value);
int i_discrete_index(const _ParamSet* set, int id, int32_t value);
int l_discrete_index(const _ParamSet* set, int id, int32_t value);
int m_discrete_index(const _ParamSet* set, int id, uint32_t value);

// The message ids of the parameter sets.
extern const char* const parmst_error_strings[5];

// For tests: the allocation after `count` further successful ones fails
// (once); -1 switches this off.
void parmst_fail_allocation_after(int count);

}  // namespace qv
