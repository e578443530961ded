// The client's side of an engine start through the startup daemon: the
// handshake on two connections to the daemon, after which the first one is
// the remote-call connection to the started engine and the second feeds the
// engine log (crfc/esd.h).
#pragma once

#include "crfc/rfc.h"

// Result of Rfc_connect_esd_engine.
enum EsdStart : int {
    ESD_START_CONNECTED = 0,     // connected to the started engine
    ESD_START_UNREACHABLE = -1,  // the daemon could not be reached
    ESD_START_FAILED = 1,        // the handshake or the registration failed
};

// Starts an engine through the daemon at daemon_addr for user on database,
// with the start text (the daemon's business, passed unchanged) and the log
// name, sending the password sealed for the daemon. On success the
// connection is registered with cb and arg. A daemon or engine that answers
// "!FAILED!" pushes 6552 with its reason; a log that cannot be opened 6553;
// frame errors are printed on standard error only.
int Rfc_connect_esd_engine(const char* start, const char* daemon_addr, const char* user,
                           const char* password, const char* database, const char* log,
                           RfcConnCallback cb, void* arg);
