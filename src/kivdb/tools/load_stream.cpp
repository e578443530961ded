// The reader of the dump text form.
#include "kivdb/tools/load_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "emi/console.h"

namespace {

// Turns the dump text form into values, one character at a time. Bytes move from read() into one
// shared Reader and from there through dbu_load_getc, on which the line, number, payload and field
// readers are built. Calls must follow the order of the stream: a table line, then for each record
// rs, its fields and re, and at last tblend. The record count starts at zero with the table line,
// grows at re and is compared at tblend. A mismatch ends in dbu_load_fail, which does not return,
// so the code after such a check can rely on it.
struct Reader {
    int fd = 0;
    char buf[1 << 16];
    std::size_t pos = 0, len = 0;
    bool eof = false;
    int pushed = -2;  // -2: nothing pushed back
    long records = 0;
};

Reader& r() {
    static Reader reader;
    return reader;
}

int raw_getc() {
    Reader& in = r();
    if (in.pos == in.len) {
        if (in.eof) return -1;
        ssize_t n;
        // A read broken off by a signal is repeated; without this, EINTR would be taken for a
        // failed input.
        do n = ::read(in.fd, in.buf, sizeof in.buf);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            // The end is remembered, so later calls answer -1 without reading the descriptor
            // again.
            in.eof = true;
            if (n < 0) dbu_load_fail();
            return -1;
        }
        in.pos = 0;
        in.len = static_cast<std::size_t>(n);
    }
    // The cast keeps bytes from 128 up positive, so byte 255 is not mistaken for the -1 of the
    // end.
    return static_cast<unsigned char>(in.buf[in.pos++]);
}

// The rest of the line, at most max characters; longer lines are illegal.
std::string rest_of_line(std::size_t max) {
    std::string s;
    for (int c; (c = dbu_load_getc()) != '\n';) {
        if (c < 0 || s.size() >= max) dbu_load_fail();
        s += static_cast<char>(c);
    }
    return s;
}

// Decimal digits up to the line end, bounded by max.
std::size_t read_length(std::size_t max) {
    std::size_t n = 0;
    int digits = 0;
    for (int c; (c = dbu_load_getc()) != '\n'; ++digits) {
        // The end of input (-1) fails the digit test as well. Twelve digits at most keep the sum
        // far below the limit of a 64-bit size, so it cannot wrap before it is compared with max.
        if (c < '0' || c > '9' || digits >= 12) dbu_load_fail();
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (digits == 0 || n > max) dbu_load_fail();
    return n;
}

// Payload characters, skipping the line feeds between payload lines.
int payload_getc() {
    int c;
    // Line feeds are skipped only ahead of a character, so the one after the last payload
    // character stays unread for the closing "\nte\n" or "\nbe\n".
    while ((c = dbu_load_getc()) == '\n') {
    }
    if (c < 0) dbu_load_fail();
    return c;
}

}  // namespace

void dbu_load_set_input(int fd) {
    Reader& in = r();
    in.fd = fd;
    in.pos = in.len = 0;
    in.eof = false;
    in.pushed = -2;
}

void dbu_load_fail() {
    message_print(MSG_ERROR, "Illegal data in input stream, aborting\n");
    std::exit(1);
}

int dbu_load_getc() {
    Reader& in = r();
    // A pushed-back -1 counts as a character here, which is why the empty mark is -2: callers may
    // peek at the end of input and put it back.
    if (in.pushed != -2) {
        int c = in.pushed;
        in.pushed = -2;
        return c;
    }
    int c;
    while ((c = raw_getc()) == '\r') {
    }
    return c;
}

// There is one slot, so a second call before the next dbu_load_getc overwrites the first
// character.
void dbu_load_ungetc(int c) {
    r().pushed = c;
}

void dbu_load_expect(char c) {
    if (dbu_load_getc() != static_cast<unsigned char>(c)) dbu_load_fail();
}

void dbu_load_expect_str(std::string_view text) {
    for (char c : text) dbu_load_expect(c);
}

// Only one character can be put back, so a key is matched by peeking one
// character and committing to the key when it matches the first one; the
// keys that share a first letter ("table", "tblend") are told apart by
// their callers reading them in the order the format fixes.
std::optional<std::string> dbu_load_header(std::string_view key, char separator) {
    // The key must not be empty. Once its first character matches, any later difference is illegal
    // data and no longer a nullopt.
    int c = dbu_load_getc();
    if (c != static_cast<unsigned char>(key[0])) {
        dbu_load_ungetc(c);
        return std::nullopt;
    }
    dbu_load_expect_str(key.substr(1));
    dbu_load_expect(separator);
    return rest_of_line(256);
}

std::optional<std::string> dbu_load_version() {
    return dbu_load_header("version", ' ');
}
std::optional<std::string> dbu_load_platform() {
    return dbu_load_header("platform", ' ');
}
std::optional<std::string> dbu_load_schemaversion() {
    return dbu_load_header("schemaversion", ' ');
}

std::optional<std::string> dbu_load_next_table() {
    int c = dbu_load_getc();
    dbu_load_ungetc(c);
    // Only the first letter is peeked at: a line that starts with "t" but not with "table " ends
    // the program.
    if (c != 't') return std::nullopt;
    dbu_load_expect_str("table ");
    r().records = 0;
    return rest_of_line(64);
}

void dbu_load_table(std::string_view table) {
    dbu_load_expect_str("table ");
    dbu_load_expect_str(table);
    dbu_load_expect('\n');
    r().records = 0;
}

void dbu_load_tblend(std::string_view table) {
    dbu_load_expect_str("tblend ");
    dbu_load_expect_str(table);
    dbu_load_expect_str(" (");
    std::string count = rest_of_line(16);
    // The count is compared as text, so after 12 records only "12)" passes; "012)" is refused.
    if (count.size() < 2 || count.back() != ')' ||
        count.substr(0, count.size() - 1) != std::to_string(r().records))
        dbu_load_fail();
    message_print(MSG_PLAIN, "%ld records.\n", r().records);
}

bool dbu_load_rs() {
    int c = dbu_load_getc();
    if (c == 't') {
        // The "t" goes back because dbu_load_tblend matches its line from the first letter.
        dbu_load_ungetc(c);
        return false;
    }
    if (c != 'r') dbu_load_fail();
    dbu_load_expect_str("s\n");
    return true;
}

void dbu_load_re() {
    if (++r().records % 1000 == 0) message_print(MSG_PLAIN, ".");
    dbu_load_expect_str("re\n");
}

int dbu_load_field(char type, std::string& value, std::size_t max) {
    dbu_load_expect(type);
    int c = dbu_load_getc();
    if (c == 'n') {
        dbu_load_expect('\n');
        return 0;
    }
    if (c != ':') dbu_load_fail();
    value.clear();
    bool longer = false;
    for (int ch; (ch = dbu_load_getc()) != '\n';) {
        if (ch < 0) dbu_load_fail();
        // Past max the characters are dropped but still read up to the line feed, so the next call
        // starts on a fresh line.
        if (value.size() < max)
            value += static_cast<char>(ch);
        else
            longer = true;
    }
    return longer ? -1 : 1;
}

std::optional<std::int64_t> dbu_load_int() {
    std::string v;
    int got = dbu_load_field('i', v, 24);
    if (got == 0) return std::nullopt;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old value would make a good number
    // look out of range.
    errno = 0;
    long long n = std::strtoll(v.c_str(), &end, 10);
    // The line must be a number to its last character: "12x" leaves end at the "x" and is refused.
    if (got < 0 || v.empty() || *end || errno) dbu_load_fail();
    return n;
}

std::optional<double> dbu_load_float() {
    std::string v;
    int got = dbu_load_field('f', v, 64);
    if (got == 0) return std::nullopt;
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (got < 0 || v.empty() || *end) dbu_load_fail();
    return d;
}

std::optional<std::string> dbu_load_string(std::size_t max) {
    std::string v;
    int got = dbu_load_field('s', v, max);
    if (got < 0) dbu_load_fail();
    if (got == 0) return std::nullopt;
    return v;
}

std::optional<std::string> dbu_load_text(std::size_t max) {
    dbu_load_expect('t');
    int c = dbu_load_getc();
    if (c == 'n') {
        dbu_load_expect('\n');
        return std::nullopt;
    }
    if (c != 'x') dbu_load_fail();
    std::size_t n = read_length(max);
    std::string v;
    v.reserve(n);
    while (v.size() < n) {
        int ch = payload_getc();
        if (ch == '\\') {
            // An escape stands for one character of the length: two backslashes give one, and a
            // backslash with a character from 32 to 63 gives the control code 32 lower. A
            // backslash and "*" (42) thus yield 10, a line feed, which would be skipped if it
            // stood in the payload unescaped.
            int e = dbu_load_getc();
            if (e == '\\')
                ch = '\\';
            else if (e >= 32 && e < 64)
                ch = e - 32;
            else
                dbu_load_fail();
        }
        v += static_cast<char>(ch);
    }
    // An empty text has a blank line here, since read_length has already taken the line feed
    // behind the 0.
    dbu_load_expect_str("\nte\n");
    return v;
}

std::optional<std::string> dbu_load_binary(std::size_t max) {
    dbu_load_expect('b');
    int c = dbu_load_getc();
    if (c == 'n') {
        dbu_load_expect('\n');
        return std::nullopt;
    }
    if (c != 'i') dbu_load_fail();
    std::size_t n = read_length(max);
    std::string v;
    v.reserve(n);
    while (v.size() < n) {
        int hi = payload_getc();
        // The second letter is read without skipping line feeds, so a pair may not be split across
        // lines. "BA" gives 1 * 16 + 0 = 16 and "PP" gives 255.
        int lo = dbu_load_getc();
        if (hi < 'A' || hi > 'P' || lo < 'A' || lo > 'P') dbu_load_fail();
        v += static_cast<char>((hi - 'A') * 16 + (lo - 'A'));
    }
    dbu_load_expect_str("\nbe\n");
    return v;
}

void dbu_load_section_start(std::optional<std::string_view> name) {
    dbu_load_expect_str("Section START");
    if (name) {
        dbu_load_expect(' ');
        dbu_load_expect_str(*name);
    }
    dbu_load_expect('\n');
}

std::optional<std::string> dbu_load_string_or_end(std::size_t max) {
    int c = dbu_load_getc();
    dbu_load_ungetc(c);
    // Case tells the two apart: a capital "S" opens the end line, a small "s" a string.
    if (c == 'S') {
        dbu_load_expect_str("Section END\n");
        return std::nullopt;
    }
    auto s = dbu_load_string(max);
    if (!s) dbu_load_fail();  // a section holds strings, not nulls
    return s;
}

bool dbu_load_at_end() {
    int c = dbu_load_getc();
    if (c < 0) return true;
    dbu_load_ungetc(c);
    return false;
}
