// The rtr C-call module: what the router's Taqen code needs of the host.
// Who the peer of the call being served is (judged by its socket, never by
// the frame), the router's published address file, the store of its message
// posts, the public form of the administrator record and fresh tokens.
//
// None of these is reachable by a peer: C calls run only from Taqen code of
// this process, and the router exports no function that hands a file, a
// command or a password to its callers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/product.h"
#include "base/scramble.h"
#include "base/security.h"
#include "crfc/rfc.h"
#include "platform/fs.h"
#include "platform/users.h"
#include "tqc/exec/ccall.h"
#include "tqc/rfc/bind_router.h"
#include "tqc/rfc/rfcserve.h"

namespace {

using std::string_view;

constexpr const char* kAddressFile = "_router.adr";
constexpr const char* kPostsFile = "_router.posts";
constexpr string_view kPostsMagic = "KIVPOSTS 2\n";
constexpr string_view kPostsMagicV1 = "KIVPOSTS 1\n";

std::string home_file(const char* dir, const char* name) {
    return Path_Join(Path_Join(prod_GetHome(), dir), name);
}

// ---- the peer ------------------------------------------------------------------------

// Calls made outside a served request, and those this process makes to
// itself, are the router's own; a peer is trusted as its socket says.
bool caller_trusted() {
    const RfcRequest* r = rfcserve_current();
    return r == nullptr || r->local || r->trusted;
}

std::int32_t Rtr_caller_trusted() {
    return caller_trusted() ? 1 : 0;
}

// The system user name of a local peer; "" when the peer is not on this host
// or its uid has no name.
std::string Rtr_caller_user() {
    const RfcRequest* r = rfcserve_current();
    std::optional<uid_t> uid;
    if (r == nullptr || r->local)
        uid = geteuid();
    else
        uid = r->peer_uid;
    if (!uid) return {};
    passwd pw{}, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(*uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

// ---- the address file ------------------------------------------------------------------

// The DWORD RouterPort of the product's key when set and valid, else 0 (the
// kernel picks a port).
std::int32_t Rtr_configured_port() {
    auto data = Registry_Read("", HKEY_LOCAL_MACHINE, prod_GetRegistryKey(), "RouterPort", 4);
    if (!data || data->size() != 4) return 0;
    std::uint32_t port = 0;
    for (int i = 3; i >= 0; --i)
        port = port << 8 | static_cast<unsigned char>((*data)[static_cast<std::size_t>(i)]);
    return port > 0 && port < 65536 ? static_cast<std::int32_t>(port) : 0;
}

// The ServerPort value of the product's key, -1 when it has none.
std::int32_t Rtr_default_server_port() {
    long port = prod_GetServerPort();
    return port > 0 && port < 65536 ? static_cast<std::int32_t>(port) : -1;
}

// Writes etc/_router.adr, so that readers see the old file or the whole new one.
std::int32_t Rtr_publish_address(string_view addr) {
    std::string path = home_file("etc", kAddressFile);
    std::string text(addr);
    text += '\n';
    if (!fs_replace_file(path, text, 0644)) {
        std::fprintf(stderr, "router: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return 0;
    }
    return 1;
}

// Removes etc/_router.adr when it still names addr: a router that started
// since keeps its own.
std::int32_t Rtr_withdraw_address(string_view addr) {
    std::string path = home_file("etc", kAddressFile);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 1;
    std::optional<std::string> text = fs_read_all(fd);
    close(fd);
    if (!text) return 0;
    std::size_t end = text->find_first_of(" \t\r\n");
    if (text->substr(0, end) != addr) return 1;
    return unlink(path.c_str()) == 0 || errno == ENOENT ? 1 : 0;
}

// The first word of etc/_router.adr; "" while there is none. Quiet, since
// daemons ask while the router is still starting.
std::string Rtr_router_address() {
    int fd = open(home_file("etc", kAddressFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    std::optional<std::string> text = fs_read_all(fd);
    close(fd);
    if (!text) return {};
    std::size_t start = text->find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return {};
    return text->substr(start, text->find_first_of(" \t\r\n", start) - start);
}

// ---- the posts store ----------------------------------------------------------------

// The file holds the magic line, then per post "<name length> <text length>
// <owner length>\n", the name, the text, the owner's user name ("" for the
// administrator's) and "\n". Lengths make any text safe to store. A file of
// the first version has no owners: its posts are the administrator's.
std::optional<std::size_t> read_number(string_view text, std::size_t& at, char stop) {
    std::size_t value = 0, start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 10)
        value = value * 10 + static_cast<std::size_t>(text[at++] - '0');
    if (at == start || at >= text.size() || text[at] != stop) return std::nullopt;
    ++at;
    return value;
}

// The posts as name, text, owner, name, text, owner ...; a damaged file
// gives the posts before the damage and is kept aside for inspection.
std::vector<std::string> Rtr_posts_load() {
    std::string path = home_file("var", kPostsFile);
    std::vector<std::string> flat;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return flat;
    std::optional<std::string> text = fs_read_all(fd);
    close(fd);
    if (!text) return flat;
    string_view t = *text;
    std::size_t at = kPostsMagic.size();
    bool owners = t.starts_with(kPostsMagic);
    bool sound = owners || t.starts_with(kPostsMagicV1);
    while (sound && at < t.size()) {
        auto name_len = read_number(t, at, ' ');
        auto text_len = name_len ? read_number(t, at, owners ? ' ' : '\n') : std::nullopt;
        std::optional<std::size_t> owner_len = 0;
        if (owners) owner_len = text_len ? read_number(t, at, '\n') : std::nullopt;
        if (!text_len || !owner_len || t.size() - at < *name_len + *text_len + *owner_len + 1 ||
            t[at + *name_len + *text_len + *owner_len] != '\n') {
            sound = false;
            break;
        }
        flat.emplace_back(t.substr(at, *name_len));
        flat.emplace_back(t.substr(at + *name_len, *text_len));
        flat.emplace_back(t.substr(at + *name_len + *text_len, *owner_len));
        at += *name_len + *text_len + *owner_len + 1;
    }
    if (!sound) {
        std::string aside = path + ".damaged";
        std::fprintf(stderr, "router: %s is damaged; %zu posts read, the file is kept as %s\n",
                     path.c_str(), flat.size() / 3, aside.c_str());
        std::rename(path.c_str(), aside.c_str());
    }
    return flat;
}

// Replaces the store with the posts (name, text, owner ...); mode 0600,
// since the posts hold the site's account records.
std::int32_t Rtr_posts_save(std::span<const char* const> flat) {
    if (flat.size() % 3 != 0) return 0;
    std::string out(kPostsMagic);
    for (std::size_t i = 0; i < flat.size(); i += 3) {
        string_view name = flat[i], text = flat[i + 1], owner = flat[i + 2];
        out += std::to_string(name.size()) + ' ' + std::to_string(text.size()) + ' ' +
               std::to_string(owner.size()) + '\n';
        out.append(name).append(text).append(owner) += '\n';
    }
    std::string path = home_file("var", kPostsFile);
    bool ok = fs_replace_file(path, out, 0600);
    explicit_bzero(out.data(), out.size());
    if (!ok) {
        std::fprintf(stderr, "router: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return 0;
    }
    return 1;
}

// ---- account records -----------------------------------------------------------------

// A peer's text for a log line: cut, with control bytes and line ends
// escaped.
std::string Rtr_log_text(string_view text) {
    return Rfc_log_text(text, 400);
}

// The scrambled administrator record without its password: domain "\" user
// and the blank, scrambled again. "" when the letters do not unscramble.
std::string Rtr_admin_record_public(string_view letters) {
    CryptContextPtr ctx(Crypt_Create(CRYPT_TYPE1));
    if (!ctx) return {};
    std::string block(letters);
    std::size_t length = block.size();
    if (!Crypt_Decode(ctx.get(), block.data(), &length, block.size())) {
        explicit_bzero(block.data(), block.size());
        return {};
    }
    std::string plain = block.substr(0, std::min(length, block.find('\0')));
    explicit_bzero(block.data(), block.size());
    std::size_t user = plain.find('\\');
    user = user == std::string::npos ? 0 : user + 1;
    std::size_t blank = plain.find(' ', user);
    if (blank != std::string::npos) {
        explicit_bzero(plain.data() + blank + 1, plain.size() - blank - 1);
        plain.resize(blank + 1);
    }
    std::string out(plain.size() * 2 + 1, '\0');
    out.replace(0, plain.size(), plain);
    length = plain.size();
    bool ok = Crypt_Encode(ctx.get(), out.data(), &length, out.size());
    out.resize(ok ? length : 0);
    return out;
}

// "TrustedClient:" and 32 hexadecimal digits from the kernel's random source;
// "" when it cannot be read.
std::string Rtr_new_token() {
    unsigned char bytes[16];
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t n = read(fd, bytes, sizeof bytes);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof bytes)) return {};
    std::string token = "TrustedClient:";
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

constexpr CcallEntry kRouterTable[] = {
    {"rtr:Rtr_caller_trusted", ccall_bind<&Rtr_caller_trusted>()},
    {"rtr:Rtr_caller_user", ccall_bind<&Rtr_caller_user>()},
    {"rtr:Rtr_configured_port", ccall_bind<&Rtr_configured_port>()},
    {"rtr:Rtr_default_server_port", ccall_bind<&Rtr_default_server_port>()},
    {"rtr:Rtr_publish_address", ccall_bind<&Rtr_publish_address>()},
    {"rtr:Rtr_withdraw_address", ccall_bind<&Rtr_withdraw_address>()},
    {"rtr:Rtr_router_address", ccall_bind<&Rtr_router_address>()},
    {"rtr:Rtr_posts_load", ccall_bind<&Rtr_posts_load>()},
    {"rtr:Rtr_posts_save", ccall_bind<&Rtr_posts_save>()},
    {"rtr:Rtr_admin_record_public", ccall_bind<&Rtr_admin_record_public>()},
    {"rtr:Rtr_log_text", ccall_bind<&Rtr_log_text>()},
    {"rtr:Rtr_new_token", ccall_bind<&Rtr_new_token>()},
};

}  // namespace

void bindings_register_rtr() {
    ccall_add_table(kRouterTable);
}
