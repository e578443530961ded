// The crypter client: starting the Java helpers and the services built on
// their frames.
#include "svc/crypter.h"

#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/path.h"
#include "base/product.h"
#include "platform/fs.h"
#include "svc/secret.h"

namespace {

constexpr const char* kKeyHelper = "com.marrowind.cm.util.TQNP";
constexpr const char* kRcHelper = "com.marrowind.cm.util.KivRCFile";
constexpr const char* kMacHelper = "com.marrowind.cm.util.MacUtilities";
// Every byte of a key file is combined with this mask.
constexpr unsigned char kKeyFileMask = 0x5A;
// A helper that neither answers nor ends within this time has failed.
constexpr int kAnswerTimeoutMs = 60000;
constexpr std::size_t kNonceBytes = 4;
constexpr std::string_view kExchangeTag = "!WEBUIE!";

int g_verbose = 0;

struct KeyPair {
    std::string pub;
    std::string priv;
    void clear() {
        svc_Wipe(pub);
        svc_Wipe(priv);
    }
    ~KeyPair() { clear(); }
} g_keys;

void note(const char* text) {
    if (g_verbose) std::fprintf(stderr, "%s", text);
}

void fail(const char* text) {
    std::fprintf(stderr, "%s", text);
    std::fflush(stderr);
}

// Waits until fd can be read; false on time-out or error.
bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, kAnswerTimeoutMs);
        if (r < 0 && errno == EINTR) continue;
        return r == 1;
    }
}

// Exactly n bytes, or nullopt at an early end, a time-out or an error.
std::optional<std::string> read_exactly(int fd, std::size_t n) {
    std::string bytes(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        if (!wait_readable(fd)) return std::nullopt;
        ssize_t r = ::read(fd, bytes.data() + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            svc_Wipe(bytes);
            return std::nullopt;
        }
        got += static_cast<std::size_t>(r);
    }
    return bytes;
}

// A decimal length of exactly `digits` digits.
std::optional<std::size_t> parse_length(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

void reap(pid_t pid) {
    if (pid > 0) plat_wait(pid);
}

// A helper that lives for one operation: its pipes, and its process reaped
// when the operation ends.
struct OneShot {
    pid_t pid = -1;
    Fd to;
    Fd from;
    ~OneShot() {
        to.reset();
        from.reset();
        reap(pid);
    }
};

bool start_one_shot(OneShot& h, std::string_view cls, const std::vector<std::string>& args,
                    bool with_input, bool with_output) {
    CrypterPipe in, out;
    if (with_input && !crypter_create_pipe(in)) return false;
    if (with_output && !crypter_create_pipe(out)) return false;
    h.pid = crypter_launch(cls, args, with_input ? &in : nullptr, with_output ? &out : nullptr);
    if (h.pid < 0) return false;
    h.to = std::move(in.write_end);
    h.from = std::move(out.read_end);
    return true;
}

std::vector<std::string> verbose_args(const char* mode) {
    return {std::to_string(g_verbose), mode};
}

// ---- startup-daemon frames of the exchange ----------------------------------------

bool send_exchange_frame(int conn, std::string_view body) {
    char head[32];
    std::snprintf(head, sizeof head, "%.*s%08zu", static_cast<int>(kExchangeTag.size()),
                  kExchangeTag.data(), body.size());
    return fs_write_all(conn, head) && fs_write_all(conn, body);
}

std::optional<std::string> read_exchange_frame(int conn, std::size_t max) {
    auto head = read_exactly(conn, 16);
    if (!head || std::string_view(*head).substr(0, 8) != kExchangeTag) return std::nullopt;
    auto length = parse_length(std::string_view(*head).substr(8));
    if (!length || *length > max) return std::nullopt;
    return read_exactly(conn, *length);
}

// A nonce from the system's random source.
std::optional<std::string> make_nonce() {
    std::string nonce(kNonceBytes, '\0');
    std::size_t got = 0;
    while (got < nonce.size()) {
        ssize_t r = ::getrandom(nonce.data() + got, nonce.size() - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        got += static_cast<std::size_t>(r);
    }
    return nonce;
}

// When a helper's pipe breaks, what it still wrote explains why.
void report_broken_pipe(int from) {
    long pid = static_cast<long>(::getpid());
    std::fprintf(stderr, "[%ld] Broken pipe!\n", pid);
    if (from >= 0) {
        pollfd p{from, POLLIN, 0};
        char buf[512];
        while (::poll(&p, 1, 0) == 1) {
            ssize_t r = ::read(from, buf, sizeof buf);
            if (r <= 0) break;
            std::fprintf(stderr, "[%ld] %.*s", pid, static_cast<int>(r), buf);
        }
    }
    std::fflush(stderr);
}

// ---- the signing helpers ----------------------------------------------------------

struct Signer {
    explicit Signer(const char* m) : mode(m) {}
    const char* mode;
    pid_t pid = -1;
    Fd to;
    Fd from;
    void stop() {
        to.reset();
        from.reset();
        reap(pid);
        pid = -1;
    }
    bool start() {
        stop();
        CrypterPipe in, out;
        if (!crypter_create_pipe(in) || !crypter_create_pipe(out)) return false;
        pid = crypter_launch(kMacHelper, {mode}, &in, &out);
        if (pid < 0) return false;
        to = std::move(in.write_end);
        from = std::move(out.read_end);
        return true;
    }
    // Writes the key frame, (re)starting the helper when it is not running
    // or the write fails.
    bool send_key(std::string_view key) {
        if (pid > 0 && crypter_write_msg(to.get(), key)) return true;
        if (start() && crypter_write_msg(to.get(), key)) return true;
        return broken("attempt to write encrypter failed\n");
    }
    // One frame to the helper, or the helper stopped and why said.
    bool write(std::string_view text, const char* why) {
        return crypter_write_msg(to.get(), text) || broken(why);
    }
    // One frame of at most cap bytes from the helper, or as write.
    std::optional<std::string> read(std::size_t cap, const char* why) {
        auto frame = crypter_read_msg(from.get(), cap);
        if (!frame) broken(why);
        return frame;
    }
    // A helper that failed a frame is out of step with us: it starts again
    // for the next key.
    bool broken(const char* why) {
        fail(why);
        stop();
        return false;
    }
    ~Signer() { stop(); }
};

Signer g_signer("-m");
Signer g_verifier("-r");

constexpr int kPrintableFirst = 0x20;
constexpr int kPrintableCount = 95;  // 0x20 .. 0x7E

bool printable(unsigned char c) {
    return c >= kPrintableFirst && c < kPrintableFirst + kPrintableCount;
}

}  // namespace

// ---- verbosity, pipes, launching ----------------------------------------------------

void crypter_set_verbose(int level) {
    g_verbose = level;
}

int crypter_verbose() {
    return g_verbose;
}

bool crypter_create_pipe(CrypterPipe& pipe) {
    if (plat_pipe(pipe.read_end, pipe.write_end)) return true;
    fail(("unable to create pipe (" + std::to_string(errno) + ")\n").c_str());
    return false;
}

std::vector<std::string> crypter_command(std::string_view java_class,
                                         const std::vector<std::string>& args) {
    std::string home = prod_GetHome();
    std::vector<std::string> argv{
        Path_AddName(Path_AddName(Path_AddName(home, "jre"), "bin"), "java"),
        "-cp",
        Path_AddName(home, "etc") + ":" + Path_AddName(Path_AddName(home, "lib"), "kivjava.jar"),
        std::string(java_class),
    };
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

pid_t crypter_launch(std::string_view java_class, const std::vector<std::string>& args,
                     CrypterPipe* in, CrypterPipe* out) {
    // A helper that dies must fail the write to it, not end this process.
    static const bool pipe_signal_ignored = [] {
        struct sigaction old {};
        if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)pipe_signal_ignored;
    std::vector<std::string> argv = crypter_command(java_class, args);
    if (g_verbose) {
        std::fprintf(stderr, "creating process to run command: %s\n",
                     plat_join_command(argv).c_str());
    }
    ChildIo io;
    if (in) io.in = in->read_end.get();
    if (out) io.out = out->write_end.get();
    pid_t pid = plat_spawn(argv, io);
    int err = errno;
    if (in) in->read_end.reset();
    if (out) out->write_end.reset();
    if (pid < 0) {
        fail(("CreateProcess failed: " + std::string(std::strerror(err)) + " (" + argv[0] + ")\n")
                 .c_str());
        return -1;
    }
    return pid;
}

// ---- frames -----------------------------------------------------------------------

bool crypter_write_msg(int fd, std::string_view payload) {
    if (payload.size() >= CRYPTER_FRAME_LIMIT) {
        fail(("attempt to write message too large to crypter (length=" +
              std::to_string(payload.size()) + ")\n")
                 .c_str());
        return false;
    }
    char head[8];
    std::snprintf(head, sizeof head, "%05zu", payload.size());
    if (!fs_write_all(fd, std::string_view(head, 5))) {
        if (errno == EPIPE) report_broken_pipe(-1);
        if (g_verbose)
            std::fprintf(stderr, "attempt to write message size to crypter failed (%d)\n", errno);
        return false;
    }
    if (!payload.empty() && !fs_write_all(fd, payload)) {
        if (errno == EPIPE) report_broken_pipe(-1);
        if (g_verbose)
            std::fprintf(stderr, "attempt to write message to crypter failed (%d)\n", errno);
        return false;
    }
    return true;
}

std::optional<std::string> crypter_read_msg(int fd, std::size_t max) {
    auto head = read_exactly(fd, 5);
    if (!head) {
        if (g_verbose) std::fprintf(stderr, "attempt to read message size from pipe failed\n");
        return std::nullopt;
    }
    auto length = parse_length(*head);
    if (!length) {
        if (g_verbose) std::fprintf(stderr, "malformed message size from pipe\n");
        return std::nullopt;
    }
    if (*length > max) {
        if (g_verbose)
            std::fprintf(stderr, "message is too long (length=%zu,max=%zu)\n", *length, max);
        return std::nullopt;
    }
    auto payload = read_exactly(fd, *length);
    if (!payload && g_verbose) std::fprintf(stderr, "attempt to read message from pipe failed\n");
    return payload;
}

std::optional<std::string> crypter_read_key(int fd) {
    return crypter_read_msg(fd, CRYPTER_KEY_MAX);
}

// ---- the key pair -----------------------------------------------------------------

bool crypter_make_keys() {
    note("Generating public key\n");
    OneShot h;
    if (!start_one_shot(h, kKeyHelper, verbose_args("makekey"), false, true)) {
        fail("failed to launch key generator\n");
        return false;
    }
    auto pub = crypter_read_key(h.from.get());
    if (!pub || pub->empty()) {
        fail("failed to read public key\n");
        return false;
    }
    auto priv = crypter_read_key(h.from.get());
    if (!priv || priv->empty()) {
        fail("failed to read private key\n");
        return false;
    }
    g_keys.clear();
    g_keys.pub = std::move(*pub);
    g_keys.priv = std::move(*priv);
    svc_Wipe(*priv);
    return true;
}

bool crypter_have_keys() {
    return !g_keys.pub.empty();
}

void crypter_clear_keys() {
    g_keys.clear();
}

const std::string& crypter_public_key() {
    return g_keys.pub;
}

bool crypter_load_keys() {
    std::string user_file = Path_AddName(Path_GetHome("").value_or(""), ".kivpks");
    if (Path_IsFile(user_file)) {
        note("Reading user's key\n");
        if (crypter_read_key_file(user_file)) return true;
    }
    std::string product_file = Path_AddName(Path_AddName(prod_GetHome(), "etc"), "kivpks");
    if (Path_IsFile(product_file)) {
        note("Reading default key\n");
        if (crypter_read_key_file(product_file)) return true;
    }
    return crypter_make_keys();
}

bool crypter_read_key_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        fail((path + ": " + std::strerror(errno) + "\n").c_str());
        return false;
    }
    if (st.st_size <= 11) {
        fail("File too small\n");
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WipeOnExit wipe(data);
    if (!in.eof() && in.fail()) {
        fail("Read wrong number of values\n");
        return false;
    }
    for (char& c : data) c = static_cast<char>(static_cast<unsigned char>(c) ^ kKeyFileMask);
    auto pub_len = parse_length(std::string_view(data).substr(0, 5));
    auto priv_len = parse_length(std::string_view(data).substr(5, 5));
    if (!pub_len || !priv_len) {
        fail("Read wrong number of values\n");
        return false;
    }
    if (data.size() != 10 + *pub_len + *priv_len || *pub_len == 0) {
        fail("Invalid data\n");
        return false;
    }
    g_keys.clear();
    g_keys.pub = data.substr(10, *pub_len);
    g_keys.priv = data.substr(10 + *pub_len, *priv_len);
    return true;
}

bool crypter_write_key_file(const std::string& path) {
    if (!crypter_have_keys() && !crypter_make_keys()) return false;
    char head[16];
    std::snprintf(head, sizeof head, "%05zu%05zu", g_keys.pub.size(), g_keys.priv.size());
    std::string data = head + g_keys.pub + g_keys.priv;
    WipeOnExit wipe(data);
    for (char& c : data) c = static_cast<char>(static_cast<unsigned char>(c) ^ kKeyFileMask);
    if (!fs_replace_file(path, data, 0600)) {
        fail(("Failed to create file " + path + ": " + std::strerror(errno) + "\n").c_str());
        return false;
    }
    return true;
}

// ---- the password exchange --------------------------------------------------------

bool crypter_encrypt_password(int conn, std::string_view password) {
    if (!crypter_have_keys() && !crypter_load_keys()) return false;
    OneShot h;
    if (!start_one_shot(h, kKeyHelper, verbose_args("encrypt"), true, true)) return false;
    note("attempting to send our key\n");
    if (!send_exchange_frame(conn, g_keys.pub)) return false;
    note("attempting to read ESD's key\n");
    auto service = read_exchange_frame(conn, CRYPTER_KEY_MAX);
    if (!service || service->size() <= kNonceBytes) {
        fail("unable to read key\n");
        return false;
    }
    note("attempting to send our key to decryptor\n");
    if (!crypter_write_msg(h.to.get(), g_keys.pub)) {
        fail("attempt to write public key to decrypter failed\n");
        return false;
    }
    if (!crypter_write_msg(h.to.get(), g_keys.priv)) {
        fail("attempt to write private key to decrypter failed\n");
        return false;
    }
    note("attempting to set ESD key in decrypter\n");
    if (!crypter_write_msg(h.to.get(), std::string_view(*service).substr(kNonceBytes))) {
        fail("attempt to write client key to decrypter failed\n");
        return false;
    }
    note("attempting to encrypt password\n");
    std::string plain = service->substr(0, kNonceBytes) + std::string(password);
    WipeOnExit wipe(plain);
    if (!crypter_write_msg(h.to.get(), plain)) {
        fail("attempt to write password to encrypter failed\n");
        return false;
    }
    note("attempting to read encrypted password\n");
    auto sealed = crypter_read_msg(h.from.get(), CRYPTER_KEY_MAX);
    if (!sealed) {
        fail("attempt to read encrypted password failed\n");
        return false;
    }
    note("attempting to send the encrypted password\n");
    return send_exchange_frame(conn, *sealed);
}

std::optional<std::string> crypter_decrypt_password(int conn, std::size_t size) {
    if (size == 0 || !crypter_have_keys()) return std::nullopt;
    long self = static_cast<long>(::getpid());
    auto progress = [&](const char* what) {
        if (g_verbose) std::fprintf(stderr, "[%ld] %s", self, what);
    };
    auto failed = [&](const char* what) {
        std::fprintf(stderr, "[%ld] %s", self, what);
        std::fflush(stderr);
        return std::nullopt;
    };
    auto nonce = make_nonce();
    if (!nonce) return failed("unable to make a nonce\n");
    OneShot h;
    if (!start_one_shot(h, kKeyHelper, verbose_args("decrypt"), true, true)) return std::nullopt;
    progress("attempting to read client's key\n");
    auto client = read_exchange_frame(conn, CRYPTER_KEY_MAX);
    if (!client) return failed("unable to read key\n");
    progress("attempting to send our key\n");
    if (!send_exchange_frame(conn, *nonce + g_keys.pub)) return failed("unable to send key\n");
    progress("attempting to send our key to decryptor\n");
    if (!crypter_write_msg(h.to.get(), g_keys.pub))
        return failed("attempt to write public key to decrypter failed\n");
    if (!crypter_write_msg(h.to.get(), g_keys.priv))
        return failed("attempt to write private key to decrypter failed\n");
    progress("attempting to set client key in decrypter\n");
    if (!crypter_write_msg(h.to.get(), *client))
        return failed("attempt to write client key to decrypter failed\n");
    progress("attempting to read encrypted password from client\n");
    auto sealed = read_exchange_frame(conn, CRYPTER_KEY_MAX);
    if (!sealed) return failed("unable to read pw\n");
    progress("attempting to decrypt password\n");
    if (!crypter_write_msg(h.to.get(), *sealed))
        return failed("attempt to write encrypted password to decrypter failed\n");
    progress("attempting to read decrypted password\n");
    auto plain = crypter_read_msg(h.from.get(), CRYPTER_KEY_MAX);
    if (!plain) {
        report_broken_pipe(h.from.get());
        return failed("attempt to read decrypted password failed\n");
    }
    WipeOnExit wipe(*plain);
    if (plain->size() < kNonceBytes || plain->compare(0, kNonceBytes, *nonce) != 0)
        return failed("the returned nonce did not match\n");
    if (plain->size() - kNonceBytes >= size) return failed("password is too long\n");
    return plain->substr(kNonceBytes);
}

// ---- the password file ------------------------------------------------------------

bool crypter_kivrc_write(std::string_view host, std::string_view password) {
    OneShot h;
    // The helper creates the file: whatever it makes is the user's alone.
    mode_t old_mask = ::umask(077);
    bool started = start_one_shot(h, kRcHelper, verbose_args("kivrc_write"), true, false);
    ::umask(old_mask);
    if (!started) return false;
    if (!crypter_write_msg(h.to.get(), host)) {
        fail("attempt to write host to crypter failed\n");
        return false;
    }
    if (!crypter_write_msg(h.to.get(), password)) {
        fail("attempt to write password to crypter failed\n");
        return false;
    }
    h.to.reset();
    pid_t pid = h.pid;
    h.pid = -1;
    auto status = plat_wait(pid);
    if (!status || *status != 0) {
        fail("the password file helper failed\n");
        return false;
    }
    return true;
}

std::optional<std::string> crypter_kivrc_read(std::string_view host) {
    OneShot h;
    if (!start_one_shot(h, kRcHelper, verbose_args("kivrc_read"), true, true)) return std::nullopt;
    if (!crypter_write_msg(h.to.get(), host) || !crypter_write_msg(h.to.get(), "")) {
        fail("attempt to write host to crypter failed\n");
        return std::nullopt;
    }
    h.to.reset();
    note("attempting to read decrypted password\n");
    auto password = crypter_read_msg(h.from.get(), CRYPTER_KIVRC_PASSWORD_MAX);
    if (!password) {
        // No answer at all means no stored password; a broken answer is a failure.
        note("attempt to read decrypted password failed\n");
        return std::nullopt;
    }
    return password;
}

// ---- signed messages --------------------------------------------------------------

namespace {

// Turns every printable byte after the first by the shift of its place, one
// way (+1) or back (-1). The first byte stays as it is and chooses how the
// others turn; bytes outside the printable range are left alone, so the
// result stays text.
void turn_printables(std::string& out, int way) {
    if (out.empty()) return;
    int turn = static_cast<unsigned char>(out[0]);
    for (std::size_t i = 1; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        if (!printable(c)) continue;
        int shift = static_cast<int>((static_cast<std::size_t>(turn) + i) % kPrintableCount);
        out[i] = static_cast<char>(kPrintableFirst +
                                   (c - kPrintableFirst + way * shift + kPrintableCount) %
                                       kPrintableCount);
    }
}

}  // namespace

std::string crypter_scramble_signed(std::string_view answer) {
    std::string out(answer.rbegin(), answer.rend());
    turn_printables(out, +1);
    return out;
}

std::string crypter_unscramble_signed(std::string_view signed_form) {
    std::string out(signed_form);
    turn_printables(out, -1);
    return std::string(out.rbegin(), out.rend());
}

std::optional<std::string> crypter_create_signed_message(std::string_view key,
                                                         std::string_view message,
                                                         std::size_t size) {
    if (size == 0 || !g_signer.send_key(key)) return std::nullopt;
    if (!g_signer.write(message, "attempt to write message failed\n")) return std::nullopt;
    // The answer must leave room for the terminator of the caller's buffer.
    auto answer = g_signer.read(size - 1, "attempt to read encrypted message failed\n");
    if (!answer) return std::nullopt;
    return crypter_scramble_signed(*answer);
}

std::optional<std::string> crypter_read_signed_message(std::string_view key,
                                                       std::string_view signed_message,
                                                       std::size_t size, std::size_t max) {
    if (size == 0 || !g_verifier.send_key(key)) return std::nullopt;
    std::string plain = crypter_unscramble_signed(signed_message);
    if (!g_verifier.write(plain, "attempt to write encrypted message failed\n") ||
        !g_verifier.write(std::to_string(max), "attempt to write max\n"))
        return std::nullopt;
    auto message = g_verifier.read(size - 1, "attempt to read message failed\n");
    if (!message) return std::nullopt;
    // The verifier answers with nothing for a form that was not signed with
    // the key or whose message is too long; only the signed form of an empty
    // message ("MAC:") may rightly give nothing.
    if (message->empty() && !plain.ends_with(':')) return std::nullopt;
    return message;
}

void crypter_stop_signers() {
    g_signer.stop();
    g_verifier.stop();
}
