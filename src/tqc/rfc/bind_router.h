// The rtr C-call module: the host services of the router's Taqen code.
#pragma once

// Adds the module's table to the master list; once per process.
void bindings_register_rtr();
