// Reading and changing kdconfig parameters.
#include <fstream>
#include <sstream>

#include "base/path.h"
#include "emi/console.h"
#include "kivsrv/srvparam.h"
#include "platform/fs.h"

namespace {

// Splits a parameter line; false for a comment. rest is what follows the
// value, its leading blanks included.
bool split_line(const std::string& line, std::string& name, std::string& value, std::string& rest) {
    std::size_t a = line.find_first_not_of(" \t\r\n");
    if (a == std::string::npos || line[a] == '#') return false;
    std::size_t b = line.find_first_of(" \t\r\n", a);
    name = line.substr(a, b == std::string::npos ? b : b - a);
    value.clear();
    rest.clear();
    if (b == std::string::npos) return true;
    std::size_t c = line.find_first_not_of(" \t\r\n", b);
    if (c == std::string::npos) return true;
    std::size_t d = line.find_first_of(" \t\r\n", c);
    value = line.substr(c, d == std::string::npos ? d : d - c);
    if (d != std::string::npos) rest = line.substr(d);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.pop_back();
    return true;
}

bool check_path(std::string_view path) {
    if (path.empty()) {
        message_print(MSG_ERROR, "No KDCONFIG was set.\n");
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> KstrInfo_GetParam(std::string_view path, std::string_view name) {
    if (!check_path(path)) return std::nullopt;
    std::string p(path);
    std::ifstream in(p);
    if (!in) {
        message_print(MSG_ERROR, "Unable to open %s for read.\n", p.c_str());
        return std::nullopt;
    }
    std::string line, n, v, rest;
    while (std::getline(in, line)) {
        if (!split_line(line, n, v, rest) || n != name) continue;
        if (v.empty()) {
            message_print(MSG_WARNING, "No value was set to parameter: %s\n", n.c_str());
            return std::nullopt;
        }
        return v;
    }
    return std::nullopt;
}

bool KstrInfo_SetParam(std::string_view path, std::string_view name, std::string_view value) {
    if (!check_path(path)) return false;
    std::string p(path), nm(name), val(value);
    // A blank would cut the value at the next read; a line end would add a
    // parameter of the caller's choosing.
    if (val.empty() || val.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string::npos) {
        message_print(MSG_ERROR,
                      "The value \"%s\" of parameter %s may not be empty or hold a blank or a "
                      "line end.\n",
                      val.c_str(), nm.c_str());
        return false;
    }
    std::ifstream in(p);
    if (!in) {
        message_print(MSG_ERROR, "Unable to open %s for read.\n", p.c_str());
        return false;
    }
    std::string text, line, n, v, rest;
    bool found = false;
    while (std::getline(in, line)) {
        if (split_line(line, n, v, rest) && n == name) {
            if (v.empty()) {
                message_print(MSG_ERROR, "No value was set to parameter %s in %s.\n", nm.c_str(),
                              p.c_str());
                return false;
            }
            message_print(MSG_DEBUG, "Value of parameter %s: %s set to %s.\n", nm.c_str(),
                          v.c_str(), val.c_str());
            line = nm + "   " + val + " " + rest;
            found = true;
        }
        text += line + "\n";
    }
    if (!found) {
        text += nm + "   " + val + "\n";
        message_print(MSG_DEBUG, "Parameter \"%s %s\" was not found, just added to %s.\n",
                      nm.c_str(), val.c_str(), p.c_str());
    }
    if (!fs_replace_file(p, text, 0644)) {
        message_print(MSG_ERROR, "Failed to modify %s.\n", p.c_str());
        return false;
    }
    return true;
}

std::optional<int> KstrInfo_GetMaxUsers(std::string_view path) {
    auto nettype = KstrInfo_GetParam(path, "NETTYPE");
    if (!nettype) {
        message_print(MSG_ERROR, "No NETTYPE was found.\n");
        return std::nullopt;
    }
    std::istringstream in(*nettype);
    std::string field;
    int conns = 0;
    for (int i = 0; i < 3 && std::getline(in, field, ','); ++i)
        if (i == 2) conns = std::atoi(field.c_str());
    return conns - 4;
}
