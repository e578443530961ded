// The C-call tables of the base library. Every module is one table of
// {key, binding} lines; its registration function adds the table to the
// bridge's master list (tqc/exec/ccall.h).
#pragma once

// Adds every base table to the master list in the order the bridge searches
// them. Runs once per process; later calls do nothing.
void bindings_register_base();

// ---- the modules of this folder, one registration function each ----------------
void tqcio_register();           // tqcio: streams, files, console input, logs
void tqclib_proc_register();     // tqclib: process control
void tqclib_dirscan_register();  // tqclib: directory listings and file information
void tqclib_svc_register();      // tqclib: library services
void clib_register();            // clib: process-level C services
void emi_register();             // emi: the error-message stack
void unix_register();            // unix: POSIX-style calls
void options_register();         // options: the preference section "Options"
void filesys_register();         // FileSys: secure files and directories
void path_register();            // Path: local paths
void rpath_register();           // RPath: paths of other hosts
void env_register();             // Env: the environment
void pref_register();            // pref: preference files
void prod_register();            // prod: product installation data

// ---- C functions of the modules for other code -----------------------------------
// "unix:Unix_set_fd_limit" for C callers: the programs raise their own
// descriptor limit at start-up, so there is nothing to do; always 1.
int Unix_set_fd_limit_impl(int limit);
