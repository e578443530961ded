// The C-call keys of an engine start through the startup daemon (rfc).
#pragma once

// Adds the table to the master list; later calls do nothing.
void bindings_register_esd();
