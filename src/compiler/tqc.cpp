/*
 * Turns a command line into one object file. tqc_main passes the arguments to tqc_parse_args and,
 * once they are accepted, hands the filled options to tqc_compile, which parses the source,
 * generates the image in memory and writes it last. Usage errors come back as a string that
 * tqc_main prints with the usage line, while compile and write errors go straight to the stream
 * tqc_compile is given.
 */
#include "compiler/tqc.h"

#include <iostream>

#include "compiler/codegen.h"
#include "compiler/parser.h"
#include "emi/emi.h"
#include "tqc/image/olib.h"

namespace {

constexpr const char* kUsage = "usage: kiv_tqc [-a] [-I dir]... -o output.tqo source.tq";

// The attribute module's stand-in name: the output's file name without its
// directory and extension (the loader gives the module its real name).
std::string stem(const std::string& path) {
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is kept.
    std::string base = path.substr(path.rfind('/') + 1);
    auto dot = base.rfind('.');
    // A leading dot starts no extension: out/web.tqo gives web, but .tqo stays .tqo.
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

}  // namespace

bool tqc_parse_args(const std::vector<std::string>& args, TqcOptions& opts, std::string& error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-a") {
            opts.attribute = true;
        } else if (a == "-I" || a == "-o") {
            // Only the end of the list is an error: the next argument is taken as it stands, even
            // with a leading dash.
            if (i + 1 == args.size()) {
                error = "option " + a + " needs an argument";
                return false;
            }
            (a == "-I" ? opts.include_dirs.emplace_back() : opts.output) = args[++i];
        } else if (a.starts_with("-I")) {
            opts.include_dirs.push_back(a.substr(2));
        } else if (a.size() > 1 && a[0] == '-') {
            error = "unknown option " + a;
            return false;
        } else if (opts.source.empty()) {
            // A lone dash also lands here, as a source name.
            opts.source = a;
        } else {
            error = "only one source file is compiled at a time";
            return false;
        }
    }
    if (opts.source.empty() || opts.output.empty()) {
        error = "a source file and -o output are needed";
        return false;
    }
    return true;
}

bool tqc_compile(const TqcOptions& opts, std::ostream& err) {
    try {
        Module m = tqc_parse(opts.source, opts.include_dirs, opts.attribute);
        std::string name = opts.attribute ? stem(opts.output) : m.name;
        ObjImage img = tqc_generate(m, name);
        // The library writes beside the final name and renames into place.
        EmiTag tag;
        if (!olib_write(img.oimg(), opts.output.c_str())) {
            err << opts.output << ": " << emi_gettop(tag) << "\n";
            emi_clear(tag);
            return false;
        }
        return true;
    } catch (const CompileError& e) {
        err << e.pos.file;
        if (e.pos.line > 0) err << ":" << e.pos.line << ":" << e.pos.column;
        err << ": " << e.what() << "\n";
        return false;
    }
}

int tqc_main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    TqcOptions opts;
    std::string error;
    if (!tqc_parse_args(args, opts, error)) {
        std::cerr << "kiv_tqc: " << error << "\n" << kUsage << "\n";
        return 2;
    }
    return tqc_compile(opts, std::cerr) ? 0 : 1;
}
