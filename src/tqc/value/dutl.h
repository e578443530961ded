// Value utilities: the operations on value cells that the rest of the
// runtime uses without knowing a value's type. Each dispatches on the base
// type (a generic cell counts as 15) and hands containers to their own
// module. Allocation failures return false or nullptr and leave the
// destination as it was; bad values and pointers never reach these
// functions (fatal assertion).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tqc/value/dstr.h"
#include "tqc/value/dval.h"

// ---- comparison, copy, assignment, ownership --------------------------------

// Comparison results; DUTL_UNEQUAL means unequal without an order.
enum DutlOrder : int { DUTL_LESS = -1, DUTL_EQUAL = 0, DUTL_GREATER = 1, DUTL_UNEQUAL = 2 };
int dutl_compare(const DVAL* a, const DVAL* b);
// Deep copy of src into context mtx (dst may not overlap src's storage).
bool dutl_dup(MTXID mtx, const DVAL* src, DVAL* dst);
// Assignment by the destination's type: copy or move the source's value.
// The source may live inside the destination's storage.
bool dutl_assign(DVAL* dst, DVAL* src, bool copy);
// Moves a value to a new owner mtx: dst receives it, src's ptrval is cleared
// when it had ABSP. src and dst must differ.
bool dutl_move(MTXID mtx, DVAL* src, DVAL* dst);
// Frees what an initialised value holds; the cell's words stay as they were.
void dutl_free(DVAL* cell);
// Invalidates the executor's pointers into the value's storage, nested
// containers included; used before storage is freed or reused.
void dutl_release(const DVAL* cell);

// ---- types ---------------------------------------------------------------------

// The cell's base type is type and, for arrays, the template's base type is
// elem_type; for generic cells (type 15) the held type is elem_type.
bool dutl_is_type(const DVAL* cell, int type, int elem_type);
// Same base type and, for containers, the same template types.
bool dutl_same_type(const DVAL* a, const DVAL* b);
// "array(table(string,integer))": the type described as deep as it goes.
std::string dutl_type_name(const DVAL* cell);
// Bytes a value holds: 12 without heap storage.
int dutl_data_size(const DVAL* cell);
// The cell's dump line and, for containers, their contents one level deeper.
void dutl_dump(const DVAL* cell, int depth, std::string& out);

// ---- casts -----------------------------------------------------------------------

// The language's cast of src to the type of the template cell target: the
// result cell (the process-wide result cell, the value itself, or a scratch
// temporary), or nullptr after a message; 4901 for a pair of types that no
// cast converts between.
DVAL* dutl_convert(MTXID mtx, DVAL* src, const DVAL* target, bool copy);

// ---- conversions to and from C arrays (the C-call bridge) ------------------------

// An array of strings, elements owned by the array's element context.
bool dutl_strv2dval(MTXID mtx, std::span<const std::string_view> texts, DVAL* result);
// The raw form of the array dutl_strv2dval makes of texts, appended to out:
// the bytes dutl_dval2raw writes for it, without making one. false, out
// unchanged, for more texts than an array holds.
bool dutl_strv2raw(std::string& out, std::span<const std::string_view> texts);
// Reads text, whole, as the raw form dutl_strv2raw writes (an array of
// initialised strings) into out: true with the texts, as dutl_raw2dval and
// dutl_dval2strv would give them. false, out unspecified, for any other form
// or bytes past it, which the general reader is left to take; a malformed
// string leaves its message (5400).
bool dutl_raw2strv(std::string_view text, std::vector<std::string>* out);
// An array of base type bt (integral, or 15 for generic elements holding void
// with the raw value) from the values.
bool dutl_cary2dval(MTXID mtx, std::span<const std::int32_t> values, int bt, DVAL* result);
// A float array.
bool dutl_cary2dval(MTXID mtx, std::span<const float> values, DVAL* result);
// Gives each generic element of a dutl_cary2dval array its real type from
// the parallel list of base types (integral or float).
bool dary_from_typed_cary(DVAL* array, std::span<const int> types);
// Copies of a string array's texts (uninitialised elements give "").
std::vector<std::string> dutl_dval2strv(const DVAL* array);
// The elements' value words.
std::vector<DvalWord> dutl_dval2ptrv(const DVAL* array);
// The elements of an array of scalar type.
std::vector<std::int32_t> dutl_dval2intv(const DVAL* array);
// The elements of a float array.
std::vector<float> dutl_dval2fltv(const DVAL* array);
// An array of generic values, element i read from serialised text i; a null
// entry (data() == nullptr) gives an initialised void element.
bool dutl_ascv2dval(MTXID mtx, std::span<const std::string_view> texts, DVAL* result);

// ---- serialised form -----------------------------------------------------------

// Append the text (binaries in hexadecimal) or raw form of cell to dstr,
// creating one in mtx when nullptr; the block, or nullptr when memory ran out.
DSTR* dutl_dval2asc(MTXID mtx, DSTR* dstr, const DVAL* cell);
DSTR* dutl_dval2raw(MTXID mtx, DSTR* dstr, const DVAL* cell);
// The text form as a std::string.
std::string dutl_dval2text(const DVAL* cell);
// Read one value at the start of text into cell, heap blocks in mtx: the
// position just after the value, or nullptr after a message (5300, 5400,
// 4404, 4504, 4902). Never reads past the end of text.
const char* dutl_asc2dval(MTXID mtx, std::string_view text, DVAL* cell);
const char* dutl_raw2dval(MTXID mtx, std::string_view text, DVAL* cell);
// The raw form of an initialised string holding text, appended to out: the
// bytes dutl_dval2raw writes for such a cell, without making one.
void dutl_string2raw(std::string& out, std::string_view text);
// Reads the raw form of an initialised string (the letter "l") at the start
// of text into out, as dutl_raw2dval would read it into a cell: the position
// just after it, or nullptr after the message of a malformed string (5400).
const char* dutl_raw2string(std::string_view text, std::string* out);
