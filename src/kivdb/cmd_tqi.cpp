// The kivdb commands that hand their words to a Taqen function run by the
// generic interpreter: upgrade and sa_mdlinst.
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/product.h"
#include "dbutil/kstrenv.h"
#include "emi/console.h"
#include "kivdb/admin.h"
#include "kivdb/commands.h"
#include "platform/process.h"

namespace {

constexpr std::size_t kMaxArgText = 4097;

void usage_upgrade() {
    message_print(MSG_OUT,
                  "\nusage: kivdb upgrade\n       [/f model_file]\n       [/m "
                  "model1[,model2,...]]\n       [/w]\n       [/db_update_only]\n       [/v]\n  "
                  "     [/url server_url]\n       [/l log_file]\n       database_path1 "
                  "[database_path2  ...]\n\n");
}

bool admitted(const char* refusal) {
    if (kivdbut_check_admin_user()) return true;
    if (errno == 0) message_print(MSG_ERROR, refusal, kivdbut_admin_name().c_str());
    return false;
}

// A word as the receiving function splits it back: as it stands unless it
// holds a blank, a tab or a double quote; then in double quotes, with a
// backslash before each double quote and backslash.
std::string quote_word(std::string_view word) {
    if (!word.empty() && word.find_first_of(" \t\"") == std::string_view::npos)
        return std::string(word);
    std::string out = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

// The words after the command word joined by blanks, each quoted as it
// needs; nullopt after a message when they pass the limit, so that no run
// sees a part of them.
std::optional<std::string> join_words(std::span<const char* const> words) {
    std::string text;
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string word = quote_word(words[i]);
        std::size_t more = (text.empty() ? 0 : 1) + word.size();
        if (text.size() + more > kMaxArgText) {
            message_print(MSG_ERROR, "Command (%s %s) is too long.\n", text.c_str(), words[i]);
            return std::nullopt;
        }
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

// Runs kiv_tqi with those of the libraries that the home ships, the module,
// the function and the argument text; the interpreter's exit code, or 1.
int run_tqi(std::initializer_list<const char*> libraries, const char* module, const char* function,
            const std::string& text) {
    std::vector<std::string> argv{Path_AddName(prod_GetBindir().value_or(""), "kiv_tqi")};
    std::string lib = Path_AddName(prod_GetHome(), "lib");
    for (const char* l : libraries) {
        std::string path = Path_AddName(lib, l);
        if (!Path_IsFile(path)) continue;
        argv.push_back("-l");
        argv.push_back(path);
    }
    argv.insert(argv.end(), {module, function, text});
    message_print(MSG_DEBUG, "About to execute command: %s\n", plat_join_command(argv).c_str());
    std::fflush(nullptr);
    auto status = plat_run(argv);
    if (!status) {
        message_print(MSG_ERROR, "Cannot run %s.\n", argv[0].c_str());
        return 1;
    }
    return plat_status_signaled(*status) ? 1 : plat_status_code(*status);
}

}  // namespace

// A refusal or a usage error exits with 1: only the interpreter's own
// success gives 0.
int kivdb_cmd_upgrade(std::span<const char* const> words) {
    if (words.size() <= 1) {
        usage_upgrade();
        return 1;
    }
    if (!admitted("Must be user %s to upgrade a database. \n")) return 1;
    auto text = join_words(words);
    if (!text) return 1;
    if (!KstrEnv_SetEnv()) {
        message_print(MSG_ERROR, "Could not set Kestrion environment.");
        return 1;
    }
    return run_tqi({"cilib.a", "libAPItq.a", "uislib.a", "upgrade.a"}, "upgrade", "start_upgrade",
                   *text);
}

bool kivdb_cmd_sa_mdlinst(std::span<const char* const> words) {
    if (!admitted("Must be user %s to install model. \n")) return false;
    auto text = join_words(words);
    return text && run_tqi({"sa_mdlinst.a", "kivlib.a", "rfclib.a", "libAPItq.a"}, "sa_mdlinst",
                           "sa_mdl_install", *text) == 0;
}
