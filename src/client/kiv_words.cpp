// The command table of kiv and the checks of its words.
#include "client/kiv_words.h"

#include <algorithm>

namespace {

// The start options: the name, whether a value follows, and what the host
// gets (nullptr: nothing).
struct StartOption {
    std::string_view name;
    bool value;
    // For an option that takes a value, nullptr here also means that kiv_read_start stores the
    // value as the password instead of passing it on.
    const char* ci;
};

// Names are matched after the leading "-" or "/" is cut off, so "/d" and "-d" find the same row
// and both reach the host as "-d".
const StartOption kStartOptions[] = {
    {"d", true, "-d"},         {"h", true, "-h"},
    {"n", true, "-n"},         {"r", true, "-r"},
    {"f", true, "-f"},         {"q", false, "-q"},
    {"m", false, "-m"},        {"pw", true, nullptr},
    {"nogui", false, nullptr}, {"deprecated", false, nullptr},
    {"rc", false, nullptr},
};

}  // namespace

const std::vector<KivCommand>& kiv_commands() {
    // Built on the first call and never changed afterwards, so pointers to its rows stay valid
    // between calls. The two numbers are the least and most words after the command's name; -1
    // means no upper limit.
    static const std::vector<KivCommand> table = {
        {"start", KivRun::Start, 0, -1, "kiv start -d DB [-h HOST] [-n USER] [-r ROLE] [-q]",
         "starts a session; prints its address"},
        {"stop", KivRun::Stop, 0, 0, "kiv stop", "ends the session"},
        {"create", KivRun::Relay, 1, 1, "kiv create OBJ", "creates a version"},
        {"derive", KivRun::Relay, 2, 2, "kiv derive OBJ VERSION", "derives version VERSION of OBJ"},
        {"delete", KivRun::Relay, 1, 1, "kiv delete OBJ", "deletes a version"},
        {"list", KivRun::Relay, 0, 1, "kiv list [PATTERN]",
         "lists the versions (matching PATTERN)"},
        {"history", KivRun::Relay, 1, 1, "kiv history OBJ", "lists the predecessors, oldest first"},
        {"get", KivRun::Relay, 1, 2, "kiv get OBJ [ATTR]",
         "prints the attributes, or ATTR's value"},
        {"set", KivRun::Relay, 3, 3, "kiv set OBJ ATTR VALUE",
         "sets ATTR (VALUE -: standard input)"},
        {"relate", KivRun::Relay, 3, 3, "kiv relate FROM NAME TO", "relates FROM to TO by NAME"},
        {"unrelate", KivRun::Relay, 3, 3, "kiv unrelate FROM NAME TO", "removes that relation"},
        {"bind", KivRun::Relay, 2, 3, "kiv bind PROJECT OBJ [PARENT]",
         "binds OBJ into PROJECT (under PARENT)"},
        {"unbind", KivRun::Relay, 2, 2, "kiv unbind PROJECT OBJ", "removes OBJ from PROJECT"},
        {"members", KivRun::Relay, 1, 1, "kiv members PROJECT", "lists the members of PROJECT"},
        {"message", KivRun::Message, 3, -1, "kiv message -d ?DBNAME TEXT",
         "tells the sessions of a database"},
        {"dcm", KivRun::Missing, 0, -1, "kiv dcm /receive ...",
         "receives a change package (not available)"},
        {"help", KivRun::Help, 0, 0, "kiv help", "lists the commands"},
    };
    return table;
}

const KivCommand* kiv_find_command(std::string_view name) {
    const auto& table = kiv_commands();
    // The comparison is exact and case-sensitive, with no abbreviations.
    auto it = std::find_if(table.begin(), table.end(),
                           [&](const KivCommand& c) { return c.name == name; });
    return it == table.end() ? nullptr : &*it;
}

std::string kiv_help_text() {
    std::size_t width = 0;
    // A first pass finds the widest usage, so the second can align the descriptions in one column.
    for (const auto& c : kiv_commands()) width = std::max(width, c.usage.size());
    std::string text = "usage: kiv COMMAND WORDS\n";
    for (const auto& c : kiv_commands()) {
        text += "  ";
        text += c.usage;
        // Cannot go below zero, as width is the largest usage size. The start usage is 50
        // characters wide, so "kiv stop" with 8 gets 50 + 2 - 8 = 44 blanks and start itself gets
        // 2.
        text.append(width + 2 - c.usage.size(), ' ');
        text += c.what;
        text += '\n';
    }
    text +=
        "OBJ is name:version:type:subsystem (version, type and subsystem may be left out).\n"
        "Results go to standard output, one per line, the engine's messages to standard\n"
        "error; the exit code is 0 on success, else 1. The session is the one KIV_ADDR\n"
        "names, else the last one started. The password of start comes from\n"
        "KIV_PASSWORD, else from -pw, else from a prompt on the terminal.\n";
    return text;
}

std::optional<const KivCommand*> kiv_check_words(const std::vector<std::string>& words,
                                                 std::string* error) {
    // Must come before the lookup, which reads words[0].
    if (words.empty()) {
        *error = "usage: kiv COMMAND WORDS (kiv help lists the commands)";
        return std::nullopt;
    }
    const KivCommand* c = kiv_find_command(words[0]);
    if (!c) {
        *error = "unknown command '" + words[0] + "' (kiv help lists the commands)";
        return std::nullopt;
    }
    // The command's own name is not counted: "get OBJ" gives n = 1, within get's range of 1 to 2.
    int n = static_cast<int>(words.size()) - 1;
    if (n < c->min_words || (c->max_words >= 0 && n > c->max_words)) {
        *error = "usage: " + std::string(c->usage);
        return std::nullopt;
    }
    return c;
}

bool kiv_is_option(std::string_view word) {
    // Rules out a lone "-" or "/", and keeps word[0] from being read on an empty word.
    if (word.size() < 2) return false;
    if (word[0] == '-') return true;
    // The search starts behind the leading "/": "/d" and "/data" are options, "/srv/db" is not.
    return word[0] == '/' && word.find('/', 1) == std::string_view::npos;
}

std::optional<KivStartWords> kiv_read_start(const std::vector<std::string>& words,
                                            std::string* error) {
    KivStartWords out;
    // Options may come in any order. A repeated one is passed to the host each time, while
    // database, pref_file and password keep the last value.
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (!kiv_is_option(w)) {
            *error = "start takes no word '" + w + "'";
            return std::nullopt;
        }
        std::string_view name = std::string_view(w).substr(1);
        const StartOption* o = nullptr;
        for (const auto& s : kStartOptions)
            if (s.name == name) o = &s;
        if (!o) {
            *error = "start has no option " + w;
            return std::nullopt;
        }
        if (!o->value) {
            if (o->ci) out.ci_args.emplace_back(o->ci);
            continue;
        }
        // Checked before the index moves on, so the read of the next word stays in range.
        if (i + 1 == words.size()) {
            *error = "start: " + w + " needs a value";
            return std::nullopt;
        }
        // Taken as it stands, even if it begins with "-" or "/"; advancing i keeps the loop from
        // reading it as an option.
        const std::string& value = words[++i];
        if (o->ci) {
            out.ci_args.emplace_back(o->ci);
            out.ci_args.push_back(value);
            if (o->name == "d") out.database = value;
            if (o->name == "f") out.pref_file = value;
        } else {
            out.password = value;
            // Counted from the first word after "start": in "-d db -pw x" the index is 3.
            out.password_word = static_cast<int>(i);
        }
    }
    return out;
}

std::optional<KivMessageWords> kiv_read_message(const std::vector<std::string>& words,
                                                std::string* error) {
    // The size test comes first because the others read words[0] and words[1]. A lone "?" is
    // refused since no name follows it.
    if (words.size() < 3 || (words[0] != "-d" && words[0] != "/d") || words[1].empty() ||
        words[1] == "?") {
        *error = "usage: kiv message -d ?DBNAME TEXT";
        return std::nullopt;
    }
    KivMessageWords out{words[1], words[2]};
    // Further words are joined with single blanks, so "-d ?db big news" gives the text "big news".
    for (std::size_t i = 3; i < words.size(); ++i) out.text += " " + words[i];
    return out;
}
