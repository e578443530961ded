/*
 * Parses the command line and runs one of three modes: a local synchronisation, a client that
 * reads its listing from a daemon, or the daemon itself. Local and client runs push entries
 * through the same Pipeline and differ only in the source they give it. A client sends the secret,
 * then the source path, reads the listing, and ends with one closing byte. The daemon takes them
 * in that order: it checks the path against its served roots, writes the walk, then waits for that
 * byte. The option flags are process-wide, so sync_main sets them before a Pipeline is built.
 */
#include "scan/sync_run.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/env.h"
#include "base/product.h"
#include "emi/console.h"
#include "parser/options.h"
#include "scan/sync_fileops.h"
#include "scan/sync_net.h"
#include "scan/sync_remote.h"
#include "scan/sync_secret.h"
#include "svc/secret.h"

namespace {

constexpr int DAEMON_WAIT = 60;  // seconds the daemon waits for its client

// A number of seconds from the environment, else fallback.
int seconds_from(const char* name, int fallback) {
    const char* w = std::getenv(name);
    // atoi gives 0 for text that doesn't start with a number, so an unset, zero, negative or wordy
    // variable all mean fallback, while "90s" counts as 90.
    return w && std::atoi(w) > 0 ? std::atoi(w) : fallback;
}

// The longest a peer may stay silent, either side of a connection.
int silence_limit() {
    // The inner call is the fallback of the outer one: with only KIV_SYNC_DAEMON_WAIT=20 set the
    // limit is 20, with neither set it is DAEMON_WAIT.
    return seconds_from("KIV_SYNC_DAEMON_SILENCE",
                        seconds_from("KIV_SYNC_DAEMON_WAIT", DAEMON_WAIT));
}

// True marks the options whose value sync_main reads; the others are only tested for presence.
const ParserOption kOptions[] = {
    {"c", false},   {"d", false},   {"s", false},      {"r", false},
    {"v", false},   {"b", false},   {"daemon", false}, {"connect", true},
    {"port", true}, {"host", true}, {nullptr, false},
};

const char* const kUsage[] = {
    "Usage:\n kiv_sync_files ([-daemon] | [-connect <daemon_host> -port <daemon_port>] [-c] "
    "[-v] [-r] [-d] [-s] <source dir> <dest dir>)\n\n",
    " kiv_sync_files -daemon [-host <client_side_hostname>] [-v] <served dir> ...\n\n",
    " -c  Compare file content as well as timestamp and file size.\n",
    " -v  Verbose mode, prints a summary of files/directories read or compared, copied and "
    "deleted.\n",
    " -r  Read only. Will only scan the source directory for files and read the file attribute "
    "for that hierarchy. Explicitly sets the -d and -s flags.\n",
    " -d  Do not delete files in the destination directory hierarchy.\n",
    " -s  Do not copy files to the destination directory hierarchy.\n",
    " -daemon  Start as a daemon process that lists only the served directories.\n",
    " -host <hostname>\tthe daemon listens on this host's address, not on loopback only.\n",
    " -connect <daemon_host>\tkiv_sync_file daemon hostname.\n",
    " -port <daemon_port>\t\tkiv_sync_file daemon port number.\n",
    " With -connect, KIV_SYNC_SECRET holds the secret the daemon printed.\n",
};

int usage() {
    for (const char* line : kUsage) std::fputs(line, stderr);
    std::fflush(stderr);
    return SYNC_EXIT_USAGE;
}

// err is taken by value, so the output calls in here can't change the number that is being
// described.
void error(const char* what, int err) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(err));
    std::fflush(stderr);
}

bool verbose() {
    return sync_option_get(SYNC_VERBOSE);
}

// The parts of one synchronisation, freed in the order sink, source,
// visitor, remover (members go in reverse order of declaration).
struct Pipeline {
    // A part refers to parts declared above it (visitor to *remover, counter to *inner), so a new
    // member belongs below whatever it uses. With SYNC_NO_DELETE this one stays null.
    std::unique_ptr<SyncRemover> remover;
    std::unique_ptr<SyncVisitor> visitor;
    std::unique_ptr<SyncSource> inner;
    std::unique_ptr<SyncSource> counter;
    std::unique_ptr<SyncSink> sink;

    Pipeline(SyncCompare mode, const std::string& src, const std::string& dst) {
        if (sync_option_get(SYNC_NO_DELETE)) {
            visitor = sync_null_visitor_new();
        } else {
            remover = sync_deleter_new();
            visitor = sync_dest_tracker_new(dst, *remover);
        }
        // The comparator is built even with SYNC_NO_COPY; only its last argument changes, so a
        // read-only run still takes the same path through sync_pump.
        sink = sync_comparator_new(src, dst, mode, !sync_option_get(SYNC_NO_COPY));
    }
    // Wraps the source in the counter in verbose mode.
    SyncSource& source(std::unique_ptr<SyncSource> s) {
        // The Pipeline keeps the source, so the returned reference is good only as long as the
        // Pipeline lives. Call this once per Pipeline: counter holds a reference to *inner, and
        // replacing inner would free the source beneath it.
        inner = std::move(s);
        if (!verbose()) return *inner;
        counter = sync_counter_new("Scanned %d files\n", *inner);
        return *counter;
    }
};

void announce(const std::string& src, const std::string& dst) {
    if (!verbose()) return;
    std::printf("Updating from \"%s\" to \"%s\"\n", src.c_str(), dst.c_str());
    std::fflush(stdout);
}

int finish_pump(int rc) {
    if (rc == 0) return 0;
    // An errno of 0 would be printed as a success text, so a failure that left none is reported as
    // EIO. Callers that refuse a run themselves set errno before they pass -1.
    error("Error synching file directories", errno ? errno : EIO);
    return SYNC_EXIT_FAILED;
}

// A peer's text for a log line: at most 512 bytes, control bytes as \xNN.
std::string printable(std::string_view text) {
    std::string out;
    // The unsigned type matters: a byte from 0x80 up would be negative in a signed char and fall
    // under the 0x20 test. As it is, UTF-8 text passes unchanged, while a newline becomes the four
    // characters \x0A.
    for (unsigned char c : text.substr(0, 512)) {
        if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (text.size() > 512) out += "...";
    return out;
}

// The real path of dir, or empty after a message.
std::string served_root(const std::string& dir) {
    // With a null buffer realpath allocates the result, which has to go back through free once it
    // is copied.
    char* real = ::realpath(dir.c_str(), nullptr);
    if (!real) {
        std::fprintf(stderr, "Cannot serve %s: %s\n", dir.c_str(), std::strerror(errno));
        std::fflush(stderr);
        return {};
    }
    std::string out(real);
    std::free(real);
    return out;
}

// The real path of what the client asked for when it is one of the roots
// or lies inside one; empty otherwise. The file system decides, so "..",
// links and other spellings lead nowhere else.
std::string inside_roots(const std::string& path, const std::vector<std::string>& roots) {
    // A path that doesn't exist gives the same empty result as one outside the roots, so the
    // caller's refusal doesn't tell them apart.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string r(real);
    std::free(real);
    for (const std::string& root : roots) {
        // Both sides are real paths, so comparing text is enough, provided the match ends at a
        // slash. Under the root /data/a the path /data/a/x is accepted, but /data/ab is not,
        // because its character at index 7 is "b". The root "/" needs its own test since it
        // already ends in the slash.
        if (r == root || root == "/" ||
            (r.size() > root.size() && r.compare(0, root.size(), root) == 0 &&
             r[root.size()] == '/'))
            return r;
    }
    return {};
}

// Serves one client on a socket that stays the caller's to close. A failure before the listing is
// fully sent gives SYNC_EXIT_SETUP; after that the result is SYNC_EXIT_OK whatever the client
// does.
int daemon_serve(int sock, int limit_ms, const std::vector<std::string>& roots) {
    SyncSockIn in(sock, limit_ms);
    SyncSockOut out(sock, limit_ms);
    if (verbose()) std::printf("Accept the client connection %d.\n", sock);
    std::string path;
    // A path announced as longer than 4095 bytes fails with EPROTO before its text is read.
    if (!sync_read_string(in, path, 4095)) {
        error("Error synching file directories", errno);
        return SYNC_EXIT_SETUP;
    }
    // The path is the client's text: cut and with its control bytes escaped
    // before it reaches a log.
    std::string shown = printable(path);
    if (verbose()) std::printf("  reading from path %s.\n", shown.c_str());
    std::fflush(stdout);
    std::string root = inside_roots(path, roots);
    if (root.empty()) {
        std::fprintf(stderr, "Refused the path %s: not inside a directory this daemon serves\n",
                     shown.c_str());
        std::fflush(stderr);
        return SYNC_EXIT_SETUP;
    }
    SyncStreamWriter writer(out);
    auto scanner = sync_scanner_new(root, writer);
    // A client that went away ends the walk: the rest would be written to nobody.
    struct WatchSink final : SyncSink {
        SyncStreamWriter& w;
        explicit WatchSink(SyncStreamWriter& writer) : w(writer) {}
        int process(const SyncFileInfo&) override {
            // The visitor calls return nothing, so this sink, which is handed the entries in
            // between, is what carries a write failure back to sync_pump.
            if (!w.failed()) return 0;
            errno = EPIPE;
            return -1;
        }
    } sink(writer);
    // The writer is asked once more because a write can also fail after the last process call, for
    // instance in a closing leave marker.
    if (sync_pump(*scanner, sink) != 0 || writer.failed()) {
        error("Error synching file directories", errno ? errno : EPIPE);
        return SYNC_EXIT_SETUP;
    }
    // On the wire a single 0 byte is an empty name, which reads as a leave marker. Its result
    // needs no check: a failed write makes the close() below return -1.
    out.write(0);
    // The end of the listing may still sit in the buffer, and close() is what sends it; the socket
    // stays open for the client's last byte.
    if (out.close() != 0) {
        error("Error synching file directories", errno ? errno : EPIPE);
        return SYNC_EXIT_SETUP;
    }
    if (verbose()) std::printf("Waiting for the client to finish reading stream.\n");
    std::fflush(stdout);
    // Waits for the byte that sync_remote sends when it is done, or for the client to go away, so
    // that the connection isn't closed while the client is still reading. Running out of time only
    // adds a message.
    if (in.read() < 0 && errno == ETIMEDOUT) {
        std::fputs("The client was silent too long.\n", stderr);
        std::fflush(stderr);
    }
    if (verbose()) std::printf("Closing connection to the client.\n");
    std::fflush(stdout);
    return SYNC_EXIT_OK;
}

void on_signal(int) {
    sync_interrupt();
}

// SIGINT, SIGTERM and SIGHUP only set the flag; without SA_RESTART a wait
// or a copy returns at once and stops at its next step.
void catch_interrupts() {
    // The empty braces zero sa_flags as well, which is what leaves SA_RESTART off.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

int sync_local(SyncCompare mode, const std::string& source_root, const std::string& dest_root) {
    announce(source_root, dest_root);
    // This comes before the Pipeline is built, so a refused pair of roots reaches neither the
    // copying nor the deleting parts.
    if (sync_roots_overlap(source_root, dest_root)) {
        errno = EINVAL;
        return finish_pump(-1);
    }
    Pipeline p(mode, source_root, dest_root);
    auto scanner = sync_scanner_new(source_root, *p.visitor);
    return finish_pump(sync_pump(p.source(std::move(scanner)), *p.sink));
}

int sync_remote(int sock, const std::string& secret, SyncCompare mode,
                const std::string& source_root, const std::string& dest_root) {
    // A daemon that stops sending ends the run like one that went away.
    SyncSockIn in(sock, silence_limit() * 1000);
    announce(source_root, dest_root);
    int rc = 0;
    {
        SyncSockOut out(sock, silence_limit() * 1000);
        // The daemon expects the secret first and the path second. Without close() short texts
        // would stay in the 1024-byte buffer, and both sides would wait for each other.
        if (!sync_write_string(out, secret) || !sync_write_string(out, source_root) ||
            out.close() != 0) {
            error("Failed to write path to server", errno);
            rc = finish_pump(-1);
        }
    }
    // The path has been sent by now, so even a refused run leaves the daemon with a complete
    // request, followed by the closing byte below.
    if (rc == 0 && sync_roots_overlap(source_root, dest_root)) {
        errno = EINVAL;
        rc = finish_pump(-1);
    }
    if (rc == 0) {
        // The Pipeline lives in this block only: its parts are freed before the daemon hears that
        // the client is done.
        Pipeline p(mode, source_root, dest_root);
        auto remote = sync_remote_source_new(in, source_root, *p.visitor);
        rc = finish_pump(sync_pump(p.source(std::move(remote)), *p.sink));
    }
    // A new stream is needed because the earlier one was closed and refuses writes. Results are
    // ignored, as rc is already settled and a daemon that has gone needs no notice.
    SyncSockOut done(sock);
    done.write(0);
    done.close();
    return rc;
}

int sync_daemon(const std::string& host, const std::vector<std::string>& dirs) {
    if (dirs.empty()) return usage();
    std::vector<std::string> roots;
    for (const std::string& dir : dirs) {
        roots.push_back(served_root(dir));
        // One directory that can't be resolved stops the whole start, before a secret is made or a
        // port opened.
        if (roots.back().empty()) return SYNC_EXIT_SETUP;
    }
    std::string secret = svc_MakeSecret();
    if (secret.empty()) {
        error("Cannot make the daemon's secret", errno ? errno : EIO);
        return SYNC_EXIT_SETUP;
    }
    int port = sync_daemon_listen(host);
    if (port < 0) return SYNC_EXIT_SETUP;
    // The starter reads the port and the secret; nothing else is told it.
    std::printf("Listening on port %d ...\nSecret %s\n", port, secret.c_str());
    // On a pipe stdout is buffered in blocks, so without this flush the starter would not see the
    // port while the daemon sits waiting for a client.
    std::fflush(stdout);
    std::fflush(stderr);
    int wait = seconds_from("KIV_SYNC_DAEMON_WAIT", DAEMON_WAIT);
    // A connection may be silent as long as a client may be late, unless
    // KIV_SYNC_DAEMON_SILENCE says otherwise.
    int silence = silence_limit();
    int sock = sync_daemon_accept(wait, silence, secret);
    // One client is all a daemon takes: the secret is wiped and listening ends before anything is
    // served, also when nobody came.
    svc_Wipe(secret);
    sync_daemon_close();
    if (sock < 0) {
        // Only -1 is explained here; other negative results end the daemon without a message from
        // this function.
        if (sock == -1)
            std::fputs(sync_interrupted() ? "Interrupted before a client connected.\n"
                                          : "No client connected in time.\n",
                       stderr);
        return SYNC_EXIT_SETUP;
    }
    int rc = daemon_serve(sock, silence * 1000, roots);
    ::close(sock);
    return rc;
}

int sync_main(int argc, char** argv) {
    // Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit a write fails like on a full disk, and the
    // copy cleans up after itself.
    std::signal(SIGXFSZ, SIG_IGN);
    catch_interrupts();
    if (!prod_Init()) {
        message_print(MSG_FATAL, "prod_Init() failed.  Check your path.\n");
        return SYNC_EXIT_SETUP;
    }
    std::vector<const char*> words(argv + 1, argv + argc);
    ParserResult parsed;
    if (Parser_parse(kOptions, "-/", words, parsed) != PARSER_OK) return usage();
    auto given = [&](const char* name) { return Parser_get_value(name, parsed).has_value(); };
    if (given("c")) sync_option_set(SYNC_CONTENT);
    // -r stands for -d and -s together, so it sets both flags here and needs none of its own.
    if (given("d") || given("r")) sync_option_set(SYNC_NO_DELETE);
    if (given("s") || given("r")) sync_option_set(SYNC_NO_COPY);
    if (given("v")) sync_option_set(SYNC_VERBOSE);
    if (given("b")) sync_option_set(SYNC_VERIFY);
    if (given("daemon")) {
        std::vector<std::string> dirs;
        // Parser arguments count from 1. In daemon mode all of them are served directories, and an
        // empty list makes sync_daemon answer with the usage text.
        for (int i = 1; i <= Parser_num_args(parsed); ++i)
            dirs.push_back(*Parser_get_arg(i, parsed));
        return sync_daemon(Parser_get_value("host", parsed).value_or(""), dirs);
    }
    if (given("host")) return usage();

    // -1 stands for "no daemon" from here on, and whatever leaves it negative ends in local mode.
    int sock = -1;
    std::string secret;
    if (auto host = Parser_get_value("connect", parsed)) {
        auto port = Parser_get_value("port", parsed);
        char* end = nullptr;
        long n = port ? std::strtol(port->c_str(), &end, 10) : 0;
        // port is tested first because end stays null without it. "80x" fails on the leftover "x",
        // an empty text gives 0, and a number too big for long comes back as LONG_MAX, above
        // 65535.
        if (!port || *end != '\0' || n <= 0 || n > 65535) return usage();
        if (auto s = Env_Get("KIV_SYNC_SECRET"); s && !s->empty()) {
            secret = *s;
            sock = sync_connect(*host, static_cast<int>(n));
            if (sock < 0) error("Failed to connect to the server", errno ? errno : ECONNREFUSED);
        } else {
            std::fputs("No secret for the sync daemon: KIV_SYNC_SECRET is not set.\n", stderr);
        }
    }
    if (Parser_num_args(parsed) < 2) return usage();
    std::string src = *Parser_get_arg(1, parsed);
    std::string dst = *Parser_get_arg(2, parsed);
    // A daemon is started only when no -connect was given; a named daemon that can't be reached
    // leads to local mode, not to a new daemon.
    if (!given("connect")) sock = sync_start_remote_daemon(src, secret);
    SyncCompare mode =
        sync_option_get(SYNC_CONTENT) ? SyncCompare::Content : SyncCompare::Attributes;
    if (sock < 0) {
        std::fputs("WARNING - can not connect to the sync daemon; using local mode.\n", stderr);
        std::fflush(stderr);
        return sync_local(mode, src, dst);
    }
    int rc = sync_remote(sock, secret, mode, src, dst);
    // The secret is needed until sync_remote has sent it, so it can't be wiped earlier.
    svc_Wipe(secret);
    ::close(sock);
    return rc;
}
