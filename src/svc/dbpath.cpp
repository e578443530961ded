// Database info files and server addresses.
#include "svc/dbpath.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>

#include "base/infofile.h"
#include "base/path.h"
#include "base/process.h"
#include "base/product.h"
#include "crfc/crfc.h"
#include "crfc/rfcaddr.h"
#include "crfc/router.h"
#include "emi/console.h"
#include "platform/process.h"

namespace {

// Post modes as the callers of the router's posts use them.
constexpr int kServerPostMode = 3;
constexpr std::size_t kProtocolMax = 29;

std::optional<std::string> info_file(std::string_view dbpath) {
    std::string in_db = Path_AddName(Path_AddName(dbpath, "db"), "DBINFO");
    if (Path_IsThere(in_db)) return in_db;
    std::string direct = Path_AddName(dbpath, "DBINFO");
    if (Path_IsThere(direct)) return direct;
    return std::nullopt;
}

// A descriptor closed when the scope ends.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<std::string> dbutils_GetDbPath(std::string_view dbpath) {
    auto file = info_file(dbpath);
    if (!file) return std::nullopt;
    std::FILE* in = std::fopen(file->c_str(), "re");
    if (!in) {
        message_print(MSG_WARNING, "Cannot open database info file:  %s\n", file->c_str());
        return std::nullopt;
    }
    // The line rule, as the info file is written: a path may hold blanks.
    auto value = InfoFile_Value(in, "DBPATH", InfoRule::Line);
    std::fclose(in);
    if (!value) return std::nullopt;
    return InfoFile_DbPath(std::move(*value));
}

std::string dbutils_ServerPostName(std::string_view dbpath) {
    return "Braidwell Server for " + std::string(dbpath);
}

std::optional<std::string> dbutils_GetServer(std::string_view dbpath) {
    if (dbpath.size() >= DBUTILS_PATH_MAX) return std::nullopt;
    auto text = posts_get_message(dbutils_ServerPostName(dbpath).c_str(), kServerPostMode);
    if (!text || text->empty()) return std::nullopt;
    if (text->size() > DBUTILS_SERVER_MAX) text->resize(DBUTILS_SERVER_MAX);
    return text;
}

bool dbutils_SetServer(std::string_view dbpath, std::string_view address) {
    if (dbpath.size() >= DBUTILS_PATH_MAX) return false;
    return posts_post_message(dbutils_ServerPostName(dbpath).c_str(), std::string(address).c_str(),
                              kServerPostMode);
}

bool dbutils_RemoveServer(std::string_view dbpath) {
    if (dbpath.size() >= DBUTILS_PATH_MAX) return false;
    return posts_del_message(dbutils_ServerPostName(dbpath).c_str(), kServerPostMode);
}

int dbutils_GetDefaultServerPort() {
    long port = prod_GetServerPort();
    if (port > 0) return static_cast<int>(port);
    if (!tqcrfc_init(nullptr)) return -1;
    const std::string& addr = Router_GetAddress();
    if (addr.empty()) return -1;
    bool was_connected = Router_IsConnected();
    if (!was_connected && !Router_Connect(nullptr)) return -1;
    std::int32_t answer = -1;
    bool ok = crfc_call_by_name(addr.c_str(), CrfcResult::integral(BT_INTEGER, &answer), "router",
                                "get_default_server_port", {}, 0);
    if (!was_connected) Router_Disconnect();
    return ok ? answer : -1;
}

std::optional<std::string> dbutils_GetServerProtocol() {
    std::string home = prod_GetHome();
    std::string java = Path_AddName(home, "jre/bin/java");
    std::string jar = Path_AddName(home, "lib/kivjava.jar");
    if (home.empty() || !Path_IsFile(java) || !Path_IsFile(jar)) {
        message_print(MSG_DEBUG, "The server protocol helper is not installed\n");
        return std::nullopt;
    }
    // The helper's output goes to unnamed files of this process's own, made
    // exclusively: nobody else can name, replace or read them.
    Descriptor out{plat_temp_file()}, err{plat_temp_file()},
        in{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
    if (out.fd < 0 || err.fd < 0 || in.fd < 0) {
        message_print(MSG_WARNING, "Cannot create a temporary file for the server protocol\n");
        return std::nullopt;
    }
    // The class path separator of this platform is ":".
    std::vector<std::string> argv{java, "-cp", Path_AddName(home, "etc") + ":" + jar,
                                  "com.marrowind.cm.server.KivServer", "getServerProtocol"};
    auto status = plat_run(argv, ChildIo{in.fd, out.fd, err.fd});
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    std::string text;
    char buf[4096];
    ssize_t n;
    if (::lseek(out.fd, 0, SEEK_SET) != 0) return std::nullopt;
    while (text.size() < 65536 && (n = ::read(out.fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    std::istringstream in_text(text);
    std::string line;
    std::getline(in_text, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kProtocolMax) line.resize(kProtocolMax);
    if (line.empty()) return std::nullopt;
    return line;
}

std::optional<std::string> dbutils_GetDefaultServer() {
    std::string protocol = dbutils_GetServerProtocol().value_or("http");
    std::string host = Rfc_host_name();
    if (host.empty()) {
        message_print(MSG_DEBUG, "Cannot get local host name\n");
        return std::nullopt;
    }
    int port = dbutils_GetDefaultServerPort();
    if (port == -1) {
        message_print(MSG_DEBUG, "Cannot get server port number\n");
        return std::nullopt;
    }
    return protocol + "://" + host + ":" + std::to_string(port);
}
