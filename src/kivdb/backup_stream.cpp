// The one-pass backup archive.
#include "kivdb/backup_stream.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/interrupt.h"
#include "dbutil/dbuproc.h"
#include "emi/console.h"
#include "kivdb/archive.h"
#include "kivdb/tools/zip_stream.h"
#include "platform/process.h"

namespace {

constexpr std::size_t kTarBlock = 512;
constexpr std::size_t kTarEnd = 2 * kTarBlock;  // two zero blocks end a tar stream
constexpr int kLevel = 6;                       // the compressor's default

// Writes value as digits octal digits and a NUL into field.
void put_octal(char* field, std::size_t digits, std::uint64_t value) {
    field[digits] = '\0';
    for (std::size_t i = digits; i-- > 0; value >>= 3)
        field[i] = static_cast<char>('0' + (value & 7));
}

void put_text(char* field, std::size_t room, std::string_view text) {
    std::memcpy(field, text.data(), std::min(room, text.size()));
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool pwrite_all(int fd, std::string_view data, off_t at) {
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    return true;
}

// A program started with its standard output on a pipe to us.
struct Producer {
    explicit Producer(std::vector<std::string> words) : argv(std::move(words)) {}
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;

    std::vector<std::string> argv;
    pid_t pid = -1;
    Fd output;

    // Starts it; false after a message. The pipe is widened where the
    // system allows, so that the program runs on while a block is being
    // compressed.
    bool start() {
        Fd write_end;
        if (!plat_pipe(output, write_end)) {
            message_print(MSG_ERROR, "exec_pipe failed!\n");
            return false;
        }
        ::fcntl(output.get(), F_SETPIPE_SZ, 1 << 20);
        message_print(MSG_DEBUG, "About to execute command: %s\n", plat_join_command(argv).c_str());
        std::fflush(stdout);
        std::fflush(stderr);
        pid = plat_spawn(argv, {-1, write_end.get(), -1});
        if (pid < 0) {
            message_print(MSG_ERROR, "exec_pipe failed!\n");
            return false;
        }
        return true;
    }
    // Compresses all it writes into out as one gzip member (the bytes it
    // wrote go to *bytes) and waits for it. A failed program or write is
    // reported; on our failed write the program stops at the closed pipe.
    bool compress_into(int out, const std::string& file, const char* what, std::uint64_t* bytes) {
        std::string err;
        bool zipped = zip_compress(output.get(), out, kLevel, &err, bytes);
        int saved = errno;
        output.reset();
        bool ended = finish(what);
        if (!zipped) {
            message_print(MSG_ERROR, "Cannot write file %s: %s\n", file.c_str(),
                          err == "write error" ? std::strerror(saved) : err.c_str());
            return false;
        }
        return ended;
    }
    // Waits for it (after closing our end when nothing more is read); true
    // when it ended with status 0.
    bool finish(const char* what) {
        if (pid < 0) return false;
        output.reset();
        auto status = plat_wait(pid);
        pid = -1;
        if (status && *status == 0) return true;
        std::string line = plat_join_command(argv);
        message_print(MSG_ERROR, "%s failed during kivdb %s.\n", line.c_str(), what);
        message_print(MSG_DEBUG, "%s return status = %d\n", line.c_str(), status.value_or(-1));
        return false;
    }
    ~Producer() {
        if (pid >= 0) {
            output.reset();
            plat_wait(pid);
        }
    }
};

// The members archived by the system's archiver with the end marker taken
// off, compressed into out, so that more members can follow.
bool archive_open_ended(const std::string& tar, std::string_view base,
                        const std::vector<std::string>& members, int out, const std::string& file,
                        const char* what) {
    Fd spool(plat_temp_file());
    if (!spool.valid()) {
        message_print(MSG_ERROR, "Could not find temp dir.\n");
        return false;
    }
    // Records of one block, so that the stream ends with exactly the end
    // marker and no padding after it.
    std::vector<std::string> argv{tar, "-c", "-b", "1", "-f", "-", "-C", std::string(base), "--"};
    argv.insert(argv.end(), members.begin(), members.end());
    if (!dbu_run_pipeline({argv}, -1, spool.get(), what)) return false;
    struct stat st {};
    char end[kTarEnd];
    bool marked = ::fstat(spool.get(), &st) == 0 && st.st_size >= static_cast<off_t>(kTarEnd) &&
                  st.st_size % kTarBlock == 0 &&
                  ::pread(spool.get(), end, sizeof end, st.st_size - kTarEnd) ==
                      static_cast<ssize_t>(sizeof end) &&
                  std::all_of(end, end + sizeof end, [](char c) { return c == 0; });
    if (!marked) {
        message_print(MSG_ERROR, "%s wrote an archive without its end during kivdb %s.\n",
                      tar.c_str(), what);
        return false;
    }
    if (::ftruncate(spool.get(), st.st_size - static_cast<off_t>(kTarEnd)) != 0 ||
        ::lseek(spool.get(), 0, SEEK_SET) != 0) {
        message_print(MSG_ERROR, "Could not find temp dir.\n");
        return false;
    }
    std::string err;
    if (!zip_compress(spool.get(), out, kLevel, &err)) {
        message_print(MSG_ERROR, "Cannot write file %s: %s\n", file.c_str(), err.c_str());
        return false;
    }
    return true;
}

// While the archive is written here, a file-size limit makes our writes
// fail with EFBIG, reported and cleaned up, instead of ending the process
// with the archive half written.
class FileLimitIsAnError {
public:
    FileLimitIsAnError() { old_ = std::signal(SIGXFSZ, SIG_IGN); }
    ~FileLimitIsAnError() {
        if (old_ != SIG_ERR) std::signal(SIGXFSZ, old_);
    }
    FileLimitIsAnError(const FileLimitIsAnError&) = delete;
    FileLimitIsAnError& operator=(const FileLimitIsAnError&) = delete;

private:
    void (*old_)(int) = SIG_ERR;
};

std::string user_name() {
    struct passwd pw {
    }, *found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found) return pw.pw_name;
    return {};
}

std::string group_name() {
    struct group gr {
    }, *found = nullptr;
    char buf[4096];
    if (::getgrgid_r(::getgid(), &gr, buf, sizeof buf, &found) == 0 && found) return gr.gr_name;
    return {};
}

}  // namespace

std::string kivdb_tar_file_header(std::string_view name, std::uint64_t size, long long mtime) {
    std::string h(kTarBlock, '\0');
    char* p = h.data();
    put_text(p, 100, name);
    put_octal(p + 100, 7, 0600);
    auto uid = static_cast<std::uint64_t>(::getuid()), gid = static_cast<std::uint64_t>(::getgid());
    put_octal(p + 108, 7, uid <= 07777777 ? uid : 0);
    put_octal(p + 116, 7, gid <= 07777777 ? gid : 0);
    if (size <= 077777777777ULL) {
        put_octal(p + 124, 11, size);
    } else {
        // Base 256: the top bit of the first byte set, the value big-endian.
        p[124] = static_cast<char>(0x80);
        for (int i = 11; i >= 1; --i, size >>= 8) p[124 + i] = static_cast<char>(size & 0xff);
    }
    put_octal(p + 136, 11, static_cast<std::uint64_t>(mtime < 0 ? 0 : mtime));
    p[156] = '0';
    put_text(p + 257, 6, std::string_view("ustar\0", 6));
    put_text(p + 263, 2, "00");
    put_text(p + 265, 31, user_name());
    put_text(p + 297, 31, group_name());
    put_octal(p + 329, 7, 0);
    put_octal(p + 337, 7, 0);
    // The checksum counts its own field as blanks.
    std::memset(p + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    put_octal(p + 148, 6, sum);
    p[155] = ' ';
    return h;
}

bool kivdb_write_backup_archive(std::string_view base, const std::vector<std::string>& before,
                                const std::vector<std::string>& dump,
                                const std::vector<std::string>& after, const std::string& file,
                                const std::function<bool()>& after_dump, const char* what) {
    auto tar = dbu_util_program("bsdtar", what);
    if (!tar) return false;
    FileLimitIsAnError limit;
    std::string part = file + ".part" + std::to_string(::getpid());
    Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.valid()) {
        message_print(MSG_ERROR, "Cannot create file %s.\n", part.c_str());
        return false;
    }
    auto write_failed = [&]() {
        message_print(MSG_ERROR, "Cannot write file %s: %s\n", part.c_str(), std::strerror(errno));
        return false;
    };
    auto run = [&]() {
        // The dump starts first: its start-up overlaps the archiving of the
        // members before it, and it waits at the full pipe meanwhile.
        Producer dumper(dump);
        if (!dumper.start()) return false;
        if (!before.empty() && !archive_open_ended(*tar, base, before, out.get(), part, what))
            return false;
        // The dump's header goes here once its size is known.
        off_t header_at = ::lseek(out.get(), 0, SEEK_CUR);
        std::string header_space(kTarBlock + 23, '\0');
        if (header_at < 0 || !write_all(out.get(), header_space)) return write_failed();
        std::uint64_t size = 0;
        if (!dumper.compress_into(out.get(), part, what, &size)) return false;
        std::string pad((kTarBlock - size % kTarBlock) % kTarBlock, '\0');
        std::string header = zip_stored_member(
            kivdb_tar_file_header("DBdump", size, static_cast<long long>(std::time(nullptr))));
        if ((!pad.empty() && !write_all(out.get(), zip_stored_member(pad))) ||
            header.size() != header_space.size() || !pwrite_all(out.get(), header, header_at))
            return write_failed();
        if (Interrupt_occurred()) {
            message_print(MSG_ERROR, "Database %s canceled.\n", what);
            return false;
        }
        if (!after_dump()) return false;
        if (after.empty())
            return write_all(out.get(), zip_stored_member(std::string(kTarEnd, '\0'))) ||
                   write_failed();
        std::vector<std::string> argv{*tar, "cf", "-", "-C", std::string(base), "--"};
        argv.insert(argv.end(), after.begin(), after.end());
        Producer archiver(argv);
        return archiver.start() && archiver.compress_into(out.get(), part, what, nullptr);
    };
    bool ok = run();
    if (ok && ::fsync(out.get()) != 0) ok = write_failed();
    if (::close(out.release()) != 0 && ok) ok = write_failed();
    return kivdb_place_archive(part, file, what, ok);
}
