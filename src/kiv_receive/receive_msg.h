// The console messages of kiv_receive: verbose ones are debug messages, or
// standard output once "debug" or KIV_DEBUG asked for them.
#pragma once

#include <string>

void receive_set_verbose(bool on);
void receive_verbose(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The administrator's name for messages: the record's user, else "kiv_root".
std::string receive_admin_name();
