// The string and binary method families.
#include "emi/emi.h"
#include "tqc/exec/methods.h"
#include "tqc/exec/methods_call.h"
#include "tqc/value/bnry.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

namespace {

DSTR* self_block(const MethodCall& c) {
    return dstr_block(c.self);
}

// Wraps a new string block as the result. The block must have been allocated in c.mtx, since the
// cell names that context as its owner. A null block means the operation failed, and no result is
// set.
bool take_block(MethodCall& c, DSTR* d) {
    if (d == nullptr) return false;
    dval_set(&c.result, BT_STRING, F_INIT | F_ABSP, c.mtx, d);
    c.has_result = true;
    return true;
}

// Results that the pattern operations write into the result cell.
template <class F>
bool into_result(MethodCall& c, F f) {
    // has_result is set after success alone, so a half-written cell is not announced as a result.
    if (!f(&c.result)) return false;
    c.has_result = true;
    return true;
}

bool length_fn(MethodCall& c) {
    meth_int(c, BT_INTEGER, dstr_length(self_block(c)));
    return true;
}

bool substr_fn(MethodCall& c) {
    return take_block(
        c, dstr_substr(c.mtx, self_block(c), dval_get_ival(c.args[0]), dval_get_ival(c.args[1])));
}

// The length -1 asks for everything from the start position to the end.
bool rest_fn(MethodCall& c) {
    return take_block(c, dstr_substr(c.mtx, self_block(c), dval_get_ival(c.args[0]), -1));
}

bool parse_fn(MethodCall& c) {
    if (meth_text_arg(c.args[0]) == nullptr) return false;
    // Any non-zero integer counts as true.
    bool all = dval_get_ival(c.args[1]) != 0;
    return into_result(c, [&](DVAL* r) { return dstr_parse(c.mtx, c.self, c.args[0], all, r); });
}

// Shortens the receiver's own block, then answers with the remaining text. The answer is a
// separate string in the activation context, so later changes to the receiver do not reach it. The
// procedure form skips that copy.
bool chop_fn(MethodCall& c) {
    const char* suffix = meth_text_arg(c.args[0]);
    if (suffix == nullptr) return false;
    DSTR* d = self_block(c);
    dstr_chop_suffix(d, dstr_view(dstr_block(c.args[0])));
    return c.proc || meth_string(c, dstr_view(d));
}

// Replaces text in the receiver and, except in the procedure form, answers with a copy of the new
// text. Both texts are checked before any work, and a failed replacement leaves the receiver's
// cell pointing at its old block.
bool replace_fn(MethodCall& c) {
    if (meth_text_arg(c.args[0]) == nullptr || meth_text_arg(c.args[1]) == nullptr) return false;
    bool all = dval_get_ival(c.args[2]) != 0;
    // The new block is built in the context that owns the receiver's text, not in the
    // activation's: it becomes the receiver's value and may have to outlive this call.
    MTXID owner = dval_get_utlval(c.self);
    DVAL replaced{};
    if (!dstr_replace(owner, c.self, c.args[0], dstr_view(dstr_block(c.args[1])), all, &replaced)) {
        return false;
    }
    // The new text takes the old one's place in the receiver.
    DSTR* old = self_block(c);
    // Only the pointer is exchanged; the owner recorded in the cell stays right because both
    // blocks come from the same context. The old block was fetched beforehand, as the cell no
    // longer leads to it, and is freed once nothing here needs it.
    dval_set_ptrval(c.self, dval_get_ptrval(&replaced));
    dstr_free(owner, old);
    return c.proc || meth_string(c, dstr_view(self_block(c)));
}

// Last selects the search for the final occurrence instead of the first. The text is searched
// literally here, so a view is enough, whereas regindex_fn hands over the pattern's cell.
template <bool Last>
bool index_fn(MethodCall& c) {
    if (meth_text_arg(c.args[0]) == nullptr) return false;
    std::string_view text = dstr_view(dstr_block(c.args[0]));
    return into_result(c, [&](DVAL* r) { return dstr_index(c.mtx, c.self, text, r, Last); });
}

template <bool Last>
bool regindex_fn(MethodCall& c) {
    if (meth_text_arg(c.args[0]) == nullptr) return false;
    return into_result(c,
                       [&](DVAL* r) { return dstr_regindex(c.mtx, c.self, c.args[0], r, Last); });
}

bool extract_fn(MethodCall& c) {
    if (meth_text_arg(c.args[0]) == nullptr) return false;
    // A non-zero second argument is passed on as the request to remove, together with the
    // receiver's cell.
    bool remove = dval_get_ival(c.args[1]) != 0;
    return into_result(c,
                       [&](DVAL* r) { return dstr_extract(c.mtx, c.self, c.args[0], remove, r); });
}

bool split_fn(MethodCall& c) {
    if (meth_text_arg(c.args[0]) == nullptr) return false;
    return into_result(c, [&](DVAL* r) { return dstr_split(c.mtx, c.self, c.args[0], r); });
}

// Reads the receiver's text as a written value. Its type is known only once the text has been
// read, so the result is marked generic.
bool to_taqen_fn(MethodCall& c) {
    std::string_view text = dstr_view(self_block(c));
    if (dutl_asc2dval(c.mtx, text, &c.result) == nullptr) return false;
    dval_set_generic(&c.result, true);
    c.has_result = true;
    return true;
}

// A text that is not hexadecimal fails with the binary's format message;
// the decoder itself only says no.
bool hex2bin_fn(MethodCall& c) {
    // The decoder gives null both for a bad digit and for lack of memory. The loop below tells the
    // two apart, so that the message fits the cause.
    BNRY* b = bnry_from_hexstr(c.mtx, self_block(c));
    if (b == nullptr) {
        // Only the digits that make whole bytes are decoded.
        std::string_view s = dstr_view(self_block(c));
        bool digits = true;
        // An odd last character is left out: of 5 characters, 4 are examined. For "12G4" the G
        // clears digits and the format message is pushed; if all examined characters are digits,
        // the failure is put down to memory.
        for (std::size_t i = 0; i < s.size() / 2 * 2; ++i) {
            char d = s[i];
            digits = digits &&
                     ((d >= '0' && d <= '9') || (d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F'));
        }
        EMI_PUSH(EMI_WARNING, digits ? MSG_EXEC_NO_SWAP : MSG_STRING_FORMAT);
        return false;
    }
    dval_set(&c.result, BT_BINARY, F_INIT | F_ABSP, c.mtx, b);
    c.has_result = true;
    return true;
}

// Characters are UTF-8 sequences: a character starts at every byte that is
// not a continuation byte.
bool starts_char(char b) {
    // Continuation bytes have the top bits 10. For C3 A9, one two-byte character, C3 masks to C0
    // and starts a character while A9 masks to 80 and does not.
    return (static_cast<unsigned char>(b) & 0xC0) != 0x80;
}

int char_count(std::string_view s) {
    int n = 0;
    for (char b : s) n += starts_char(b) ? 1 : 0;
    return n;
}

// The byte offset of character k (the end when there are fewer).
std::size_t char_offset(std::string_view s, int k) {
    // Starts at -1 so that the first character found gets number 0. In the bytes 61 C3 A9 62,
    // character 2 is at offset 3, and asking for character 3 gives the end, 4.
    int seen = -1;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (starts_char(s[i]) && ++seen == k) return i;
    }
    return s.size();
}

bool char_count_fn(MethodCall& c) {
    meth_int(c, BT_INTEGER, char_count(dstr_view(self_block(c))));
    return true;
}

// Gives the same answer as length(), not the character count of char_count_fn.
bool length_acp_fn(MethodCall& c) {
    return length_fn(c);
}

// Like substr, but start and length count characters. Each is turned into a byte offset first, so
// the cut cannot fall inside a well-formed sequence.
bool substr_chars_fn(MethodCall& c) {
    std::string_view s = dstr_view(self_block(c));
    // A negative start is taken as 0, while the length is still counted from there.
    int start = std::max(0, dval_get_ival(c.args[0]));
    int length = dval_get_ival(c.args[1]);
    std::size_t from = char_offset(s, start);
    // A negative length means up to the end. With start 1 and length 2 the cut runs from character
    // 1 to the start of character 3. A start past the end puts both offsets at the end and gives
    // an empty string.
    std::size_t to = length < 0 ? s.size() : char_offset(s, start + length);
    return meth_string(c, s.substr(from, to - from));
}

// No string method accepts an uninitialised receiver, so the functions above may read its block
// without checking. The false in chop's and replace's rows does not mean that they leave the
// receiver alone.
constexpr MethodRow kStringRows[] = {
    {0, 0, false, length_fn},
    {1, 2, false, substr_fn},
    {2, 2, false, parse_fn},
    {3, 1, false, rest_fn},
    {4, 1, false, chop_fn},
    {5, 3, false, replace_fn},
    {6, 1, false, index_fn<false>},
    {7, 1, false, index_fn<true>},
    {8, 1, false, regindex_fn<false>},
    {9, 1, false, regindex_fn<true>},
    {10, 2, false, extract_fn},
    {11, 1, false, split_fn},
    {34, 0, false, to_taqen_fn},
    {160, 0, false, hex2bin_fn},
    {201, 0, false, char_count_fn},
    {202, 0, false, length_acp_fn},
    {203, 2, false, substr_chars_fn},
};

// ---- binaries -----------------------------------------------------------------------

bool bin_length_fn(MethodCall& c) {
    meth_int(c, BT_INTEGER, bnry_length(bnry_dval_block(c.self)));
    return true;
}

bool bin_concatenate_fn(MethodCall& c) {
    // Checked before the receiver is touched, so a bad argument cannot leave it with a new owner
    // and no bytes.
    if (!is_init(c.args[0])) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_UNINIT);
        return false;
    }
    // An uninitialised receiver becomes a copy of the argument, its bytes in
    // the context of the cell that holds it (a local's: the activation's).
    if (!is_init(c.self) && c.self->utlval == MTXID_BAD) c.self->utlval = c.mtx;
    if (!bnry_concatenate(c.self, c.args[0])) return false;
    if (c.proc) return true;
    // The pushed value is a fresh binary in the activation context, separate from the receiver's
    // block, which later calls may extend.
    if (!bnry_new_value(c.mtx, &c.result, bnry_view(bnry_dval_block(c.self)))) return false;
    c.has_result = true;
    return true;
}

// The result is a string although the receiver is a binary, hence take_block.
bool bin2hex_fn(MethodCall& c) {
    return take_block(c, bnry_to_hex(c.mtx, nullptr, c.self));
}

bool slice_fn(MethodCall& c) {
    BNRY* b = bnry_slice(c.mtx, bnry_dval_block(c.self), dval_get_ival(c.args[0]),
                         dval_get_ival(c.args[1]));
    if (b == nullptr) return false;
    dval_set(&c.result, BT_BINARY, F_INIT | F_ABSP, c.mtx, b);
    c.has_result = true;
    return true;
}

// Only concatenation takes an uninitialised receiver; the others read the block straight away.
constexpr MethodRow kBinaryRows[] = {
    {0, 0, false, bin_length_fn},
    {148, 1, true, bin_concatenate_fn},  // written: an uninitialised receiver takes a copy
    {159, 0, false, bin2hex_fn},
    {161, 2, false, slice_fn},
};

}  // namespace

// The procedure opcode lets meth_dispatch recognise the form whose result is dropped; chop and
// replace look at that flag to avoid a needless copy.
int exec_op_string(XCON* xcon) {
    return meth_dispatch(xcon, BT_STRING, OP_PSTRING, kStringRows);
}
int exec_op_binary(XCON* xcon) {
    return meth_dispatch(xcon, BT_BINARY, OP_PBINARY, kBinaryRows);
}
