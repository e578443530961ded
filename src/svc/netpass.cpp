// Service ports, host and user names, the password store and ".netrc".
#include "svc/netpass.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "base/path.h"
#include "base/scramble.h"
#include "platform/host.h"
#include "platform/users.h"
#include "svc/secret.h"

namespace {

constexpr int kExecPort = 512;
constexpr int kShellPort = 514;

NetCodeFunc g_encode;
NetCodeFunc g_decode;
std::vector<std::string> g_passwords;

std::optional<std::string> encode_type1(std::string_view plain) {
    CryptContextPtr ctx(Crypt_Create(CRYPT_TYPE1));
    if (!ctx) return std::nullopt;
    // The terminating zero byte is scrambled too.
    std::string block(2 * (plain.size() + 1), '\0');
    block.replace(0, plain.size(), plain);
    std::size_t length = plain.size() + 1;
    if (!Crypt_Encode(ctx.get(), block.data(), &length, block.size())) {
        svc_Wipe(block);
        return std::nullopt;
    }
    return block;
}

std::optional<std::string> decode_type1(std::string_view scrambled) {
    if (scrambled.empty()) return std::nullopt;
    CryptContextPtr ctx(Crypt_Create(CRYPT_TYPE1));
    if (!ctx) return std::nullopt;
    std::string block(scrambled);
    std::size_t length = block.size();
    if (!Crypt_Decode(ctx.get(), block.data(), &length, block.size())) {
        svc_Wipe(block);
        return std::nullopt;
    }
    std::size_t end = block.find('\0');
    if (end == std::string::npos || end > length) end = length;
    explicit_bzero(block.data() + end, block.size() - end);
    block.resize(end);
    return block;
}

// The canonical name of a host resolved by name.
std::optional<std::string> canonical_name(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
    if (!found->ai_canonname || !*found->ai_canonname) return host;
    return std::string(found->ai_canonname);
}

// The official name of a dotted IPv4 address, as written.
std::optional<std::string> name_of_address(const std::string& host) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
    char name[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return std::nullopt;
    return std::string(name);
}

// Opens the user's ".netrc" when it is safe to read: a regular file of the
// user's own that nobody else may use.
std::FILE* open_netrc() {
    auto home = Path_GetHome("");
    if (!home) {
        errno = ENOENT;
        return nullptr;
    }
    std::string path = Path_AddName(*home, ".netrc");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ELOOP) errno = EACCES;
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        close(fd);
        errno = EACCES;
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "r");
    if (!file) close(fd);
    return file;
}

}  // namespace

int Net_GetPort(std::string_view service, std::string_view protocol) {
    if (protocol == "tcp") {
        if (service == "exec") return kExecPort;
        if (service == "shell") return kShellPort;
        if (service == "turbo") {
            servent entry{};
            servent* found = nullptr;
            char buf[1024];
            if (getservbyname_r("turbo", "tcp", &entry, buf, sizeof buf, &found) != 0 || !found)
                return 0;
            return ntohs(static_cast<uint16_t>(found->s_port));
        }
    }
    errno = ENOENT;
    return 0;
}

std::optional<std::string> Net_GetHostName(const char* host) {
    std::string name;
    if (!host || std::string_view(host) == "localhost") {
        auto local = host_name();
        if (!local || local->empty()) return std::nullopt;
        name = local->substr(0, NET_NAME_MAX);
    } else {
        name = host;
    }
    if (name.empty()) return std::nullopt;
    // A dotted address "resolves" to itself by name: only its host entry
    // gives it a name, and without one it has none.
    in_addr dotted{};
    if (inet_pton(AF_INET, name.c_str(), &dotted) == 1) return name_of_address(name);
    if (auto canonical = canonical_name(name)) return canonical;
    return name_of_address(name);
}

std::optional<std::string> Net_GetUser(const char* user) {
    if (user && *user) return std::string(user);
    if (const char* login = getlogin(); login && *login) return std::string(login);
    return users_current();
}

bool Net_IsHostKnown(const char* host) {
    return Net_GetHostName(host).has_value();
}

bool Net_IsUserKnown(const char* host, const char* user) {
    return Net_IsHostKnown(host) && Net_GetUser(user).has_value();
}

void Net_SetEncodeFunc(NetCodeFunc fn) {
    g_encode = std::move(fn);
}

void Net_SetDecodeFunc(NetCodeFunc fn) {
    g_decode = std::move(fn);
}

std::optional<std::string> Net_EncodePassword(std::string_view plain) {
    return g_encode ? g_encode(plain) : encode_type1(plain);
}

std::optional<std::string> Net_DecodePassword(std::string_view scrambled) {
    if (scrambled.empty()) return std::nullopt;
    return g_decode ? g_decode(scrambled) : decode_type1(scrambled);
}

bool Net_AddEncodedPassword(std::string_view scrambled) {
    if (g_passwords.size() >= NET_MAX_PASSWORDS) {
        errno = ENOSPC;
        return false;
    }
    try {
        g_passwords.emplace_back(scrambled);
        return true;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

bool Net_AddPassword(std::string_view plain) {
    auto scrambled = Net_EncodePassword(plain);
    if (!scrambled) return false;
    WipeOnExit wipe(*scrambled);
    return Net_AddEncodedPassword(*scrambled);
}

std::optional<std::string> Net_GetEncodedPassword(std::size_t index) {
    if (index >= g_passwords.size()) return std::nullopt;
    return g_passwords[index];
}

std::size_t Net_CountPasswords() {
    return g_passwords.size();
}

bool Net_ClearPasswords() {
    for (auto& p : g_passwords) svc_Wipe(p);
    g_passwords.clear();
    return true;
}

NetrcEntry::~NetrcEntry() {
    if (password) svc_Wipe(*password);
}

std::optional<std::string> Net_NetrcToken(std::FILE* file) {
    std::string word;
    for (int c; (c = std::getc(file)) != EOF;) {
        bool separator = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (!separator) {
            word += static_cast<char>(c);
        } else if (!word.empty()) {
            return word;
        }
    }
    if (word.empty()) return std::nullopt;
    return word;
}

std::optional<NetrcEntry> Net_ReadNetrc(const char* host) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(open_netrc(), std::fclose);
    if (!file) return std::nullopt;
    NetrcEntry entry;
    bool applies = false;
    bool matched = false;
    while (auto word = Net_NetrcToken(file.get())) {
        if (*word == "machine") {
            auto name = Net_NetrcToken(file.get());
            if (!name) break;
            applies = host && strcasecmp(name->c_str(), host) == 0;
            matched = matched || applies;
        } else if (*word == "default") {
            applies = !matched;
        } else if (*word == "login" || *word == "password") {
            auto value = Net_NetrcToken(file.get());
            if (!value) break;
            if (!applies) {
                svc_Wipe(*value);
                continue;
            }
            auto& slot = *word == "login" ? entry.login : entry.password;
            if (slot) svc_Wipe(*slot);
            slot = std::move(*value);
        }
    }
    return entry;
}
