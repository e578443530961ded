// kdtape: archives and restores the server through its archive device,
// the configuration's TAPEDEV.
//   kdtape -s [-L level] [-U]   archives the running server; with -U, or
//                               when TAPEDEV is NUL, nothing is written and
//                               only the logs count as archived
//   kdtape -r                   restores the off-line server from TAPEDEV
//   kdtape -p                   the same as the first step of a standby:
//                               the server remembers the archived primary
// An archive holds every database and the catalogue with a checksum, and
// appears only when complete; a restore verifies it before it changes
// anything. Answers on standard input are not needed and not read. Each
// run ends with "Program over." when it succeeded. Exit code 0, 255 when
// the server must run and does not, 1 after a message.
#include <strings.h>

#include <cstdio>
#include <string>

#include "kestrion/admin_files.h"
#include "kestrion/server_admin.h"
#include "kestrion/tools/kdtool.h"

using namespace kst;

namespace {

int usage() {
    std::fprintf(stderr, "Usage: kdtape -s [-L level] [-U] | -r | -p\n");
    return 1;
}

int fail(const std::string& err) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
}

bool is_null_device(const std::string& dev) {
    return strcasecmp(dev.c_str(), "NUL") == 0 || dev == "/dev/null";
}

}  // namespace

int main(int argc, char** argv) {
    char action = 0;
    bool unattached = false;
    long long level = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "-s" || a == "-r" || a == "-p") && !action) {
            action = a[1];
        } else if (a == "-U") {
            unattached = true;
        } else if (a == "-L" && i + 1 < argc) {
            auto n = kd_number(argv[++i]);
            if (!n || *n > 2) return usage();
            level = *n;
        } else {
            return usage();
        }
    }
    if (!action) return usage();
    std::string server = kd_server();
    std::string device = kd_config_param("TAPEDEV").value_or("NUL");
    ServerMode mode = server_mode(server);
    std::string err;
    if (action == 's') {
        if (mode == ServerMode::Offline) return kd_not_initialized(server);
        if (unattached || is_null_device(device)) {
            if (!server_logs_archived(server, &err)) return fail(err);
            std::printf("Archive to the null device: no data written.\nProgram over.\n");
            return 0;
        }
        std::printf("Level %lld archive of %s to %s\n", level, server.c_str(), device.c_str());
        if (!server_archive(server, device, static_cast<int>(level), &err)) return fail(err);
        std::printf("Archive completed.\nProgram over.\n");
        return 0;
    }
    if (server_exists(server) && mode != ServerMode::Offline)
        return fail("The server " + server + " must be off-line to be restored.");
    if (!server_exists(server)) return fail("The server " + server + " is not initialized.");
    if (is_null_device(device)) return fail("No archive device (TAPEDEV is NUL).");
    auto info = archive_verify(device, &err);
    if (!info) return fail(err);
    std::printf("Archive of %s, level %d, %zu databases: verified.\n", info->server.c_str(),
                info->level, info->databases.size());
    if (!server_restore(server, device, &err)) return fail(err);
    if (action == 'p') {
        if (!admin_write_rows(admin_file(server, "restored"),
                              {{admin_lower(info->server), info->directory}}, &err))
            return fail(err);
    } else {
        admin_remove(admin_file(server, "primary"), nullptr);
    }
    std::printf("Restore completed.\nProgram over.\n");
    return 0;
}
