// The rfc C-call module: remote-call control for Taqen code.
#pragma once

// Adds the module's table to the master list; once per process.
void rfc_register();
