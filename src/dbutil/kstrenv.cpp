// The server environment.
#include "dbutil/kstrenv.h"

#include <cerrno>

#include "base/env.h"
#include "base/product.h"
#include "base/security.h"
#include "emi/console.h"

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
    return prod_GetKstServerName(source);
}

std::optional<std::string> SrvUtil_GetServerName() {
    // The computer name does not change while the process runs: the first
    // success is kept.
    static std::optional<std::string> kept;
    if (kept) return kept;
    kept = prod_GetLocalKstServerName();
    if (!kept) message_print(MSG_ERROR, "Could not get computername (%8.8X)\n", errno);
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
