// The array and table method families.
#include "emi/emi.h"
#include "tqc/exec/methods.h"
#include "tqc/exec/methods_call.h"
#include "tqc/exec/xcore.h"
#include "tqc/value/dary.h"
#include "tqc/value/dstr.h"
#include "tqc/value/tabl.h"

namespace {

// ---- arrays -------------------------------------------------------------------------

bool join_fn(MethodCall& c) {
    // The separator must be an initialised string before its block is viewed on the next line.
    if (meth_text_arg(c.args[0]) == nullptr) return false;
    if (!dary_join(c.mtx, c.self, dstr_view(dstr_block(c.args[0])), &c.result)) return false;
    c.has_result = true;
    return true;
}

// Shared by push, insert and unshift, which differ in the index they pass. The index doubles as
// the integer result: pushing onto an array of 3 elements inserts at 3 and answers 3. When the
// insert fails, no result is set.
bool insert_at(MethodCall& c, int i, const DVAL* value) {
    if (!dary_insert(c.self, i, value)) return false;
    meth_int(c, BT_INTEGER, i);
    return true;
}

bool push_fn(MethodCall& c) {
    return insert_at(c, dary_size(c.self), c.args[0]);
}
bool insert_fn(MethodCall& c) {
    return insert_at(c, dval_get_ival(c.args[0]), c.args[1]);
}
bool unshift_fn(MethodCall& c) {
    return insert_at(c, 0, c.args[0]);
}

// Removes element i; the procedure form frees it instead of pushing it.
bool remove_at(MethodCall& c, int i) {
    if (!dary_delete(c.mtx, c.self, i, c.proc ? nullptr : &c.result)) return false;
    c.has_result = !c.proc;
    return true;
}

// With 4 elements this removes index 3. An empty array yields index -1, and the outcome is then
// dary_delete's to decide.
bool pop_fn(MethodCall& c) {
    return remove_at(c, dary_size(c.self) - 1);
}
bool shift_fn(MethodCall& c) {
    return remove_at(c, 0);
}
bool delete_fn(MethodCall& c) {
    return remove_at(c, dval_get_ival(c.args[0]));
}

bool size_fn(MethodCall& c) {
    meth_int(c, BT_INTEGER, dary_size(c.self));
    return true;
}
bool min_fn(MethodCall& c) {
    meth_int(c, BT_INTEGER, 0);
    return true;
}
// One below the size: 3 elements give 2 and no elements give -1, so a loop from min() to max()
// runs zero times over an empty array.
bool max_fn(MethodCall& c) {
    meth_int(c, BT_INTEGER, dary_size(c.self) - 1);
    return true;
}
bool clear_fn(MethodCall& c) {
    return dary_clear(c.self);
}
bool sort_fn(MethodCall& c) {
    return dary_sort(c.self);
}
bool concatenate_fn(MethodCall& c) {
    return dary_concatenate(c.args[0], c.self);
}

// The columns are method index, argument count, whether an uninitialised receiver is accepted, and
// the function. The third is about the receiver's state, not about changing it: pop, delete, shift
// and sort alter the array yet need an initialised one.
constexpr MethodRow kArrayRows[] = {
    {12, 1, false, join_fn},        {13, 1, true, push_fn},    {14, 0, false, pop_fn},
    {15, 0, true, size_fn},         {16, 0, true, min_fn},     {17, 0, true, max_fn},
    {18, 2, true, insert_fn},       {19, 1, false, delete_fn}, {20, 0, false, shift_fn},
    {21, 1, true, unshift_fn},      {22, 0, true, clear_fn},   {23, 0, false, sort_fn},
    {148, 1, true, concatenate_fn},
};

// ---- tables -------------------------------------------------------------------------

int table_size(const DVAL* t) {
    // An uninitialised table counts as empty here, which is why size() and the last entry number
    // can accept one.
    return is_init(t) ? tabl_size(t) : 0;
}

bool key_at_fn(MethodCall& c) {
    if (!tabl_key_at(c.mtx, c.self, dval_get_ival(c.args[0]), &c.result)) return false;
    c.has_result = true;
    return true;
}

// The highest entry number: 5 entries give 4, an empty or uninitialised table gives -1.
bool last_entry_fn(MethodCall& c) {
    meth_int(c, BT_INTEGER, table_size(c.self) - 1);
    return true;
}

// The key's type is checked before the table is touched. As with arrays, the procedure form passes
// no result cell, so has_result stays false for it.
bool tdelete_fn(MethodCall& c) {
    if (!tabl_key_fits(c.self, c.args[0])) return false;
    if (!tabl_delete(c.mtx, c.self, c.args[0], c.proc ? nullptr : &c.result)) return false;
    c.has_result = !c.proc;
    return true;
}

// The key's type is checked even when the table is uninitialised, so a wrong key fails rather than
// answering false. With a fitting key, an uninitialised table answers 0 without being searched.
bool exists_fn(MethodCall& c) {
    if (!tabl_key_fits(c.self, c.args[0])) return false;
    meth_int(c, BT_BOOLEAN, is_init(c.self) && tabl_exists(c.self, c.args[0]) ? 1 : 0);
    return true;
}

bool tclear_fn(MethodCall& c) {
    return tabl_clear(c.self);
}
bool set_default_fn(MethodCall& c) {
    return tabl_set_default(c.self, c.args[0]);
}

// One body serves two rows: index 28 asks for the key column, index 29 for the other one.
template <bool Keys>
bool column_fn(MethodCall& c) {
    if (!tabl_get_column(Keys, c.mtx, c.self, &c.result)) return false;
    c.has_result = true;
    return true;
}

bool tsize_fn(MethodCall& c) {
    meth_int(c, BT_INTEGER, table_size(c.self));
    return true;
}

bool set_size_fn(MethodCall& c) {
    return tabl_set_size(c.self, dval_get_ival(c.args[0]));
}

// Rows 6 and 146 share a function and differ in the keep count, which leaves the argument on the
// stack for 146.
constexpr MethodRow kTableRows[] = {
    {6, 1, false, key_at_fn},
    {146, 1, false, key_at_fn, 1},  // the entry number stays on
                                    // the stack
    {17, 0, true, last_entry_fn},
    {24, 1, false, tdelete_fn},
    {25, 1, true, exists_fn},
    {26, 0, true, tclear_fn},
    {27, 1, true, set_default_fn},
    {28, 0, true, column_fn<true>},
    {29, 0, true, column_fn<false>},
    {30, 0, true, tsize_fn},
    {147, 1, true, set_size_fn},
};

// exists_in_place recognises the call by this constant while the row spells the number out, so a
// renumbering has to change both.
static_assert(METH_TABLE_EXISTS == 25, "the index of exists() among kTableRows");

// The usual exists(): a table among the module's data, the key on top of
// the stack (a value, or a reference to one on the stack); the effect of
// the method call without its call record. False, changing nothing, for
// every other shape, an uninitialised table or a key of another type among
// them (the general path reports it), and while calls are watched (traced).
// The fast loop runs the same shape itself.
bool exists_in_place(XCON* x) {
    const INST* in = x->pc;
    // OP_TABLE is the form that pushes its result; OP_PTABLE is left to the general path. The
    // upper half of the operand is the segment, which must be the data segment, and the key must
    // already be on the stack.
    if (in->opcode != OP_TABLE || in->count != METH_TABLE_EXISTS ||
        in->admode != (AMT_SEGMENT << 4) || (in->operand >> 16) != OSID_DVAL || exec_call_watch() ||
        exec_depth(x) < 1)
        return false;
    auto* t = static_cast<DVAL*>(omgr_loaded_elmt(x->oset, x->modid, in->operand));
    XSTK* s = x->xstk;
    const DVAL* key = xstk_top_value(s);
    bool found = false;
    if (t == nullptr || key == nullptr || !meth_exists_in_place(t, key, &found)) return false;
    // The answer is built before the pop, since the key's cell is about to be reused. One cell
    // goes and one comes, so the depth is unchanged and no room check is needed.
    const DVAL result = dval_scalar(BT_BOOLEAN, found ? 1 : 0);
    exec_pop(s, 1);
    s->cells[s->size++] = result;  // in the cell the key left
    // The pc moves on success alone. After a false return it still names this instruction, so
    // meth_dispatch can run it from the start.
    exec_next(x);
    return true;
}

}  // namespace

bool meth_table_keyed_by(const DVAL* t, const DVAL* key) {
    // The order matters: the block is read after the cell is known to be an initialised table. The
    // key type comes from the template of the key array, not from a stored key.
    return dval_get_basetype(t) == BT_TABLE && is_init(t) &&
           dval_get_basetype(key) == dval_get_basetype(dary_template(&tabl_block(t)->keys));
}

bool meth_exists_in_place(DVAL* t, const DVAL* key, bool* found) {
    // On this return *found keeps whatever the caller put there.
    if (!meth_table_keyed_by(t, key)) return false;
    *found = tabl_exists(t, key);
    return true;
}

int exec_op_array(XCON* xcon) {
    return meth_dispatch(xcon, BT_ARRAY, OP_PARRAY, kArrayRows);
}
int exec_op_table(XCON* xcon) {
    // 1 reports the instruction as done; the short path has already replaced the key and advanced
    // the pc.
    if (exists_in_place(xcon)) return 1;
    return meth_dispatch(xcon, BT_TABLE, OP_PTABLE, kTableRows);
}
