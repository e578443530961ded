// The C-call tables of the base services that call the router: dbutils,
// the account keys of prod, Net and res.
#pragma once

// Adds the tables to the master list; once per process.
void bindings_register_svc();
