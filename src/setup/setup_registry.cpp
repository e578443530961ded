// The registry values of a home: everything the programs read from the
// registry, written by init. One table: values that name the home's own
// directories are rewritten every time, so that a copied home points at its
// new place; the others are settings that the server tools and the
// administrator may change, written only when missing.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/product.h"
#include "base/security.h"
#include "emi/console.h"
#include "platform/host.h"
#include "setup/setup.h"

namespace {

enum class Write { Always, WhenMissing };

struct RegRow {
    std::string key;
    const char* name;
    std::string value;
    Write write = Write::WhenMissing;
};

// The database server's administrator group; the administrator's account
// is made a member.
constexpr const char* kDbsaGroup = "KRDBSA";

std::vector<RegRow> registry_rows() {
    const std::string home = prod_GetHome();
    const std::string computer = setup_ComputerName();
    const std::string server = setup_ServerName();
    const std::string product = prod_GetRegistryKey();
    const std::string kestline = "SOFTWARE\\KESTRION\\Kestline\\" + server;
    const std::string env = kestline + "\\Environment";
    const std::string group = kestline + "\\Security\\KRDBSA Group";
    return {
        // The product key: the home for the startup service, and this
        // machine as the main database-server machine.
        {product, "KIV_HOME", home, Write::Always},
        {product, "RegMachineName", computer},
        // The database server installed in this home.
        {env, "KESTRIONDIR", Path_AddName(home, "kestrion"), Write::Always},
        {env, "KESTRIONSERVER", server},
        {env, "KDCONFIG", "kdconfig." + server},
        {env, "KESTRIONKDHOSTS", computer},
        {env, "REGMACHINE", computer},
        // Its administrator group is a local group of this machine.
        {group, "Domain", computer},
        {group, "Name", kDbsaGroup},
        // How its clients reach it is written when the server is made: an
        // entry of its own would tell the creation that a server exists.
    };
}

}  // namespace

const char* setup_DbsaGroup() {
    return kDbsaGroup;
}

bool setup_WriteRegistry() {
    std::string created;  // the last key made or opened
    for (const RegRow& row : registry_rows()) {
        if (row.key != created) {
            if (!Registry_Create("", HKEY_LOCAL_MACHINE, row.key, KEY_ALL_ACCESS, nullptr)) {
                message_print(MSG_ERROR,
                              "Cannot create the registry key %s (%s). Check that %s is "
                              "writable and run kiv_setup init again.\n",
                              row.key.c_str(), std::strerror(errno), setup_StateDir().c_str());
                return false;
            }
            created = row.key;
        }
        if (row.write == Write::WhenMissing &&
            Registry_ValueExists("", HKEY_LOCAL_MACHINE, row.key, KEY_READ, row.name))
            continue;
        if (!Registry_Write("", HKEY_LOCAL_MACHINE, row.key, row.name, REG_SZ, row.value)) {
            message_print(MSG_ERROR,
                          "Cannot write the registry value %s of %s (%s). Check that %s is "
                          "writable and run kiv_setup init again.\n",
                          row.name, row.key.c_str(), std::strerror(errno),
                          setup_StateDir().c_str());
            return false;
        }
    }
    return true;
}
