// The bytes of the remote-execution protocol as the server reads them: the
// login record and the NUL-terminated commands. Nothing here touches a socket.
#include <string.h>

#include "base/infofile.h"
#include "base/path.h"
#include "kiv_ess/ess_server.h"
#include "svc/secret.h"

namespace {

constexpr std::string_view kHeader = "KIV_ESS HEADER";

// Drops the first n bytes of buf, wiping them first.
void consume(std::string& buf, std::size_t n) {
    explicit_bzero(buf.data(), n);
    buf.erase(0, n);
}

// The NUL-terminated string at the start of buf, when it is complete.
std::optional<std::string> take_string(std::string& buf) {
    std::size_t nul = buf.find('\0');
    if (nul == std::string::npos) return std::nullopt;
    std::string s = buf.substr(0, nul);
    consume(buf, nul + 1);
    return s;
}

}  // namespace

EssLogin::~EssLogin() {
    svc_Wipe(buf);
    svc_Wipe(password);
}

LoginStep ess_LoginFeed(EssLogin& login, std::string_view bytes) {
    login.buf.append(bytes);
    for (;;) {
        switch (login.state) {
            case EssLogin::Header: {
                // Text, NUL, version, NUL: judge the text as soon as it can differ.
                std::size_t have = std::min(login.buf.size(), kHeader.size() + 1);
                std::string want = std::string(kHeader) + '\0';
                if (login.buf.compare(0, have, want, 0, have) != 0) return LoginStep::BadHeader;
                if (login.buf.size() < kHeader.size() + 3) return LoginStep::More;
                char version = login.buf[kHeader.size() + 1];
                if ((version != 1 && version != 2) || login.buf[kHeader.size() + 2] != '\0')
                    return LoginStep::BadVersion;
                consume(login.buf, kHeader.size() + 3);
                login.state = EssLogin::User;
                break;
            }
            case EssLogin::User: {
                auto user = take_string(login.buf);
                if (!user) return LoginStep::More;
                login.user = std::move(*user);
                login.state = EssLogin::Password;
                break;
            }
            case EssLogin::Password: {
                auto pw = take_string(login.buf);
                if (!pw) return LoginStep::More;
                svc_Wipe(login.password);
                login.password = std::move(*pw);
                svc_Wipe(*pw);
                return LoginStep::Credentials;
            }
            case EssLogin::Ready:
            case EssLogin::Refused:
                return LoginStep::More;
        }
    }
}

std::vector<std::string> ess_TakeCommands(std::string& buf) {
    std::vector<std::string> out;
    while (auto cmd = take_string(buf)) out.push_back(std::move(*cmd));
    return out;
}

std::optional<std::string> ess_DbInfoValue(std::string_view dir, std::string_view key) {
    return InfoFile_Get(Path_AddName(dir, "DBINFO"), key, InfoRule::Line);
}

std::uint32_t ess_HashCredentials(std::string_view domain, std::string_view user,
                                  std::string_view password) {
    std::uint32_t h = 0;
    auto mix = [&h](std::string_view text, std::uint32_t k) {
        for (char c : text) h = h * k + static_cast<std::uint32_t>(static_cast<signed char>(c));
    };
    mix(domain, 23);
    mix(user, 31);
    mix(password, 29);
    return h;
}

std::vector<std::string> ess_EngineArgv(std::string_view home, std::string_view dbdir,
                                        std::string_view first, std::string_view dbhost,
                                        std::string_view last) {
    auto in = [&](std::string_view folder, std::string_view name) {
        return Path_AddName(Path_AddName(home, folder), name);
    };
    // The lone "-" ends the engine's switches: what the client and the
    // database's DBINFO supply can never be taken for one.
    return {Path_AddName(in("bin", "util"), "kiv_eng_kst"),
            "-d",
            std::string(dbdir),
            "-l",
            in("lib", "eislib.a"),
            "-l",
            in("lib", "rfclib.a"),
            "-l",
            in("lib", "libAPItq.a"),
            "-",
            "engine_startup",
            "wait",
            std::string(first),
            std::string(dbhost),
            std::string(last)};
}
