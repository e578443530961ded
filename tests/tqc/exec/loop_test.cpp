// The compiled examples of the language reference, run through the loop
// with the services around the core installed. Each example's first line
// says what to call and what it returns: "// run: f(args) -> result".
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>

#include "testkit.h"
#include "tqc/exec/embed.h"
#include "xtest.h"

// Compiles each example that carries a run line with the external compiler, loads the object into
// the process's module set, runs the module's init and calls the named function. run_line reads
// the call and the expected result from the source, run_program starts the compiler, and show
// renders the returned cell in the notation of the run line so that the two texts can be compared.
// The test is skipped when KIV_TEST_HOME leads to no compiler.
extern char** environ;

using namespace xtest;
namespace fs = std::filesystem;

namespace {

struct RunLine {
    std::string function;
    std::vector<std::string> args;  // integers, or quoted strings
    std::string expect;
};

// The whole first line has to match, so a file with any other first line yields nullopt and is
// passed over by the test. For `// run: add(2, 3) -> 5` the parts are add, the list `2, 3` and the
// text 5.
std::optional<RunLine> run_line(const std::string& source) {
    static const std::regex re(R"(^// run: (\w+)\((.*)\) -> ("[^"]*"|-?\d+|true|false)\s*$)");
    std::string first = source.substr(0, source.find('\n'));
    std::smatch m;
    if (!std::regex_match(first, m, re)) return std::nullopt;
    RunLine r{m[1], {}, m[3]};
    // A quoted text is matched as one unit, so `1, "a,b"` gives two arguments. The quotes stay in
    // the stored argument: they are how the test later tells a text from an integer.
    static const std::regex arg(R"(\s*("[^"]*"|-?\d+)\s*,?)");
    std::string list = m[2];
    for (auto it = std::sregex_iterator(list.begin(), list.end(), arg);
         it != std::sregex_iterator(); ++it)
        r.args.push_back((*it)[1]);
    return r;
}

// A type without a case gives a text such as "(type 9)", which no run line can expect, so the
// comparison fails and names the type.
std::string show(const DVAL* v) {
    switch (dval_get_basetype(v)) {
        case BT_INTEGER:
            return std::to_string(dval_get_ival(v));
        case BT_BOOLEAN:
            return dval_get_ival(v) ? "true" : "false";
        case BT_STRING:
            return "\"" + std::string(dstr_getstr(v)) + "\"";
        default:
            return "(type " + std::to_string(dval_get_basetype(v)) + ")";
    }
}

// Returns the exit status, or -1 when the program cannot be started, cannot be waited for or ends
// by a signal. posix_spawn does no PATH search, so argv[0] has to be a path.
int run_program(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LoopExamples, CompiledExamplesGiveTheirResults) {
    const char* home = std::getenv("KIV_TEST_HOME");
    std::string compiler = home != nullptr ? std::string(home) + "/bin/kiv_tqc" : "";
    if (compiler.empty() || !fs::exists(compiler)) GTEST_SKIP() << "no compiler built";
    fs::path examples = fs::path(__FILE__).parent_path() / "../../compiler/examples";
    if (!fs::exists(examples)) GTEST_SKIP() << "no examples";

    static bool installed = [] {
        interp_init();
        return true;
    }();
    (void)installed;
    testkit::TempDir dir;
    MtxScope results(MTX_OPEN());
    int ran = 0;
    for (const auto& entry : fs::directory_iterator(examples)) {
        if (entry.path().extension() != ".tq") continue;
        std::string source = testkit::read_file(entry.path());
        std::optional<RunLine> line = run_line(source);
        if (!line) continue;  // compiled only, or needs a peer or a product home
        SCOPED_TRACE(entry.path().filename().string());
        std::string object = dir.path() + "/" + entry.path().stem().string() + ".tqo";
        std::vector<std::string> argv = {compiler, "-I", examples.string(), "-o", object};
        // Attribute sources ("attr_" files) have no module header.
        if (entry.path().filename().string().starts_with("attr_")) argv.push_back("-a");
        argv.push_back(entry.path().string());
        ASSERT_EQ(run_program(argv), 0);
        ASSERT_TRUE(omgr_load_library(objset(), object.c_str())) << messages()[0];
        std::vector<DVAL> args;
        for (const std::string& a : line->args)
            args.push_back(a[0] == '"' ? str(results.id(), a.substr(1, a.size() - 2).c_str())
                                       : integer(std::stoi(a)));
        // The module is named by its source; the file's stem names it here.
        int m = omgr_find_module(objset(), entry.path().stem().string().c_str());
        ASSERT_GE(m, 0);
        ASSERT_TRUE(exec_run_init(objset(), m));  // module data first, as a link would
        DVAL r{};
        bool ok = false;
        // The arguments are passed as a braced list, whose length is fixed where it is written, so
        // each count has its own call.
        switch (args.size()) {
            case 0:
                ok = call(m, line->function.c_str(), {}, &r, results.id());
                break;
            case 1:
                ok = call(m, line->function.c_str(), {args[0]}, &r, results.id());
                break;
            default:
                ok = call(m, line->function.c_str(), {args[0], args[1]}, &r, results.id());
        }
        std::vector<int> msgs = messages();
        ASSERT_TRUE(ok) << (msgs.empty() ? 0 : msgs.back());
        EXPECT_EQ(show(&r), line->expect);
        ++ran;
    }
    // Without this the test would pass even if no run line matched.
    EXPECT_GT(ran, 0);
}

}  // namespace
