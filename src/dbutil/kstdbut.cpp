// Database naming and the connection set-up of a server.
#include "dbutil/kstdbut.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <string.h>

#include <cctype>
#include <cerrno>
#include <fstream>

#include "base/infofile.h"
#include "base/path.h"
#include "base/product.h"
#include "base/security.h"
#include "dbutil/dbu.h"
#include "emi/console.h"
#include "kestrion/sqlrt.h"
#include "platform/host.h"

namespace {

bool g_server_set_up = false;
KstAdminSource g_admin_source = nullptr;

void wipe(std::string& text) {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

// The administrator as the registered source gives it; nullopt after the
// message.
std::optional<KstAdminAccount> admin_account() {
    if (!g_admin_source) {
        const char* user = ::getenv("USER");
        return KstAdminAccount{"", user ? user : "", ""};
    }
    auto account = g_admin_source();
    if (!account || account->user.empty()) {
        message_print(MSG_ERROR, "Could not determine user name of product administrator.\n");
        if (account) wipe(account->password);
        return std::nullopt;
    }
    return account;
}
constexpr const char* kHostsKey = "SOFTWARE\\KESTRION\\KDHOSTS";

// "name" or "name@server" with both parts valid.
bool valid_dbname(std::string_view text) {
    auto at = text.find('@');
    if (at == std::string_view::npos) return kstdbut_valid_name(text);
    return kstdbut_valid_name(text.substr(0, at)) && kstdbut_valid_name(text.substr(at + 1));
}

}  // namespace

bool kstdbut_valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '_') return false;
    return true;
}

std::optional<std::string> Kstdbut_create_database_name(std::string_view path,
                                                        std::string_view server, std::size_t size) {
    std::string p(path), s(server);
    message_print(MSG_DEBUG, "Computing database name for %s, server=%s\n", p.c_str(), s.c_str());
    std::string name = Path_GetNameLast(path);
    if (name.empty()) {
        message_print(MSG_ERROR, "Kstdbut_create_database_name: Bad database path: %s\n",
                      p.c_str());
        return std::nullopt;
    }
    // The stored name is read back as one token and pasted into statements:
    // refuse what could not survive either.
    if (!kstdbut_valid_name(name)) {
        message_print(MSG_ERROR,
                      "Kstdbut_create_database_name: The database name %s may hold only "
                      "letters, digits and \"_\".\n",
                      name.c_str());
        return std::nullopt;
    }
    if (!kstdbut_valid_name(server)) {
        message_print(MSG_ERROR,
                      "Kstdbut_create_database_name: The server name %s may hold only letters, "
                      "digits and \"_\".\n",
                      s.c_str());
        return std::nullopt;
    }
    if (size < name.size() + server.size() + 2) {
        message_print(MSG_ERROR,
                      "Kstdbut_create_database_name: Bufsize too small for database name (%d)\n",
                      static_cast<int>(size));
        return std::nullopt;
    }
    return name + "@" + s;
}

std::optional<std::string> Kstdbut_get_dbname(std::string_view dbpath, std::size_t size) {
    std::string file = Path_AddName(Path_AddName(dbpath, "db"), "kestriondb");
    if (file.empty()) {
        message_print(MSG_ERROR, "PathAddName(%s, %s) returned NULL.\n",
                      std::string(dbpath).c_str(), "db");
        return std::nullopt;
    }
    std::ifstream in(file);
    if (!in) {
        message_print(MSG_ERROR, "Cannot open file %s.\n", file.c_str());
        return std::nullopt;
    }
    std::string token;
    if (!(in >> token) || token.empty()) {
        message_print(MSG_ERROR, "Cannot read from file %s\n", file.c_str());
        return std::nullopt;
    }
    if (size > 0 && token.size() > size - 1) token.resize(size - 1);
    if (!valid_dbname(token)) {
        message_print(MSG_ERROR, "The database name \"%s\" in %s is not valid.\n", token.c_str(),
                      file.c_str());
        return std::nullopt;
    }
    return token;
}

std::optional<std::string> Kstdbut_db_server(std::string_view dbpath) {
    auto name = Kstdbut_get_dbname(dbpath, 512);
    if (!name) {
        message_print(MSG_ERROR, "Cannot get database name for %s\n", std::string(dbpath).c_str());
        return std::nullopt;
    }
    auto at = name->find('@');
    if (at == std::string::npos) return std::nullopt;
    return name->substr(at + 1);
}

bool kstdbut_init_db(std::string_view dbpath) {
    std::string p(dbpath);
    if (!Kstdbut_get_dbname(dbpath)) {
        message_print(MSG_ERROR, "Could not determine KESTRION name of database %s.\n", p.c_str());
        return false;
    }
    auto server = Kstdbut_db_server(dbpath);
    if (!server) {
        message_print(MSG_ERROR, "Could not determine server name for database %s.\n", p.c_str());
        return false;
    }
    if (!Kstdbut_setup_server(*server)) {
        message_print(MSG_ERROR,
                      "Could not create connection initilization structures for database %s.\n",
                      p.c_str());
        return false;
    }
    return true;
}

bool kstdbut_init_db_server(std::string_view dbname) {
    std::string n(dbname);
    auto at = n.find('@');
    std::string server;
    if (at != std::string::npos) {
        server = n.substr(at + 1);
    } else if (auto dflt = Kstdbut_dflt_server()) {
        server = dflt->server;
    } else if (auto env = sqlrt_getenv("KESTRIONSERVER"); env && !env->empty()) {
        // A home without a main server: the runtime's own default server.
        server = *env;
    } else {
        message_print(MSG_ERROR, "Could not determine default database server for database %s.\n",
                      n.c_str());
        return false;
    }
    message_print(MSG_DEBUG, "Server name in kstdbut_init_db_server is %s.\n", server.c_str());
    if (!Kstdbut_setup_server(server)) {
        message_print(MSG_ERROR,
                      "Could not create connection initilization structures for database %s.\n",
                      n.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> Kstdbut_server_host(std::string_view server) {
    std::string key = std::string(kHostsKey) + "\\" + std::string(server);
    if (Registry_KeyExists("", HKEY_LOCAL_MACHINE, key, KEY_READ)) {
        auto host = Registry_Read("", HKEY_LOCAL_MACHINE, key, "HOST", 256);
        if (host) return host;
        message_print(MSG_ERROR, "Could not read the value HOST from key %s\n", key.c_str());
        message_print(MSG_ERROR, "Could not determine the hostname for the server named %s.\n",
                      std::string(server).c_str());
        return std::nullopt;
    }
    std::string s(server);
    message_print(MSG_DEBUG,
                  "The key %s in HKEY_LOCAL_MACHINE does not exist.  Cannot determine the "
                  "hostname.\n",
                  key.c_str());
    message_print(MSG_DEBUG,
                  "The installation for server \"%s\" is not complete.  Check to see if \"%s\" "
                  "is a valid %s server for your system.\n",
                  s.c_str(), s.c_str(), prod_GetProductName().c_str());
    auto main = prod_GetRegMachineName(256);
    if (!main) {
        message_print(MSG_ERROR, "Cannot get name of main database server computer.\n");
        return std::nullopt;
    }
    return main;
}

bool Kstdbut_setup_server(std::string_view server) {
    if (g_server_set_up) return true;
    if (server.empty()) {
        message_print(MSG_ERROR,
                      "A database server was not specified to set up connection information.  "
                      "Cannot continue.\n");
        return false;
    }
    std::string s(server);
    if (!kstdbut_valid_name(server)) {
        message_print(MSG_ERROR,
                      "The database server name \"%s\" may hold only letters, digits and "
                      "\"_\".\n",
                      s.c_str());
        return false;
    }
    auto account = admin_account();
    if (!account) return false;
    struct Wipe {
        std::string& text;
        ~Wipe() { wipe(text); }
    } wipe_password{account->password};
    std::string admin =
        account->domain.empty() ? account->user : account->domain + "\\" + account->user;
    message_print(MSG_DEBUG, "%s Admin User: %s\n", prod_GetProductName().c_str(), admin.c_str());
    auto host = Kstdbut_server_host(server);
    if (!host) {
        message_print(MSG_ERROR, "Could not determine the hostname for server \"%s\".\n",
                      s.c_str());
        return false;
    }
    std::string lower = s;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!kstdbut_set_server_keys(lower, *host)) {
        message_print(MSG_ERROR, "Could not update the kdhost registry keys.\n");
        return false;
    }
    // The password goes to the runtime's own settings only, never to the
    // environment or a message.
    g_server_set_up =
        dbu_set_client_env(s.c_str(), host->c_str(), admin.c_str(), account->password.c_str());
    return g_server_set_up;
}

void kstdbut_reset() {
    g_server_set_up = false;
}

void kstdbut_set_admin_source(KstAdminSource source) {
    g_admin_source = source;
}

std::string Kstdbut_server_user() {
    return "kestrion";
}

namespace {

bool open_or_create(const std::string& key, int* disposition) {
    if (Registry_Create("", HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS, disposition)) return true;
    message_print(MSG_ERROR,
                  "Could not open or create the registry key %s in HKEY_LOCAL_MACHINE.\n",
                  key.c_str());
    return false;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

bool kstdbut_set_server_keys(std::string_view server, std::string_view host) {
    std::string key = std::string(kHostsKey) + "\\" + std::string(server);
    // An entry that is right already needs no write, so that a user who may
    // only read the registry gets as far as the administrator.
    auto reads = [&](const char* name, std::string_view want) {
        auto have = Registry_Read("", HKEY_LOCAL_MACHINE, key, name, 1024);
        return have && same_ignoring_case(*have, want);
    };
    if (reads("HOST", host) && reads("PROTOCOL", "kqsoctcp") && reads("SERVICE", "turbo") &&
        Registry_Read("", HKEY_LOCAL_MACHINE, key, "OPTIONS", 1024))
        return true;
    int disposition = 0;
    if (!open_or_create("SOFTWARE\\KESTRION", nullptr) || !open_or_create(kHostsKey, nullptr) ||
        !open_or_create(key, &disposition))
        return false;
    struct Wanted {
        const char* name;
        std::string value;
        bool compare;  // rewritten when it differs; else only when missing
    } wanted[] = {{"HOST", std::string(host), true},
                  {"PROTOCOL", "kqsoctcp", true},
                  {"SERVICE", "turbo", true},
                  {"OPTIONS", "", false}};
    bool fresh = disposition == REG_CREATED_NEW_KEY;
    for (const auto& w : wanted) {
        if (!fresh) {
            auto have = Registry_Read("", HKEY_LOCAL_MACHINE, key, w.name, 1024);
            if (have && (!w.compare || same_ignoring_case(*have, w.value))) continue;
        }
        if (!Registry_Write("", HKEY_LOCAL_MACHINE, key, w.name, REG_SZ, w.value)) {
            message_print(MSG_ERROR, "Could not set the value %s in registry key %s.\n", w.name,
                          key.c_str());
            return false;
        }
    }
    // Every registry write is already durable when it returns: nothing to flush.
    return true;
}

std::optional<KstServerHost> Kstdbut_dflt_server() {
    auto derived = prod_GetLocalKstServerName();
    if (!derived) {
        int err = errno;
        message_print(MSG_ERROR, "GetComputerName() in Kstdbut_dflt_server()\n");
        message_print(MSG_ERROR, "error no: %d\n", err);
        return std::nullopt;
    }
    std::string key = "SOFTWARE\\KESTRION\\Kestline\\" + *derived + "\\Environment";
    KstServerHost r;
    if (auto v = Registry_Read("", HKEY_LOCAL_MACHINE, key, "KESTRIONSERVER", 256)) {
        message_print(MSG_DEBUG, "Local machine is KESTRION Kestline server.\n");
        r.server = *v;
    } else if (auto m = prod_GetRegMachineName(256)) {
        message_print(MSG_DEBUG, "Using main server, %s, as default for server.\n", m->c_str());
        r.server = *m;
    } else {
        message_print(MSG_DEBUG, "Cannot get default server from the registry.\n");
        return std::nullopt;
    }
    auto host = Kstdbut_server_host(r.server);
    if (!host) {
        message_print(MSG_ERROR, "Could not determine the hostname for server \"%s\".\n",
                      r.server.c_str());
        return std::nullopt;
    }
    r.host = *host;
    return r;
}

std::optional<std::string> kstdbut_host_ip(std::string_view host) {
    std::string h(host);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (::getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || !res) {
        message_print(MSG_DEBUG, "Could not get the host information for %s.\n", h.c_str());
        message_print(MSG_ERROR, "Could not determine the IP address for %s.\n", h.c_str());
        return std::nullopt;
    }
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
    ::freeaddrinfo(res);
    return std::string(buf);
}

bool Kstdbut_check_server_host(std::string_view database, std::string_view server) {
    auto local = host_computer_name();
    if (!local) {
        message_print(MSG_ERROR, "Could not get the hostname for the database %s.\n",
                      std::string(database).c_str());
        return false;
    }
    auto server_host = Kstdbut_server_host(server);
    if (!server_host) {
        message_print(MSG_ERROR, "Could not get the hostname for server \"%s\".\n",
                      std::string(server).c_str());
        return false;
    }
    auto server_ip = kstdbut_host_ip(*server_host);
    if (!server_ip) return false;
    auto local_ip = kstdbut_host_ip(*local);
    if (!local_ip) return false;
    message_print(MSG_DEBUG, "server_host = %s\n", server_host->c_str());
    message_print(MSG_DEBUG, "server_host IP address = %s\n", server_ip->c_str());
    message_print(MSG_DEBUG, "kiv_host = %s\n", local->c_str());
    message_print(MSG_DEBUG, "kiv_host IP address = %s\n", local_ip->c_str());
    if (*server_ip == *local_ip) return true;
    message_print(MSG_OUT, "\n");
    message_print(MSG_ERROR, "Must be run on host '%s'.\n\n", server_host->c_str());
    return false;
}

std::optional<std::string> Kstdbut_file_value(std::FILE* file, std::string_view key) {
    return InfoFile_Value(file, key, InfoRule::Word);
}

bool kstdbut_set_oracle_env(std::string_view dbpath, std::string_view sid) {
    std::string file = Path_AddName(Path_AddName(dbpath, "db"), "DBINFO");
    std::FILE* f = std::fopen(file.c_str(), "re");
    if (!f) {
        message_print(MSG_ERROR, "Cannot open file %s. to read\n", file.c_str());
        return false;
    }
    auto home = Kstdbut_file_value(f, "ORACLE_HOME");
    std::fclose(f);
    if (!home) {
        message_print(MSG_ERROR, "%s does not exist in %s\n", "ORACLE_HOME", file.c_str());
        return false;
    }
    std::string id(sid);
    for (const auto& [name, value] :
         {std::pair<const char*, const std::string&>{"ORACLE_HOME", *home},
          std::pair<const char*, const std::string&>{"ORACLE_SID", id}}) {
        if (::setenv(name, value.c_str(), 1) != 0) {
            message_print(MSG_ERROR, "failed to set environment variable %s.\n", name);
            return false;
        }
        message_print(MSG_DEBUG, "set %s to %s\n", name, value.c_str());
    }
    return true;
}

bool Kstdbut_reset_oracle_password(std::string_view dbpath) {
    std::string p(dbpath);
    if (!kstdbut_init_db(dbpath)) {
        message_print(MSG_ERROR,
                      "Cannot reset database %s since informationneeded to connect to the "
                      "database server cannot be set.\n",
                      p.c_str());
        return false;
    }
    if (Path_GetNameLast(dbpath).empty()) {
        message_print(MSG_ERROR, "Path_GetNameLast failed on %s\n", p.c_str());
        return false;
    }
    message_print(MSG_DEBUG, "connect to Oracle database as user kiv_root\n");
    if (!dbu_open_quiet(nullptr, DBU_SHARED)) {
        message_print(MSG_ERROR, "Could not connect to Oracle database.\n");
        return false;
    }
    return true;
}
