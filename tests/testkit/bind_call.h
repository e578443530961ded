// Calls a binding of the master list the way the bridge does: the record
// named after the key's function part, the arguments as typed C values.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "tqc/bindings/bindings.h"
#include "tqc/exec/ccall.h"
#include "tqc/value/bnry.h"

namespace bindtest {

inline CcallArg I(std::int32_t v) {
    CcallArg a;
    a.kind = CK_INT;
    a.i = v;
    return a;
}

// A text argument of size bytes; the text must outlive the call.
inline CcallArg S(const char* text, std::size_t size) {
    CcallArg a;
    a.kind = CK_TEXT;
    a.text = text;
    a.count = static_cast<std::int32_t>(size);
    return a;
}
inline CcallArg S(const char* text) {
    return S(text, std::strlen(text));
}
inline CcallArg S(const std::string& text) {
    return S(text.c_str(), text.size());
}

// A value argument (a table, generic or composite cell).
inline CcallArg V(DVAL* cell) {
    CcallArg a;
    a.kind = CK_DVAL;
    a.dval = cell;
    return a;
}

// A binary argument.
inline CcallArg B(const BNRY* b) {
    CcallArg a;
    a.kind = CK_BINARY;
    a.bin = b;
    a.count = static_cast<std::int32_t>(bnry_length(b));
    return a;
}

// A string-array argument; the texts must outlive the call.
inline CcallArg Strv(const std::vector<const char*>& texts) {
    CcallArg a;
    a.kind = CK_STRV;
    a.strv = texts.data();
    a.count = static_cast<std::int32_t>(texts.size());
    return a;
}

struct Called {
    bool ok = false;
    CCALLREC rec;
    std::int32_t i() const { return rec.value.i; }
    const std::string& text() const { return rec.value.bytes; }
    const std::vector<std::string>& texts() const { return rec.value.texts; }
};

inline Called call(const char* key, const std::vector<CcallArg>& args) {
    bindings_register_base();
    Called c;
    CcallFn fn = ccall_find(key);
    EXPECT_NE(fn, nullptr) << key;
    if (fn == nullptr) return c;
    c.rec.name = std::strchr(key, ':') + 1;
    c.ok = fn(c.rec, args);
    return c;
}
inline Called call(const char* key, std::initializer_list<CcallArg> args = {}) {
    return call(key, std::vector<CcallArg>(args));
}

// The result of a call that must succeed with an int / a text.
inline std::int32_t ival(const char* key, std::initializer_list<CcallArg> args = {}) {
    Called c = call(key, args);
    EXPECT_TRUE(c.ok) << key;
    EXPECT_EQ(c.rec.kind, CK_INT) << key;
    return c.i();
}
inline std::string sval(const char* key, std::initializer_list<CcallArg> args = {}) {
    Called c = call(key, args);
    EXPECT_TRUE(c.ok) << key;
    EXPECT_EQ(c.rec.kind, CK_TEXT) << key;
    return c.text();
}

}  // namespace bindtest
