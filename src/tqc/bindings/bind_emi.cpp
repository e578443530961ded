// Module emi: the error-message stack for Taqen. A tag argument limits an
// operation to the messages pushed since the tag was made (0: the whole
// stack).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "emi/emi.h"
#include "tqc/bindings/bindings.h"
#include "tqc/exec/ccall.h"

namespace {

using std::int32_t;
using std::string_view;

// Severities outside the handlers' range would reach no handler when the
// message is printed; they are taken as the nearest one.
int severity(int32_t sev) {
    return std::clamp<int32_t>(sev, EMI_SEVFIRST, EMI_SEVLAST);
}

// The three texts are always the message's arguments, empty ones included.
void Emi_push(int32_t sev, const char* file, int32_t line, int32_t code, int32_t msgno,
              string_view t1, string_view t2, string_view t3) {
    emi_push(severity(sev), file, line, code, msgno, {t1, t2, t3});
}

void Emi_append(int32_t tag, int32_t sev, const char* file, int32_t line, int32_t code,
                int32_t msgno, string_view t1, string_view t2, string_view t3) {
    emi_append(tag, severity(sev), file, line, code, msgno, {t1, t2, t3});
}

void Emi_clear(int32_t tag) {
    emi_clear(tag);
}

// The catalogue text with the three arguments, at most 1024 characters; ""
// for a number without text.
std::string Emi_get(int32_t msgno, string_view t1, string_view t2, string_view t3) {
    return emi_get(1024, msgno, {t1, t2, t3}).value_or("");
}

constexpr CcallEntry kEmiTable[] = {
    {"emi:Emi_push", ccall_bind<&Emi_push>()},     {"emi:Emi_append", ccall_bind<&Emi_append>()},
    {"emi:Emi_gettop", ccall_bind<&emi_gettop>()}, {"emi:Emi_pop", ccall_bind<&emi_pop>()},
    {"emi:Emi_top", ccall_bind<&emi_top>()},       {"emi:Emi_empty", ccall_bind<&emi_empty>()},
    {"emi:Emi_clear", ccall_bind<&Emi_clear>()},   {"emi:Emi_get", ccall_bind<&Emi_get>()},
    {"emi:Emi_topsev", ccall_bind<&emi_topsev>()}, {"emi:Emi_flush", ccall_bind<&emi_flush>()},
};

}  // namespace

void bindings_register_emi() {
    ccall_add_table(kEmiTable);
}
