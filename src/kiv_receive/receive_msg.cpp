// Verbose messages and the administrator's name in messages.
#include "kiv_receive/receive_msg.h"

#include <cstdarg>

#include "emi/console.h"
#include "svc/adminrec.h"

namespace {
int verbose_type = MSG_DEBUG;
}

void receive_set_verbose(bool on) {
    verbose_type = on ? MSG_OUT : MSG_DEBUG;
}

void receive_verbose(const char* format, ...) {
    va_list args;
    va_start(args, format);
    message_vprint(verbose_type, format, args);
    va_end(args);
}

std::string receive_admin_name() {
    return prodadm_AdminUserName();
}
