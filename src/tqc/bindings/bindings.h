// The C-call tables of the base library. Every module is one table of
// {key, binding} lines; its registration function adds the table to the
// bridge's master list (tqc/exec/ccall.h).
#pragma once

// Adds every base table to the master list in the order the bridge searches
// them. Runs once per process; later calls do nothing.
void bindings_register_base();

// ---- the modules of this folder, one registration function each ----------------
void bindings_register_tqcio();           // tqcio: streams, files, console input, logs
void bindings_register_tqclib_proc();     // tqclib: process control
void bindings_register_tqclib_dirscan();  // tqclib: directory listings and file information
void bindings_register_tqclib_svc();      // tqclib: library services
void bindings_register_clib();            // clib: process-level C services
void bindings_register_emi();             // emi: the error-message stack
void bindings_register_unix();            // unix: POSIX-style calls
void bindings_register_options();         // options: the preference section "Options"
void bindings_register_filesys();         // FileSys: secure files and directories
void bindings_register_path();            // Path: local paths
void bindings_register_rpath();           // RPath: paths of other hosts
void bindings_register_env();             // Env: the environment
void bindings_register_pref();            // pref: preference files
void bindings_register_prod();            // prod: product installation data

// ---- C functions of the modules for other code -----------------------------------
// "unix:Unix_set_fd_limit" for C callers: the programs raise their own
// descriptor limit at start-up, so there is nothing to do; always 1.
int Unix_set_fd_limit_impl(int limit);
