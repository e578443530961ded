#include "emi/format.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>

#include "emi/catalogue.h"
#include "emi/emi.h"

namespace {

constexpr std::size_t kMaxFile = 255;
constexpr std::size_t kMarkerBound = 13;  // longer than every marker below
constexpr const char kBadArg[] = "<BAD ARG>";
constexpr const char kNegArg[] = "<NEG ARG>";
constexpr const char kTooBig[] = "<ARG TOOBIG>";

char g_file[kMaxFile + 1];
int g_line;

// The number of a placeholder, read as strtol reads a decimal number (leading
// white space and a sign allowed, saturating on overflow) from the text after
// a '%'. Without digits the number is 0 and nothing is taken.
struct Placeholder {
    long number;
    std::size_t taken;
};

Placeholder read_placeholder(std::string_view rest) {
    std::size_t i = 0;
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    bool negative = false;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) negative = rest[i++] == '-';
    std::size_t digits = i;
    long n = 0;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        int d = rest[i] - '0';
        n = n > (LONG_MAX - d) / 10 ? LONG_MAX : n * 10 + d;  // still too big, or negative
    }
    if (i == digits) return {0, 0};
    return {negative ? -n : n, i};
}

std::size_t usable_args(std::span<const std::string> args) {
    return std::min<std::size_t>(args.size(), EMI_MAXARGS);
}

}  // namespace

void emi_set_context(std::string_view file, int line) {
    std::size_t n = std::min(file.size(), kMaxFile);
    file.copy(g_file, n);
    g_file[n] = '\0';
    g_line = line;
}

const char* emi_cur_file() {
    return g_file;
}
void emi_clear_file() {
    g_file[0] = '\0';
}
int emi_cur_line() {
    return g_line;
}
int* emi_cur_line_ptr() {
    return &g_line;
}

std::optional<std::string> emi_find_msg(int msgno) {
    const char* stored = emi_catalogue_text(msgno);
    if (stored == nullptr) return std::nullopt;
    std::string text;
    for (const char* p = stored; *p != '\0' && *p != '\n'; ++p) {
        if (p[0] == '\\' && p[1] == 'n') {
            text += '\n';
            ++p;
        } else {
            text += *p;
        }
    }
    if (text.empty()) return std::nullopt;
    return text;
}

std::size_t emi_subst_len(std::string_view text, std::span<const std::string> args) {
    std::size_t count = usable_args(args);
    std::size_t len = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        ++len;
        if (text[i] != '%') continue;
        Placeholder ph = read_placeholder(text.substr(i + 1));
        if (ph.number < 1 || static_cast<unsigned long>(ph.number) > count) {
            len += kMarkerBound;
        } else {
            len += args[ph.number - 1].size();
        }
        len += ph.taken;
        i += ph.taken;
    }
    return len;
}

std::string emi_subst_args(std::string_view text, std::span<const std::string> args) {
    std::size_t count = usable_args(args);
    std::string out = emi_fileline_prefix();
    out.reserve(out.size() + emi_subst_len(text, args) + 2);
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (escaped || (c != '\\' && c != '%')) {
            out += c;
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else {
            Placeholder ph = read_placeholder(text.substr(i + 1));
            if (ph.number == 0) {
                out += kBadArg;
            } else if (ph.number < 0) {
                out += kNegArg;
            } else if (static_cast<unsigned long>(ph.number) > count) {
                out += kTooBig;
            } else {
                out += args[ph.number - 1];
            }
            i += ph.taken;
        }
    }
    return out;
}

std::string emi_fileline_prefix() {
    if (std::getenv("FILELINE") == nullptr) return {};
    return std::string(g_file) + "(" + std::to_string(g_line) + "): ";
}

void emi_internal_error(std::string_view text) {
    emi_print_raw(emi_fileline_prefix() + "Internal error: " + std::string(text));
}

void emi_print_raw(std::string_view text) {
    std::string copy(text);
    emi_default_sev1(1, 0, copy.c_str());
}
