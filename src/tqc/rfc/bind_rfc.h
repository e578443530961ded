// The rfc C-call module: remote-call control for Taqen code.
#pragma once

// Adds the module's table to the master list, with the tables that travel
// with it in every program that makes remote calls: the router's host
// services (rtr) and the base services that call the router (dbutils, the
// account keys of prod, Net). Once per process.
void bindings_register_rfc();
