// A second connection for the runtime's tests: reads one command a line,
// runs it and answers "<sqlcode> <isam> [value]".
//   open NAME | openx NAME | exec SQL | value SQL | begin | commit | rollback
// It ends at the end of its input.
#include <cstdio>
#include <iostream>
#include <string>

#include "kestrion/sqlrt.h"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        size_t sp = line.find(' ');
        std::string cmd = line.substr(0, sp);
        std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
        std::string value;
        if (cmd == "open" || cmd == "openx") {
            sqlrt_open_database(arg, cmd == "openx");
        } else if (cmd == "exec") {
            sqlrt_exec_immediate(arg);
        } else if (cmd == "value") {
            std::optional<std::string> v;
            if (sqlrt_select_into(arg, {}, {SqlOut(v)})) value = v.value_or("NULL");
        } else if (cmd == "begin") {
            sqlrt_begin_work();
        } else if (cmd == "commit") {
            sqlrt_commit_work();
        } else if (cmd == "rollback") {
            sqlrt_rollback_work();
        }
        const auto& st = sqlrt_status();
        std::printf("%d %d%s%s\n", st.sqlcode, st.isam(), value.empty() ? "" : " ", value.c_str());
        std::fflush(stdout);
    }
    return 0;
}
