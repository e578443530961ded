// The server's configuration file (kdconfig): one parameter at a time read
// and changed, and the whole file written from the template at creation.
//
// A line is a comment when it is blank or its first non-blank character is
// "#"; otherwise its first word is the parameter's name (case-sensitive),
// its second the value (never with blanks), and the rest is kept as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kivsrv/srv.h"

// The value of the first line of the parameter; nullopt (with a warning
// when the line has no value, an error when the file can't be read).
std::optional<std::string> KstrInfo_GetParam(std::string_view path, std::string_view name);
// Sets the value on every line of the parameter ("name   value rest"), or
// appends "name   value"; the file is replaced atomically. A value that is
// empty or holds a blank, a tab or a line end is refused.
bool KstrInfo_SetParam(std::string_view path, std::string_view name, std::string_view value);
// The maximum number of users: the third field of NETTYPE less 4.
std::optional<int> KstrInfo_GetMaxUsers(std::string_view path);

// The numbers that the template computes from the settings and the number
// of processors.
struct KdconfigValues {
    int netpoll = 0, netconn = 0, multiprocessor = 0, vpcpus = 0, single_cpu_vp = 0;
    long long physfile = 0, locks = 0, shmvirtsize = 0, ds_total_memory = 0, buffers = 0;
    long long rootsize = 0;
};
KdconfigValues SrvCreate_KdconfigValues(const ServerConfig& config, int processors);
// Writes the registry values KDCONFIG and KESTRIONSERVER, then the whole
// configuration file from the template.
bool SrvCreate_WriteKdconfig(const ServerConfig& config);
