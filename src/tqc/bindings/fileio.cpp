// Taqen file I/O: the stream table, stream reads and writes, whole files,
// console input, timestamped logs and byte utilities.
#include "tqc/bindings/fileio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <span>
#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "base/strutil.h"
#include "emi/emi.h"
#include "tqc/bindings/proc.h"
#include "tqc/exec/ccall.h"
#include "tqc/value/bnry.h"
#include "tqc/value/dutl.h"

namespace {

// ---- checked handles --------------------------------------------------------------

bool refused = false;

// Handles count up and are never reused; the standard streams come first.
std::map<int, FILE*> streams = {
    {TQCIO_STDIN, stdin}, {TQCIO_STDOUT, stdout}, {TQCIO_STDERR, stderr}};
int next_handle = TQCIO_STDERR + 1;

// ---- the personal log ----------------------------------------------------------

std::optional<std::string> personal_name;
FILE* personal_fp = nullptr;

// ---- stream reads and writes ------------------------------------------------------

// Reads in blocks, so that a huge count costs only what the stream holds.
std::string read_some(FILE* fp, int count) {
    std::string out;
    char buf[65536];
    std::size_t left = count > 0 ? static_cast<std::size_t>(count) : 0;
    while (left > 0) {
        std::size_t n = std::fread(buf, 1, std::min(left, sizeof buf), fp);
        out.append(buf, n);
        if (n < std::min(left, sizeof buf)) break;
        left -= n;
    }
    return out;
}

void Tqcio_print(std::string_view text) {
    FILE* fp = Tqcio_redirect_stream(stdout);
    std::fwrite(text.data(), 1, text.size(), fp);
    std::fflush(fp);
}

int Tqcio_fopen(const char* path, const char* mode) {
    FILE* fp = std::fopen(path, mode);
    return fp ? Tqcio_stream_add(fp) : 0;
}

std::string Tqcio_fread(CCALLREC& rec, int h, int count) {
    FILE* fp = Tqcio_stream_get(rec, h);
    if (!fp) return "";
    std::string text = read_some(fp, count);
    text.resize(std::strlen(text.c_str()));  // text ends at the first NUL
    return text;
}

CcallBytes Tqcio_fread_bin(CCALLREC& rec, int h, int count) {
    FILE* fp = Tqcio_stream_get(rec, h);
    return {fp ? read_some(fp, count) : ""};
}

int Tqcio_set_NTFS_modtime(CCALLREC& rec, const char* path, int h, int time) {
    timespec ts[2] = {{time, 0}, {time, 0}};
    if (h == 0) return utimensat(AT_FDCWD, path, ts, 0) == 0;
    FILE* fp = Tqcio_stream_get(rec, h);
    if (!fp) return 0;
    std::fflush(fp);
    return futimens(fileno(fp), ts) == 0;
}

std::string Tqcio_fgets(CCALLREC& rec, int h) {
    FILE* fp = Tqcio_stream_get(rec, h);
    char buf[2000];
    if (!fp || !std::fgets(buf, 1999, fp)) return "";
    return buf;
}

bool write_bytes(FILE* fp, std::string_view bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
}

int Tqcio_fwrite(CCALLREC& rec, int h, std::string_view text) {
    FILE* fp = Tqcio_stream_get(rec, h);
    return fp && write_bytes(fp, text);
}

int Tqcio_fwrite_bin(CCALLREC& rec, int h, const BNRY* data) {
    FILE* fp = Tqcio_stream_get(rec, h);
    return fp && write_bytes(fp, bnry_view(data));
}

// The standard streams stay open for the process (printing and logging
// write to them directly): closing one of them flushes it.
int Tqcio_fclose(CCALLREC& rec, int h) {
    FILE* fp = Tqcio_stream_get(rec, h);
    if (!fp) return EOF;
    if (h <= TQCIO_STDERR) return std::fflush(fp);
    streams.erase(h);
    return std::fclose(fp);
}

int Tqcio_flush(CCALLREC& rec, int h) {
    FILE* fp = Tqcio_stream_get(rec, h);
    return fp ? std::fflush(fp) : EOF;
}

int Tqcio_stdin() {
    return TQCIO_STDIN;
}
int Tqcio_stdout() {
    return TQCIO_STDOUT;
}
int Tqcio_stderr() {
    return TQCIO_STDERR;
}

// ---- whole files ----------------------------------------------------------------

// The file's bytes; nullopt when it is missing, unreadable or too big.
std::optional<std::string> read_whole(const char* path, const char* mode) {
    struct stat st;
    if (stat(path, &st) != 0) return std::nullopt;
    if (st.st_size >= TQCIO_MAX_FILE) {
        std::fprintf(stderr, "File '%s' is too big (%lld) to be read into memory\n", path,
                     static_cast<long long>(st.st_size));
        return std::nullopt;
    }
    FILE* fp = std::fopen(path, mode);
    if (!fp) return std::nullopt;
    std::string bytes;
    char buf[8000];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) bytes.append(buf, n);
    if (std::ferror(fp)) bytes.clear();
    std::fclose(fp);
    return bytes;
}

CcallBytes Tqcio_read_file_bin(const char* path) {
    return {read_whole(path, "rb").value_or("")};
}

// A write that the close reports as failed (a full disk shows only there)
// is a failed write.
int write_whole(const char* path, std::string_view bytes, const char* mode) {
    FILE* fp = std::fopen(path, mode);
    if (!fp) return 0;
    bool ok = write_bytes(fp, bytes);
    ok = (std::fclose(fp) == 0) && ok;
    return ok;
}

int Tqcio_write_file(const char* path, std::string_view text) {
    return write_whole(path, text, "w");
}

int Tqcio_write_file_bin(const char* path, const BNRY* data) {
    return write_whole(path, bnry_view(data), "wb");
}

void Tqcio_dump_data(CCALLREC& rec, DVAL* value, int h) {
    FILE* fp = Tqcio_stream_get(rec, h);
    if (!fp) return;
    std::string out;
    dutl_dump(value, 0, out);
    if (!write_bytes(fp, out)) ccall_abort_requested = true;
}

int Tqcio_data_size(DVAL* value) {
    return dutl_data_size(value);
}

void Tqcio_log_message(CCALLREC& rec, int h, std::string_view text) {
    if (FILE* fp = Tqcio_stream_get(rec, h)) Tqcio_log_message_impl(fp, text);
}

// Standard output is never translated here; the mode is remembered only so
// that the call reports what it was.
int Tqcio_set_stdout_bin() {
    enum { MODE_TEXT = 0x4000, MODE_BINARY = 0x8000 };
    static int mode = MODE_TEXT;
    int was = mode;
    mode = MODE_BINARY;
    return was;
}

int Tqcio_scan_bnry_key(const BNRY* a, const BNRY* b, int flag) {
    return Tqcio_scan_bnry(bnry_view(a), bnry_view(b), flag != 0);
}

void Tqcio_set_personal_logfile_key(std::string_view name) {
    Tqcio_set_personal_logfile(name);
}

int Tqcio_set_logfile(const char* name) {
    return log_RedirectUi(name);
}

// ---- console input ----------------------------------------------------------------

bool echo_off = false;
std::atomic<bool> interrupted{false};

void Tqcio_echo_off(int flag) {
    echo_off = flag != 0;
}

void Tqcio_interrupt_fgetsnb() {
    interrupted = true;
}

// The reader of a pipe or file: one character read and pushed back, so that
// the line read after it finds the input buffered. A reader that is still
// blocked when a wait is interrupted stays and serves the next wait.
enum ReaderState : int { READER_READY = 0, READER_WAITING = 1, READER_END = 2 };
std::atomic<int> reader_state{READER_READY};
bool reader_running = false;

void start_reader() {
    reader_state = READER_WAITING;
    reader_running = true;
    std::thread([] {
        int c = std::fgetc(stdin);
        if (c != EOF) std::ungetc(c, stdin);
        reader_state = c == EOF ? READER_END : READER_READY;
    }).detach();
}

// Waits for a line from a pipe or a file; nullopt without one.
std::optional<std::string> line_from_stream() {
    for (;;) {
        proc_serve_once();
        if (interrupted) return std::nullopt;
        if (!reader_running) start_reader();
        if (reader_state == READER_WAITING) {
            poll(nullptr, 0, 10);
            continue;
        }
        reader_running = false;
        if (reader_state == READER_END) return std::nullopt;
        char buf[1024];
        if (std::fgets(buf, sizeof buf, stdin)) return std::string(buf);
        if (std::ferror(stdin)) std::perror("read error");
        return std::nullopt;
    }
}

// Keys typed at a terminal without its own echo: ends with the line on
// return or at 1022 characters, without one on Control-D.
std::optional<std::string> line_from_console() {
    termios saved;
    tcgetattr(STDIN_FILENO, &saved);
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    auto show = [](const char* s) {
        if (!echo_off) {
            std::fputs(s, stdout);
            std::fflush(stdout);
        }
    };
    std::optional<std::string> line = std::string();
    for (;;) {
        proc_serve_once();
        if (interrupted) {
            line.reset();
            break;
        }
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int r = poll(&p, 1, 10);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (r > 0 && !(p.revents & POLLIN))) {
            line.reset();
            break;
        }
        if (r == 0) continue;
        unsigned char c;
        if (read(STDIN_FILENO, &c, 1) != 1 || c == 4) {
            show("\n");
            line.reset();
            break;
        }
        if (c == '\r' || c == '\n') break;
        if (c == 8 || c == 127) {
            if (!line->empty()) {
                show("\b \b");
                line->pop_back();
            }
            continue;
        }
        char s[2] = {static_cast<char>(c), 0};
        show(s);
        line->push_back(static_cast<char>(c));
        if (line->size() >= 1022) break;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (!line) return std::nullopt;
    show("\n");
    return *line + "\n";
}

std::string read_console_line(CCALLREC& rec, int h) {
    FILE* fp = Tqcio_stream_get(rec, h);
    if (!fp) return "";
    if (fp != stdin) {
        bindings_refuse(rec, "console input reads standard input only");
        return "";
    }
    interrupted = false;
    std::optional<std::string> line =
        isatty(STDIN_FILENO) ? line_from_console() : line_from_stream();
    return line.value_or("");
}

std::string Tqcio_fgetsnb(CCALLREC& rec, int h) {
    return read_console_line(rec, h);
}

std::string Tqcio_fgetpassword(CCALLREC& rec, int h) {
    return read_console_line(rec, h);
}

template <auto Fn>
bool guarded(CCALLREC& rec, std::span<const CcallArg> args) {
    bindings_refused_reset();
    bool ok = ccall_bind<Fn>()(rec, args);
    return ok && !bindings_refused();
}

constexpr CcallEntry kTqcioTable[] = {
    {"tqcio:Tqcio_print", guarded<&Tqcio_print>},
    {"tqcio:Tqcio_fopen", guarded<&Tqcio_fopen>},
    {"tqcio:Tqcio_fread", guarded<&Tqcio_fread>},
    {"tqcio:Tqcio_fread_bin", guarded<&Tqcio_fread_bin>},
    {"tqcio:Tqcio_set_NTFS_modtime", guarded<&Tqcio_set_NTFS_modtime>},
    {"tqcio:Tqcio_echo_off", guarded<&Tqcio_echo_off>},
    {"tqcio:Tqcio_fgets", guarded<&Tqcio_fgets>},
    {"tqcio:Tqcio_fgetsnb", guarded<&Tqcio_fgetsnb>},
    {"tqcio:Tqcio_fgetpassword", guarded<&Tqcio_fgetpassword>},
    {"tqcio:Tqcio_interrupt_fgetsnb", guarded<&Tqcio_interrupt_fgetsnb>},
    {"tqcio:Tqcio_fwrite", guarded<&Tqcio_fwrite>},
    {"tqcio:Tqcio_fwrite_bin", guarded<&Tqcio_fwrite_bin>},
    {"tqcio:Tqcio_fputs", guarded<&Tqcio_fwrite>},
    {"tqcio:Tqcio_fclose", guarded<&Tqcio_fclose>},
    {"tqcio:Tqcio_flush", guarded<&Tqcio_flush>},
    {"tqcio:Tqcio_stdin", guarded<&Tqcio_stdin>},
    {"tqcio:Tqcio_stdout", guarded<&Tqcio_stdout>},
    {"tqcio:Tqcio_stderr", guarded<&Tqcio_stderr>},
    {"tqcio:Tqcio_read_file", guarded<&Tqcio_read_file_impl>},
    {"tqcio:Tqcio_read_file_bin", guarded<&Tqcio_read_file_bin>},
    {"tqcio:Tqcio_write_file", guarded<&Tqcio_write_file>},
    {"tqcio:Tqcio_write_file_bin", guarded<&Tqcio_write_file_bin>},
    {"tqcio:Tqcio_dump_data", guarded<&Tqcio_dump_data>},
    {"tqcio:Tqcio_data_size", guarded<&Tqcio_data_size>},
    {"tqcio:Tqcio_log_message", guarded<&Tqcio_log_message>},
    {"tqcio:Tqcio_checksum", guarded<&Tqcio_checksum>},
    {"tqcio:Tqcio_set_stdout_bin", guarded<&Tqcio_set_stdout_bin>},
    {"tqcio:Tqcio_scan_bnry", guarded<&Tqcio_scan_bnry_key>},
    {"tqcio:Tqcio_fileName_hash", guarded<&Tqcio_fileName_hash>},
    {"tqcio:Tqcio_set_personal_logfile", guarded<&Tqcio_set_personal_logfile_key>},
    {"tqcio:Tqcio_set_logfile", guarded<&Tqcio_set_logfile>},
};

}  // namespace

void bindings_register_tqcio() {
    ccall_add_table(kTqcioTable);
}

void bindings_refuse(const CCALLREC& rec, std::string_view detail) {
    EMI_PUSH(EMI_SERIOUS, MSG_CCALL_BADARG, rec.name ? rec.name : "", std::string(detail));
    refused = true;
}

bool bindings_refused() {
    return refused;
}

void bindings_refused_reset() {
    refused = false;
}

int Tqcio_stream_add(FILE* fp) {
    int h = next_handle++;
    streams[h] = fp;
    return h;
}

FILE* Tqcio_stream_get(const CCALLREC& rec, int handle) {
    auto it = streams.find(handle);
    if (it != streams.end()) return it->second;
    bindings_refuse(rec, "no open stream " + std::to_string(handle));
    return nullptr;
}

FILE* Tqcio_redirect_stream(FILE* fp) {
    if (!personal_name || (fp != stdout && fp != stderr)) return fp;
    if (!personal_fp) personal_fp = std::fopen(personal_name->c_str(), "a");
    return personal_fp ? personal_fp : fp;
}

std::string Tqcio_log_timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[100];
    std::size_t n = std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M:%S ", &tm);
    return std::string(buf, n) + "(" + std::to_string(sdl_time_of_day_ms()) + ") ";
}

void Tqcio_log_message_impl(FILE* fp, std::string_view text) {
    fp = Tqcio_redirect_stream(fp);
    bool line_start = true;
    for (char c : text) {
        if (line_start) std::fputs(Tqcio_log_timestamp().c_str(), fp);
        std::fputc(c, fp);
        line_start = c == '\n';
    }
    std::fflush(fp);
}

std::string Tqcio_map_file_name(std::string_view name) {
    return Path_Expand(name).value_or("");
}

std::string Tqcio_read_file_impl(const char* path) {
    std::string text = read_whole(path, "r").value_or("");
    text.resize(std::strlen(text.c_str()));
    return text;
}

void Tqcio_set_personal_logfile(std::string_view name) {
    if (personal_fp) std::fclose(personal_fp);
    personal_fp = nullptr;
    personal_name = std::string(name);
}

int Tqcio_checksum(const char* path) {
    FILE* fp = std::fopen(path, "rb");
    if (!fp) return 0;
    unsigned sum = 0;
    unsigned char buf[4095];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) {
        for (std::size_t i = 0; i < n; ++i) sum += buf[i];
    }
    std::fclose(fp);
    return static_cast<int>(sum & 0xff);
}

int Tqcio_scan_bnry(std::string_view a, std::string_view b, bool count) {
    int pairs = 0;
    for (char x : a) {
        for (char y : b) {
            if (x != y) continue;
            if (!count) return 1;
            ++pairs;
        }
    }
    return pairs;
}

int Tqcio_fileName_hash(std::string_view text) {
    std::uint32_t h = 0;
    for (char c : text) {
        h = (h << 4) +
            static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
        std::uint32_t g = h & 0xF0000000u;
        if (g) h ^= g >> 24;
        h &= ~g;
    }
    return static_cast<int>(h);
}
