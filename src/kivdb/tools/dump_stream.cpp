// The writer of the dump text form.
#include "kivdb/tools/dump_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "emi/console.h"

namespace {

struct Writer {
    int fd = 1;
    std::string buf;
    long records = 0;
};

Writer& w() {
    static Writer writer;
    return writer;
}

constexpr std::size_t kFlushAt = 1 << 16;

[[noreturn]] void write_failed() {
    message_print(MSG_ERROR, "Unable to write, aborting\n");
    std::exit(1);
}

void write_out() {
    Writer& o = w();
    std::size_t done = 0;
    while (done < o.buf.size()) {
        ssize_t n = ::write(o.fd, o.buf.data() + done, o.buf.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) write_failed();
        done += static_cast<std::size_t>(n);
    }
    o.buf.clear();
}

void put(std::string_view s) {
    Writer& o = w();
    o.buf.append(s);
    if (o.buf.size() >= kFlushAt) write_out();
}

void put_line(std::string_view head, std::string_view value = {}) {
    Writer& o = w();
    o.buf.append(head);
    o.buf.append(value);
    o.buf.push_back('\n');
    if (o.buf.size() >= kFlushAt) write_out();
}

// A number's decimal digits, in a buffer that lives until the next call.
std::string_view decimal(std::int64_t value) {
    static char text[24];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return {text, static_cast<std::size_t>(end - text)};
}

}  // namespace

void dbu_dump_set_output(int fd) {
    if (!w().buf.empty()) write_out();
    w().fd = fd;
}

void dbu_dump_flush() {
    write_out();
    struct stat st;
    // Pipes and terminals have nothing to sync; a file must reach the disk.
    if (::fstat(w().fd, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(w().fd) != 0) write_failed();
}

void dbu_dump_version(std::string_view text) {
    put_line("version ", text);
}
void dbu_dump_platform(std::string_view text) {
    put_line("platform ", text);
}
void dbu_dump_schemaversion(std::string_view text) {
    put_line("schemaversion ", text);
}

void dbu_dump_table(std::string_view table) {
    w().records = 0;
    put_line("table ", table);
}

void dbu_dump_tblend(std::string_view table) {
    message_print(MSG_PLAIN, "%ld records.\n", w().records);
    put_line("tblend ", std::string(table) + " (" + std::to_string(w().records) + ")");
}

void dbu_dump_rs() {
    put_line("rs");
}

void dbu_dump_re() {
    if (++w().records % 1000 == 0) message_print(MSG_PLAIN, ".");
    put_line("re");
}

void dbu_dump_int(std::optional<std::int64_t> value) {
    if (value)
        put_line("i:", decimal(*value));
    else
        put_line("in");
}

void dbu_dump_float(std::optional<double> value) {
    if (!value) return put_line("fn");
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", *value);
    put_line("f:", text);
}

void dbu_dump_string(std::optional<std::string_view> value) {
    if (!value) return put_line("sn");
    if (value->find('\n') == std::string_view::npos) return put_line("s:", *value);
    std::string clean;
    for (char c : *value)
        if (c != '\n') clean += c;
    message_print(MSG_WARNING,
                  "Newline encountered in string attribute, removing newline (new value %s).\n",
                  clean.c_str());
    put_line("s:", clean);
}

void dbu_dump_escaped(std::string_view bytes) {
    // Written straight into the output buffer, the runs between escapes in
    // one piece each: the most frequent value of a dump.
    std::string& out = w().buf;
    out.reserve(out.size() + bytes.size() + bytes.size() / 80 + 8);
    constexpr std::size_t kLine = 80;
    for (std::size_t at = 0; at < bytes.size();) {
        if (at) out += '\n';
        std::size_t end = std::min(bytes.size(), at + kLine);
        while (at < end) {
            std::size_t plain = at;
            while (plain < end && bytes[plain] != '\\' &&
                   static_cast<unsigned char>(bytes[plain]) >= 32)
                ++plain;
            out.append(bytes.data() + at, plain - at);
            if (plain < end) {
                unsigned char c = static_cast<unsigned char>(bytes[plain]);
                out += '\\';
                out += c == '\\' ? '\\' : static_cast<char>(c + 32);
                ++plain;
            }
            at = plain;
        }
    }
    out += '\n';
    if (out.size() >= kFlushAt) write_out();
}

void dbu_dump_text(std::optional<std::string_view> value) {
    if (!value) return put_line("tn");
    put_line("tx", decimal(static_cast<std::int64_t>(value->size())));
    dbu_dump_escaped(*value);
    put_line("te");
}

void dbu_dump_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2 + bytes.size() / 40 + 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i && i % 40 == 0) out += '\n';
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        out += static_cast<char>('A' + (c >> 4));
        out += static_cast<char>('A' + (c & 15));
    }
    out += '\n';
    put(out);
}

void dbu_dump_binary(std::optional<std::string_view> bytes) {
    if (!bytes || bytes->empty()) return put_line("bn");
    put_line("bi", std::to_string(bytes->size()));
    dbu_dump_hex(*bytes);
    put_line("be");
}

void dbu_dump_section_start(std::optional<std::string_view> name) {
    if (name)
        put_line("Section START ", *name);
    else
        put_line("Section START");
}

void dbu_dump_string_field(std::string_view value) {
    dbu_dump_string(value);
}

void dbu_dump_section_end() {
    put_line("Section END");
}
