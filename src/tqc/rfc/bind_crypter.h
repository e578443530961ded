// The C-call keys of the crypter: the user's password file (rfc) and signed
// messages (tqclib).
#pragma once

// Adds the table to the master list; once per process.
void bindings_register_crypter();
