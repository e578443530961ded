#include "base/pref.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/env.h"
#include "base/path.h"
#include "base/product.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/process.h"

namespace {

constexpr std::size_t kHostNameMax = 63;
constexpr std::size_t kDatabaseMax = 512;
constexpr std::size_t kCliKeyMax = 252;
constexpr std::string_view kCliPrefix = "Cli.";
// The database option keeps the database directory "db" in memory, below
// the path that the user's file holds.
constexpr std::string_view kDbSuffix = "/db";

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool is_white(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view strip_left(std::string_view s) {
    while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view strip_right(std::string_view s) {
    while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view strip(std::string_view s) {
    return strip_right(strip_left(s));
}

std::string cut_name(std::string_view name) {
    return std::string(name.substr(0, PREF_NAME_MAX));
}

PREF_SECTION* find_section(PREF& pref, std::string_view name) {
    for (auto& s : pref.sections)
        if (same_name(s.name, name)) return &s;
    return nullptr;
}

const PREF_SECTION* find_section(const PREF& pref, std::string_view name) {
    return find_section(const_cast<PREF&>(pref), name);
}

PREF_SECTION& add_section(PREF& pref, std::string_view name) {
    if (PREF_SECTION* s = find_section(pref, cut_name(name))) return *s;
    pref.sections.push_back({cut_name(name), {}});
    return pref.sections.back();
}

const PREF_KEY* find_key(const PREF& pref, std::string_view section, std::string_view key) {
    const PREF_SECTION* s = find_section(pref, section);
    if (!s) return nullptr;
    for (const auto& k : s->keys)
        if (same_name(k.name, key)) return &k;
    return nullptr;
}

const PREF_KEY* key_at(const PREF& pref, std::string_view section, int index) {
    const PREF_SECTION* s = find_section(pref, section);
    if (!s || index < 0 || static_cast<std::size_t>(index) >= s->keys.size()) return nullptr;
    return &s->keys[static_cast<std::size_t>(index)];
}

// Sets a key: an existing one (other than a comment) is taken out and
// appended again with the new value, so a changed key moves to the end of
// its section; then the mode decides the write flag.
void set_key(PREF_SECTION& section, std::string_view key, std::string_view value, int mode) {
    PREF_KEY record{cut_name(key), std::string(value), false};
    bool existed = false, changed = false;
    if (record.name != PREF_COMMENT) {
        for (auto it = section.keys.begin(); it != section.keys.end(); ++it) {
            if (same_name(it->name, record.name)) {
                existed = true;
                changed = it->value != value;
                record.name = std::move(it->name);
                record.write = it->write;
                section.keys.erase(it);
                break;
            }
        }
    }
    if (mode == PREF_NOSAVE)
        record.write = false;
    else if (mode == PREF_SAVE)
        record.write = true;
    else if (mode == PREF_SAVE_IF_CHANGED && existed && changed)
        record.write = true;
    section.keys.push_back(std::move(record));
}

// The lines of a file as a reader of at most 4096 characters a time sees
// them: a longer line comes in pieces, and each piece keeps its line end.
std::vector<std::string_view> read_pieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::size_t len = end == std::string_view::npos ? text.size() : end + 1;
        len = std::min(len, PREF_LINE_MAX);
        pieces.push_back(text.substr(0, len));
        text.remove_prefix(len);
    }
    return pieces;
}

// Reads one logical line of a file into the store.
void load_line(PREF& pref, PREF_SECTION*& current, const char* default_section,
               std::string_view line, int mode) {
    auto section = [&]() -> PREF_SECTION* {
        if (!current && default_section) current = &add_section(pref, default_section);
        return current;
    };
    char first = line.front();
    if (first == '!' || first == '#' || first == ';') {
        if (PREF_SECTION* s = section()) set_key(*s, PREF_COMMENT, line, mode);
        return;
    }
    if (first == '[' && line.back() == ']') {
        if (line.size() < 3) return;
        std::string_view name = strip(line.substr(1, line.size() - 2));
        if (!name.empty()) current = &add_section(pref, name);
        return;
    }
    std::size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) return;
    if (PREF_SECTION* s = section())
        set_key(*s, strip_right(line.substr(0, sep)), strip_left(line.substr(sep + 1)), mode);
}

std::optional<std::string> read_file(const char* file) {
    Fd fd(::open(file, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    return fs_read_all(fd.get());
}

// True when path is a regular file that holds exactly text.
bool holds_already(const std::string& path, const struct stat& st, std::string_view text) {
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(text.size())) return false;
    auto now = read_file(path.c_str());
    return now && *now == text;
}

// Replaces the file with text: written beside it, every write checked,
// synced, renamed over it; the old file keeps its mode, and through a link
// its target is replaced, not the link. A file that holds the text already
// is left as it is: most saves (every session start saves the user's file)
// change nothing, and a sync of the disk can take long.
bool replace_file(const char* file, std::string_view text) {
    std::string target = file;
    struct stat st;
    if (::lstat(file, &st) == 0 && S_ISLNK(st.st_mode)) {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(file, nullptr), &std::free);
        if (real) target = real.get();
    }
    mode_t mode;
    if (::stat(target.c_str(), &st) == 0) {
        if (holds_already(target, st, text)) return true;
        mode = st.st_mode & 07777;
    } else {
        mode = fs_creation_mode(0666);
    }
    return fs_replace_file(target, text, mode);
}

// The file form of Options/database: without the "/db" that the memory
// form ends in. A value that doesn't end so (such as "db" alone) is
// written as it stands.
std::string database_file_form(const std::string& value) {
    if (value.size() >= kDbSuffix.size() &&
        std::string_view(value).substr(value.size() - kDbSuffix.size()) == kDbSuffix)
        return value.substr(0, value.size() - kDbSuffix.size());
    return value;
}

bool is_integer_text(std::string_view v) {
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
    if (v.empty()) return false;
    for (char c : v)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool is_real_text(const std::string& v) {
    bool digit = false;
    for (char c : v) {
        if (std::isdigit(static_cast<unsigned char>(c)))
            digit = true;
        else if (std::string_view("+-.eE").find(c) == std::string_view::npos)
            return false;
    }
    if (!digit) return false;
    char* end = nullptr;
    std::strtod(v.c_str(), &end);
    return end && *end == '\0';
}

// ---- the product store ----

struct ProductPrefs {
    PREF store;
    std::string file;  // the user's file, "" until named
};

ProductPrefs& product() {
    static ProductPrefs p;
    return p;
}

}  // namespace

// ---- the store --------------------------------------------------------------

bool Pref_Create(PREF& out, std::initializer_list<PrefEntry> entries) {
    out = PREF{};
    for (const auto& e : entries) {
        if (!e.section) break;
        Pref_Set(out, e.section, e.key ? e.key : "", e.key ? e.value : nullptr, PREF_NOSAVE);
    }
    return true;
}

bool Pref_Load(PREF& pref, const char* file, const char* default_section, int mode) {
    if (!file) {
        errno = EINVAL;
        return false;
    }
    auto text = read_file(file);
    if (!text) return false;
    auto pieces = read_pieces(*text);
    PREF_SECTION* current = nullptr;
    for (std::size_t i = 0; i < pieces.size();) {
        std::string line(strip(pieces[i++]));
        if (line.empty()) continue;
        // Lines that begin with white space continue the line before them.
        while (i < pieces.size() && is_white(pieces[i].front())) {
            std::string_view more = strip(pieces[i++]);
            if (!more.empty() && line.size() + 1 + more.size() < PREF_LINE_MAX) {
                line += ' ';
                line += more;
            }
        }
        load_line(pref, current, default_section, line, mode);
    }
    return true;
}

bool Pref_Save(const PREF& pref, const char* file) {
    if (!file) {
        errno = EINVAL;
        return false;
    }
    std::string text;
    bool first = true;
    for (const auto& s : pref.sections) {
        bool any = false;
        for (const auto& k : s.keys) any = any || k.write;
        if (!any) continue;
        if (!first) text += '\n';
        first = false;
        text += "[" + s.name + "]\n";
        for (const auto& k : s.keys) {
            if (!k.write) continue;
            if (k.name == PREF_COMMENT) {
                text += k.value + "\n";
                continue;
            }
            bool database = s.name == "Options" && k.name == "database";
            text += k.name + " = " + (database ? database_file_form(k.value) : k.value) + "\n";
        }
    }
    return replace_file(file, text);
}

bool Pref_Merge(PREF& dest, const PREF& source) {
    for (const auto& s : source.sections)
        for (const auto& k : s.keys)
            if (k.write) Pref_Set(dest, s.name, k.name, k.value.c_str(), PREF_SAVE);
    return true;
}

std::optional<std::string> Pref_Get(const PREF& pref, std::string_view section,
                                    std::string_view key) {
    if (const PREF_KEY* k = find_key(pref, section, key)) return k->value;
    return std::nullopt;
}

std::string Pref_GetDflt(const PREF& pref, std::string_view section, std::string_view key,
                         std::string_view dflt) {
    const PREF_KEY* k = find_key(pref, section, key);
    return k ? k->value : std::string(dflt);
}

int Pref_GetInteger(const PREF& pref, std::string_view section, std::string_view key) {
    return Pref_GetIntegerDflt(pref, section, key, 0);
}

int Pref_GetIntegerDflt(const PREF& pref, std::string_view section, std::string_view key,
                        int dflt) {
    const PREF_KEY* k = find_key(pref, section, key);
    if (!k) return dflt;
    long n = std::strtol(k->value.c_str(), nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

double Pref_GetReal(const PREF& pref, std::string_view section, std::string_view key, double dflt) {
    const PREF_KEY* k = find_key(pref, section, key);
    return k ? std::strtod(k->value.c_str(), nullptr) : dflt;
}

bool Pref_GetBoolean(const PREF& pref, std::string_view section, std::string_view key) {
    return Pref_GetBooleanDflt(pref, section, key, false);
}

bool Pref_GetBooleanDflt(const PREF& pref, std::string_view section, std::string_view key,
                         bool dflt) {
    const PREF_KEY* k = find_key(pref, section, key);
    return k ? same_name(k->value, "TRUE") : dflt;
}

bool Pref_Set(PREF& pref, std::string_view section, std::string_view key, const char* value,
              int mode) {
    PREF_SECTION& s = add_section(pref, section);
    if (value) set_key(s, key, value, mode);
    return true;
}

bool Pref_SetInteger(PREF& pref, std::string_view section, std::string_view key, int value,
                     int mode) {
    return Pref_Set(pref, section, key, std::to_string(value).c_str(), mode);
}

bool Pref_SetReal(PREF& pref, std::string_view section, std::string_view key, double value,
                  int mode) {
    char text[512];
    std::snprintf(text, sizeof text, "%f", value);
    return Pref_Set(pref, section, key, text, mode);
}

bool Pref_SetBoolean(PREF& pref, std::string_view section, std::string_view key, bool value,
                     int mode) {
    return Pref_Set(pref, section, key, value ? "TRUE" : "FALSE", mode);
}

bool Pref_RemoveKey(PREF& pref, std::string_view section, std::string_view key) {
    if (PREF_SECTION* s = find_section(pref, section)) {
        for (auto it = s->keys.begin(); it != s->keys.end(); ++it) {
            if (same_name(it->name, key)) {
                s->keys.erase(it);
                break;
            }
        }
    }
    return true;
}

bool Pref_IsSection(const PREF& pref, std::string_view section) {
    return find_section(pref, section) != nullptr;
}

bool Pref_IsThere(const PREF& pref, std::string_view section, std::string_view key) {
    return find_key(pref, section, key) != nullptr;
}

int Pref_GetCount(const PREF& pref, std::string_view section) {
    const PREF_SECTION* s = find_section(pref, section);
    return s ? static_cast<int>(s->keys.size()) : 0;
}

std::optional<std::string> Pref_GetOffset(const PREF& pref, std::string_view section, int index) {
    const PREF_KEY* k = key_at(pref, section, index);
    if (!k) return std::nullopt;
    return k->name + "=" + k->value;
}

std::optional<std::string> Pref_GetOffsetName(const PREF& pref, std::string_view section,
                                              int index) {
    const PREF_KEY* k = key_at(pref, section, index);
    if (!k) return std::nullopt;
    return k->name;
}

std::optional<std::string> Pref_GetOffsetValue(const PREF& pref, std::string_view section,
                                               int index) {
    const PREF_KEY* k = key_at(pref, section, index);
    if (!k) return std::nullopt;
    return k->value;
}

PrefType Pref_GetType(const PREF& pref, std::string_view section, std::string_view key) {
    const PREF_KEY* k = find_key(pref, section, key);
    if (!k) return PREF_TYPE_MISSING;
    if (same_name(k->value, "TRUE") || same_name(k->value, "FALSE")) return PREF_TYPE_BOOLEAN;
    if (is_integer_text(k->value)) return PREF_TYPE_INTEGER;
    if (is_real_text(k->value)) return PREF_TYPE_REAL;
    return PREF_TYPE_TEXT;
}

std::vector<std::string> Pref_GetSection(const PREF& pref, std::string_view section) {
    std::vector<std::string> lines;
    if (const PREF_SECTION* s = find_section(pref, section))
        for (const auto& k : s->keys) lines.push_back(k.name + "=" + k.value);
    return lines;
}

// ---- the product preferences -----------------------------------------------

bool pref_SetFileName(const char* path) {
    std::string name;
    if (path) {
        auto absolute = Path_MakeAbsolute(path);
        if (!absolute) return false;
        name = *absolute;
    } else {
        name = Path_AddName(Path_GetHome("").value_or("/"), "kiv.ini");
    }
    product().file = name;
    return Env_Set("KIV_PREF_FILE", name);
}

std::string pref_GetFileName() {
    return product().file;
}

bool pref_Init(std::initializer_list<PrefEntry> entries) {
    auto host = host_name();
    if (!host) return false;
    host->resize(std::min(host->size(), kHostNameMax));
    std::string home = prod_GetHome();
    std::string login = Env_GetLogin();
    auto user_home = Path_GetHome("");

    PREF store;
    Pref_Create(store,
                {
                    {"Options", "database", "/database"},
                    {"Options", "focus_asm", "TQ/model/TQ/1"},
                    {"Options", "initial_role", ""},
                    {"Options", "verbosity", "0"},
                    {"Options", "ui_database_dir", ""},
                    {"Options", "pt_only_mode", "FALSE"},
                    {"Options", "engine_host", host->c_str()},
                    {"Options", "Proj.width", "610"},
                    {"Options", "Proj.height", "400"},
                    {"Options", "Message.width", "500"},
                    {"Options", "Message.height", "300"},
                    {"Options", "Hist.width", "600"},
                    {"Options", "Hist.height", "400"},
                    {"Options", "Object.shadowThickness", "1"},
                    {"Startup information", "EngineType", "NT"},
                    {"UNIX information", "User", login.c_str()},
                    {"Options", "remote_client", "TRUE"},
                    {"Options", "DefaultFontHeight", "14"},
                    {"Startup information", "Command", "${KIV_HOME}/bin/util/kiv_seng %s %s %s %s"},
                    {"Options", "option_separators", "- /"},
                    {"Options", "make_format", "nmake"},
                    {"UNIX information", "Home", user_home ? user_home->c_str() : nullptr},
                    {"Engine environment variables", "KIV_HOME", home.c_str()},
                });
    for (const auto& e : entries) {
        if (!e.section) break;
        Pref_Set(store, e.section, e.key ? e.key : "", e.key ? e.value : nullptr, PREF_NOSAVE);
    }
    std::string system_file = Path_AddName(home, "etc/kiv") + ".ini";
    Pref_Load(store, system_file.c_str(), "Options", PREF_NOSAVE);
    if (product().file.empty()) pref_SetFileName(nullptr);
    Pref_Load(store, product().file.c_str(), "Options", PREF_SAVE);
    product().store = std::move(store);
    return true;
}

bool pref_Write(const char* file) {
    const char* target = (file && *file) ? file : product().file.c_str();
    if (!*target) {
        errno = ENOENT;
        return false;
    }
    return Pref_Save(product().store, target);
}

std::optional<std::string> pref_Get(std::string_view section, std::string_view key) {
    const PREF& store = product().store;
    if (prod_GetModeTty() == 1 && key.size() < kCliKeyMax) {
        std::string cli = std::string(kCliPrefix) + std::string(key);
        if (auto value = Pref_Get(store, section, cli)) return value;
    }
    return Pref_Get(store, section, key);
}

bool pref_IsThere(std::string_view section, std::string_view key) {
    return Pref_IsThere(product().store, section, key);
}
bool pref_GetBoolean(std::string_view section, std::string_view key) {
    return Pref_GetBoolean(product().store, section, key);
}
bool pref_GetBooleanDflt(std::string_view section, std::string_view key, bool dflt) {
    return Pref_GetBooleanDflt(product().store, section, key, dflt);
}
int pref_GetInteger(std::string_view section, std::string_view key) {
    return Pref_GetInteger(product().store, section, key);
}
PrefType pref_GetType(std::string_view section, std::string_view key) {
    return Pref_GetType(product().store, section, key);
}
int pref_GetCount(std::string_view section) {
    return Pref_GetCount(product().store, section);
}
bool pref_Set(std::string_view section, std::string_view key, const char* value, int mode) {
    return Pref_Set(product().store, section, key, value, mode);
}
bool pref_SetBoolean(std::string_view section, std::string_view key, bool value, int mode) {
    return Pref_SetBoolean(product().store, section, key, value, mode);
}
bool pref_SetInteger(std::string_view section, std::string_view key, int value, int mode) {
    return Pref_SetInteger(product().store, section, key, value, mode);
}
std::optional<std::string> pref_GetOffset(std::string_view section, int index) {
    return Pref_GetOffset(product().store, section, index);
}
std::optional<std::string> pref_GetOffsetName(std::string_view section, int index) {
    return Pref_GetOffsetName(product().store, section, index);
}
std::optional<std::string> pref_GetOffsetValue(std::string_view section, int index) {
    return Pref_GetOffsetValue(product().store, section, index);
}
std::vector<std::string> pref_GetSection(std::string_view section) {
    return Pref_GetSection(product().store, section);
}

bool pref_FixDatabaseOption() {
    auto value = Pref_Get(product().store, "Options", "database");
    if (!value) {
        errno = ENOENT;
        return false;
    }
    std::string db = value->substr(0, kDatabaseMax);
    if (Path_GetNameLast(db) == "db") return true;
    db += db.ends_with('/') ? "db" : kDbSuffix;
    return Pref_Set(product().store, "Options", "database", db.c_str(), PREF_SAVE);
}
