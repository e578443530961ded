// The server environment.
#include "dbutil/kstrenv.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/env.h"
#include "base/security.h"
#include "emi/console.h"
#include "platform/host.h"

namespace {

std::string server_key(std::string_view server) {
    return "SOFTWARE\\KESTRION\\Kestline\\" + std::string(server) + "\\Environment";
}

// The values of the installation record in the order they are set, each
// with the room its reader gives it.
struct EnvValue {
    const char* name;
    std::size_t room;
};
constexpr EnvValue kEnvValues[] = {
    {"KESTRIONDIR", 256},     {"KESTRIONSERVER", 16}, {"KDCONFIG", 256},
    {"KESTRIONKDHOSTS", 256}, {"REGMACHINE", 256},
};

constexpr const char* kNoServer =
    "no or bad Kestrion database server installed in the local machine.\n";

}  // namespace

std::optional<std::string> SrvCreate_ServerNameNorm(std::string_view source, std::size_t room) {
    if (room < source.size() + 1) {
        message_print(MSG_ERROR, "SrvCreate_ServerNameNorm: serverName size is too small.\n");
        return std::nullopt;
    }
    std::string out(source.substr(0, 18));
    for (std::size_t i = 0; i < out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (std::isalpha(c))
            out[i] = static_cast<char>(std::tolower(c));
        else if (i == 0)
            out[i] = 'a';
        else if (!std::isdigit(c) && c != '_')
            out[i] = '_';
    }
    return out;
}

std::optional<std::string> SrvUtil_GetServerName() {
    // Kept per computer name, which a setting may change between homes.
    static std::optional<std::string> computer, kept;
    std::optional<std::string> now;
    if (const char* set = std::getenv("COMPUTERNAME"); set && *set)
        now = std::string(set).substr(0, HOST_COMPUTER_NAME_MAX);
    else
        now = host_computer_name();
    if (!now) {
        message_print(MSG_ERROR, "Could not get computername (%8.8X)\n", errno);
        return std::nullopt;
    }
    if (kept && computer == now) return kept;
    computer = now;
    kept = SrvCreate_ServerNameNorm(*now, 16);
    if (!kept) message_print(MSG_ERROR, "SrvCreate_ServerNameNorm failed\n");
    return kept;
}

bool KstrEnv_SetEnv() {
    auto name = SrvUtil_GetServerName();
    if (!name) {
        message_print(MSG_ERROR, "%s", kNoServer);
        return false;
    }
    std::string key = server_key(*name);
    for (const EnvValue& v : kEnvValues) {
        auto value = Registry_Read("", HKEY_LOCAL_MACHINE, key, v.name, v.room);
        if (!value) {
            message_print(MSG_DEBUG,
                          "Unable to read value \"%s\" from tree:HKEY_LOCAL_MACHINE\nkey:%s\n",
                          v.name, key.c_str());
            message_print(MSG_ERROR, "%s", kNoServer);
            return false;
        }
        if (std::string_view(v.name) == "KESTRIONSERVER" && value->empty()) value = *name;
        Env_Set(v.name, *value);
    }
    return true;
}
