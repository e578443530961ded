// kivsrv_test_install [server]: installs the database server's service and
// service account in the home named by KIV_HOME, as the server's
// installation does; the system tests run it where kiv_setup init has not
// done so. With a server name the installation record names that server
// (and its administrator group), for a second home on this computer.
#include "base/security.h"
#include "kivsrv/srv.h"
#include "kivsrv/srvcreate.h"

int main(int argc, char** argv) {
    if (argc > 1) {
        auto computer = SrvUtil_GetServerName();
        if (!computer) return 1;
        std::string kestline = "SOFTWARE\\KESTRION\\Kestline\\";
        std::string from = kestline + *computer + "\\Security\\KRDBSA Group";
        std::string to = kestline + argv[1] + "\\Security\\KRDBSA Group";
        if (!Registry_Write("", HKEY_LOCAL_MACHINE, kestline + *computer + "\\Environment",
                            "KESTRIONSERVER", REG_SZ, argv[1]) ||
            !Registry_Create("", HKEY_LOCAL_MACHINE, to, KEY_ALL_ACCESS, nullptr))
            return 1;
        for (const char* name : {"Domain", "Name"}) {
            auto v = Registry_Read("", HKEY_LOCAL_MACHINE, from, name, 33);
            if (!v || !Registry_Write("", HKEY_LOCAL_MACHINE, to, name, REG_SZ, *v)) return 1;
        }
    }
    return KstrEnv_SetEnv() && Kivsrv_InstallService() ? 0 : 1;
}
