// The source-line profiler: counts where instructions or time go, per source
// file and line, and prints a histogram.
//
// Counting every instruction (exec_prof_start(0)) charges each instruction to
// its line before it runs. Sampling (exec_prof_start(-ms)) runs a thread that
// adds a tick every ms milliseconds; each instruction is charged once per
// tick that arrived while it ran.
#pragma once

#include <cstdio>

struct XCON;

// Starts profiling; n = 0 counts every instruction, n < 0 samples every -n
// milliseconds, n > 0 switches profiling on without counting anything.
void exec_prof_start(int n);
// Stops profiling (a sampling thread ends); the counts stay.
void exec_prof_stop();
// Drops every count.
void exec_prof_clear();
// True while counts are kept (from the first count to exec_prof_clear).
bool exec_prof_have_profile();
// Prints the histogram: "Source file: F", then one bar line per counted
// line. Without a profile it is a fatal assertion.
void exec_prof_dump(std::FILE* stream);
// Charges the instruction at xcon's pc n times.
void exec_prof_count(XCON* xcon, int n = 1);
// The count of one line, for tests; 0 when none.
int exec_prof_line_count(const char* file, int line);

// The instruction loop's step hooks.
void exec_prof_before_step(XCON* xcon);
void exec_prof_after_step(XCON* xcon);
