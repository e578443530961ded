// kiv_seng: starts an engine through the startup service of a database host.
//
//   kiv_seng host user database first [last]
//
// The password is the first line of standard input. The engine's console
// output is copied to standard output; the exit code is the start's status
// (0 started, 3 no startup service, 7 logon refused, 8 bad database
// directory, 10 start refused, 11 locked, 12 other version, 5 connection).
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "svc/essclient.h"
#include "svc/secret.h"

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6) {
        std::fprintf(stderr, "Usage: kiv_seng host user database first [last]\n");
        return 2;
    }
    std::string password;
    WipeOnExit wipe(password);
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    // The engine's words: the third is the database directory.
    std::string line = std::string("kiv_eng_kst ") + argv[2] + " " + argv[3] + " " + argv[4];
    if (argc == 6) line += std::string(" ") + argv[5];
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return res_StartEngine(RES_MODE_AUTO, argv[1], argv[2], &password, line, env);
}
