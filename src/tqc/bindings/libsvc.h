// Taqen library services (module tqclib): loading libraries and asking
// what is loaded, time values and texts, the switches of the trace and the
// profiler, the rule-driven scanner, keyword replacement, the host
// identifier, and the C side of the job scheduler.
//
// The scheduler is the Taqen module "scheduler" of the product's libraries;
// C code reaches it through the functions below. A job monitor is a C
// function that runs with a job's result once the scheduler sets it. It
// reaches Taqen as a binary whose first 4 bytes hold a checked monitor
// handle (never an address) and whose other bytes are the monitor's data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tqc/value/dval.h"
#include "util/mtx.h"

// Adds the module's library-service table to the master list.
void bindings_register_tqclib_svc();

// The process's scratch context, emptied on every call after the first;
// MTXID_BAD after a message when it cannot be opened.
MTXID tqclib_get_tmpmtxid();

// Loads every module of a library file (a relative path is made absolute
// first) into the process-wide object set; 1, or 0 after messages.
int Tqclib_add_slib_impl(std::string_view path);
int Tqclib_add_tqlib_impl(std::string_view path);

// The time text of a time: "i" decimal, "x" eight hex digits, any other
// format strftime's; "GMT:" first breaks the time down as universal time.
// An empty format takes KIV_DATETIME_FMT, and without it the locale's date
// and time. "" with errno EINVAL when the time or the format gives nothing.
std::string Tqclib_time2string(std::int32_t time, std::string_view format);

// Replaces %name and %{name} by the string values of a table (string keys);
// "%%" is one "%". A missing key gives the table's default or nothing.
std::string Tqclib_keyword_replace(std::string_view text, DVAL* table);

// "%lx" of a number made from this computer's name; "" when it has none.
std::string Tqclib_host_id();

// ---- jobs ---------------------------------------------------------------------------
// The function of a job monitor: the job, its result, the monitor's data.
using JobMonitorFn = void (*)(int job, DVAL* result, std::span<const unsigned char> data);

// A new job that nothing runs (its result is set from C); 0 on failure.
int Tqclib_job_create_pseudo();
// Arranges that fn runs with a copy of the data once the job's result is
// set; false when the scheduler call fails.
bool Tqclib_job_set_monitor(int job, JobMonitorFn fn, std::span<const unsigned char> data);
// Gives the job its result, which ends it and runs its monitors.
bool Tqclib_job_set_result(int job, DVAL* result);
// Waits until the job has ended and copies its result cell into *result.
bool Tqclib_job_wait(int job, DVAL* result);
// The same for every job of the list with its result cell.
bool Tqclib_job_wait_all(std::span<const int> jobs, std::span<DVAL*> results);
