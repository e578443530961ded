// kivdb_dbsinfo_kst: the dbspaces and chunks of this machine's database
// server. Without an argument it lists them; with a file path it writes the
// storage lines of a standby server's creation settings there:
// <KIND>_CHUNK_PATH and <KIND>_CHUNK_SIZE (MB) for the first chunk of the
// dbspaces rootdbs, temp, log and kiv, then <KIND>_CHUNK_PATH_<n> and
// <KIND>_CHUNK_SIZE_<n> for the n-th from 2. Exit code 0, or 1 after a message.
#include <cstdio>
#include <string>

#include "emi/console.h"
#include "kestrion/server.h"
#include "kestrion/server_admin.h"
#include "platform/fs.h"

namespace {

struct Kind {
    const char* kind;
    const char* dbspace;
};
constexpr Kind kKinds[] = {{"ROOT", "rootdbs"}, {"TEMP", "temp"}, {"LOG", "log"}, {"KIV", "kiv"}};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        message_print(MSG_ERROR, "Usage: %s [config_file]\n", argv[0]);
        return 1;
    }
    std::string server = kst::server_local_name();
    if (kst::server_mode(server) == kst::ServerMode::Offline) {
        message_print(MSG_ERROR, "The database server %s is not running.\n", server.c_str());
        return 1;
    }
    auto chunks = kst::server_chunks(server);
    if (argc == 1) {
        message_print(MSG_OUT, "\nDbspaces and chunks of %s\n\n%-12s %12s  %s\n", server.c_str(),
                      "dbspace", "size(KB)", "chunk");
        for (const auto& space : kst::server_dbspaces(server)) {
            bool any = false;
            for (const auto& c : chunks)
                if (c.dbspace == space.name) {
                    message_print(MSG_OUT, "%-12s %12lld  %s\n", space.name.c_str(),
                                  static_cast<long long>(c.size_kb), c.path.c_str());
                    any = true;
                }
            if (!any)
                message_print(MSG_OUT, "%-12s %12lld  %s\n", space.name.c_str(),
                              static_cast<long long>(space.size_kb), space.dir.c_str());
        }
        return 0;
    }
    std::string text = "# Storage of the database server " + server + "\n";
    for (const Kind& k : kKinds) {
        int n = 0;
        for (const auto& c : chunks) {
            if (c.dbspace != k.dbspace) continue;
            std::string suffix = ++n == 1 ? "" : "_" + std::to_string(n);
            text += std::string(k.kind) + "_CHUNK_PATH" + suffix + " " + c.path + "\n";
            text += std::string(k.kind) + "_CHUNK_SIZE" + suffix + " " +
                    std::to_string(c.size_kb / 1024) + "\n";
        }
    }
    if (!fs_replace_file(argv[1], text, 0644)) {
        message_print(MSG_ERROR, "Cannot write %s.\n", argv[1]);
        return 1;
    }
    return 0;
}
