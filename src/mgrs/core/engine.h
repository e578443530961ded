// What the engine process installs before it runs any Taqen code: every
// manager's operations in the peer table and in the virtual machine's method
// tables, the C-call modules "dbi", "acs" and "eng", the database layer's
// ownership check and the status names of its views.
#pragma once

// Installs everything once; later calls do nothing.
void mgrs_engine_install();
// Only the managers: the peer table, the caches and the method tables (for
// programs that open a database themselves, such as tests and benchmarks).
// Calling it again installs the same operations again.
void mgrs_install_managers();
