// The C-call keys of the crypter. Signed forms and their messages come back
// through one 4096-byte result of the module, so a text that does not fit
// fails like any other: as the empty string.
#include <cstdint>
#include <string>
#include <string_view>

#include "svc/crypter.h"
#include "tqc/exec/ccall.h"
#include "tqc/rfc/bind_crypter.h"

namespace {

using std::string_view;

constexpr std::size_t kSignedBufferSize = 4096;

std::int32_t Trfc_kivrc_write_password(string_view host, string_view password) {
    return crypter_kivrc_write(host, password);
}

std::string Tqclib_create_signed_message(string_view key, string_view message) {
    return crypter_create_signed_message(key, message, kSignedBufferSize).value_or("");
}

std::string Tqclib_read_signed_message(string_view key, string_view signed_message,
                                       std::int32_t max) {
    if (max < 0) return {};
    return crypter_read_signed_message(key, signed_message, kSignedBufferSize,
                                       static_cast<std::size_t>(max))
        .value_or("");
}

constexpr CcallEntry kCrypterTable[] = {
    {"rfc:Trfc_kivrc_write_password", ccall_bind<&Trfc_kivrc_write_password>()},
    {"tqclib:Tqclib_create_signed_message", ccall_bind<&Tqclib_create_signed_message>()},
    {"tqclib:Tqclib_read_signed_message", ccall_bind<&Tqclib_read_signed_message>()},
};

}  // namespace

void bindings_register_crypter() {
    ccall_add_table(kCrypterTable);
}
