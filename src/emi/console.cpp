// Console messages: printf-style formatting into a growing buffer, one
// replaceable output function, and the default output that picks the stream
// and prefix by type. Wide text is handed on, and written, as UTF-8.
#include "emi/console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t kLocalSize = 1024;                  // characters formatted without the heap
constexpr std::size_t kChunk = 1025;                      // characters per chunk of a copied file
constexpr std::size_t kWideLimit = std::size_t{1} << 26;  // no wide text grows beyond

message_output_fn g_output = message_default_output;

void out(const char* text, int type) {
    g_output(text, type);
}
void out(const std::string& text, int type) {
    g_output(text.c_str(), type);
}

// ---- UTF-8

void utf8_append(std::string& s, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string to_utf8(std::wstring_view text) {
    std::string s;
    s.reserve(text.size());
    for (wchar_t c : text) utf8_append(s, static_cast<char32_t>(c));
    return s;
}

// Reads one character of UTF-8 text; a malformed sequence is one U+FFFD and
// its first byte is consumed. EOF at the end of the file.
long read_utf8(std::FILE* f) {
    int b = std::getc(f);
    if (b == EOF || b < 0x80) return b;
    int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || b > 0xF4) return 0xFFFD;
    char32_t c = static_cast<char32_t>(b & (0x3F >> (len - 1)));
    for (int i = 1; i < len; ++i) {
        int next = std::getc(f);
        if (next == EOF || (next & 0xC0) != 0x80) {
            if (next != EOF) std::ungetc(next, f);
            return 0xFFFD;
        }
        c = (c << 6) | static_cast<char32_t>(next & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
    return static_cast<long>(c);
}

// ---- formatting

enum class Fit { kFits, kNoRoom, kError };

Fit format_into(char* buf, std::size_t size, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(buf, size, format, copy);
    va_end(copy);
    if (n < 0) return Fit::kError;
    return static_cast<std::size_t>(n) < size ? Fit::kFits : Fit::kNoRoom;
}

// The wide formatter fails alike for lack of room and for bad input; only the
// latter sets errno.
Fit format_into(wchar_t* buf, std::size_t size, const wchar_t* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    errno = 0;
    int n = std::vswprintf(buf, size, format, copy);
    va_end(copy);
    if (n >= 0) return Fit::kFits;
    buf[size - 1] = L'\0';
    return errno == 0 && size < kWideLimit ? Fit::kNoRoom : Fit::kError;
}

std::string narrow(std::string_view s) {
    return std::string(s);
}
std::string narrow(std::wstring_view s) {
    return to_utf8(s);
}

// Formats into a local buffer, then into heap buffers of twice the size until
// the text fits. When memory runs short the size shrinks by a tenth while it
// stays at least the local size, and the text is cut to what fits.
template <class Ch>
void format_and_print(int type, const Ch* format, va_list args) {
    Ch local[kLocalSize];
    Ch* text = local;
    std::unique_ptr<Ch[]> heap;
    Fit fit = format_into(local, kLocalSize, format, args);
    for (std::size_t size = kLocalSize; fit == Fit::kNoRoom;) {
        size *= 2;
        heap.reset(new (std::nothrow) Ch[size]);
        bool last = false;
        while (!heap) {
            size = static_cast<std::size_t>(static_cast<double>(size) * 0.9);
            if (size < kLocalSize) {
                out("Not enough memory to create entire error message.\n", MSG_ERROR);
                out("Format of error message:  ", MSG_ERROR);
                out(narrow(std::basic_string_view<Ch>(format)), MSG_ERROR);
                out("\n\n", MSG_ERROR);
                return;
            }
            heap.reset(new (std::nothrow) Ch[size]);
            last = true;
        }
        text = heap.get();
        fit = format_into(text, size, format, args);
        if (last) break;
    }
    if (fit == Fit::kError) out("Error forming error message\n", MSG_ERROR);
    out(narrow(std::basic_string_view<Ch>(text)), type);
}

// ---- the default output

struct Kind {
    bool to_stdout;
    const char* prefix;
    bool debug_only;
};

constexpr Kind kKinds[MSG_WIDE] = {
    {false, "", true},
    {true, "", false},
    {false, "WARNING:  ", false},
    {false, "ERROR:  ", false},
    {false, "FATAL ERROR:  ", false},
    {false, "", false},
};

// Read once: a process keeps the debug setting it started with.
bool debug_switch() {
    static const bool on = std::getenv("KIV_DEBUG") != nullptr;
    return on;
}

// The next character of a text file; CR before LF is dropped, as text files
// are read everywhere. A line feed is one byte in every encoding read here.
template <class ReadFn>
long read_text(std::FILE* f, ReadFn read) {
    long c = read(f);
    if (c != '\r') return c;
    int next = std::getc(f);
    if (next == '\n') return '\n';
    if (next != EOF) std::ungetc(next, f);
    return c;
}

// Copies a file to the output in chunks of kChunk characters: full chunks
// with full_type, the last (possibly empty) one with type.
template <class ReadFn, class AppendFn>
void copy_file(int type, int full_type, const char* path, ReadFn read, AppendFn append) {
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr) {
        message_print(MSG_ERROR, "Could not open file %s\n", path);
        return;
    }
    std::string chunk;
    std::size_t count = 0;
    for (long c = read_text(f, read); c != EOF; c = read_text(f, read)) {
        append(chunk, c);
        if (++count == kChunk) {
            out(chunk, full_type);
            chunk.clear();
            count = 0;
        }
    }
    out(chunk, type);
    std::fclose(f);
}

}  // namespace

void message_print(int type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    message_vprint(type, format, args);
    va_end(args);
}

void message_vprint(int type, const char* format, va_list args) {
    format_and_print(type, format, args);
}

void message_print_w(int type, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    format_and_print(type, format, args);
    va_end(args);
}

// Full chunks carry no prefix, so that only the last one shows it; debug
// chunks stay debug chunks.
void message_print_file(int type, const char* path) {
    int full = type == MSG_OUT || type == MSG_DEBUG ? type : MSG_PLAIN;
    copy_file(
        type, full, path, [](std::FILE* f) -> long { return std::getc(f); },
        [](std::string& s, long c) { s += static_cast<char>(c); });
}

void message_print_file_w(int type, const char* path) {
    int full = MSG_PLAIN;
    if (type == MSG_WIDE + MSG_OUT || type == MSG_WIDE + MSG_DEBUG) {
        full = type;
    } else if (type >= MSG_WIDE + MSG_WARNING && type <= MSG_WIDE + MSG_FATAL) {
        full = MSG_WIDE + MSG_PLAIN;
    }
    copy_file(type, full, path, read_utf8,
              [](std::string& s, long c) { utf8_append(s, static_cast<char32_t>(c)); });
}

message_output_fn message_set_output(message_output_fn fn) {
    message_output_fn old = g_output;
    g_output = fn != nullptr ? fn : message_default_output;
    return old;
}

void message_default_output(const char* text, int type) {
    bool debug = debug_switch();
    if (text == nullptr) text = "";
    if (type < 0 || type >= 2 * MSG_WIDE) {
        std::fprintf(stderr, "Unknown message type = %d.\n", type);
        std::fputs(text, stderr);
    } else if (const Kind& k = kKinds[type % MSG_WIDE]; debug || !k.debug_only) {
        std::FILE* stream = k.to_stdout ? stdout : stderr;
        std::fputs(k.prefix, stream);
        std::fputs(text, stream);
    }
    std::fflush(stdout);
    std::fflush(stderr);
}

int winerr_Print(const char* text, int code) {
    if (text == nullptr) text = "";
    const char* description = strerrordesc_np(code);
    if (description == nullptr) {
        message_print(MSG_DEBUG, "%s: An unknown error occured with error code: %d\n", text, code);
        return 1;
    }
    message_print(MSG_DEBUG, "%s: %s\n", text, description);
    return 0;
}
