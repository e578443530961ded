// The compiler driver behind kiv_tqc: options, compiling one source file to
// one object file, and the error report.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

struct TqcOptions {
    bool attribute = false;  // -a: no module header, every function public
    std::vector<std::string> include_dirs;
    std::string output;
    std::string source;
};

// Parses the command line (without the program name); false with a usage
// message in error.
bool tqc_parse_args(const std::vector<std::string>& args, TqcOptions& opts, std::string& error);
// Compiles the source into the output file. Errors go to err as
// "file:line:column: message"; the output is written beside its final name
// and renamed, so a failure leaves no file behind. True on success.
bool tqc_compile(const TqcOptions& opts, std::ostream& err);
// The whole program: exit status 0 on success, 1 on a compile error, 2 on a
// usage error.
int tqc_main(int argc, char** argv);
