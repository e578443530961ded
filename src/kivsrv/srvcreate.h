// Creating a server: its creation settings (from a settings file or the
// console), checked against fixed limits; the flow that builds the chunk
// files, the configuration, the connectivity entry, the dbspaces and the
// logical logs; and the connectivity entries themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kivsrv/srv.h"

enum ChunkKind : int { CHUNK_ROOT = 0, CHUNK_LOG = 1, CHUNK_KIV = 2, CHUNK_TEMP = 3 };

inline constexpr int kMinUsers = 40;
inline constexpr int kMaxUsers = 32767;
inline constexpr std::int64_t kMaxChunkMb = 4194303;

// ---- settings ----------------------------------------------------------------

int SrvCreate_LogFiles(int users);
std::int64_t SrvCreate_LogSize(int users);
std::int64_t SrvCreate_LogMinimumMb(int users);
void SrvCreate_CheckMaxUsers(ServerConfig& c);
void SrvCreate_CheckLogChunkSize(ServerConfig& c, bool quiet);
// Makes the path usable for a chunk of the kind: an existing directory gets
// the kind's file name; an existing file is overwritten only after a yes
// (the end of input is no) unless confirm is off.
bool SrvCreate_ResolveChunkFile(std::string& path, ChunkKind kind, bool confirm);
// Absolute, on a local disk.
bool SrvCreate_CheckChunkPath(std::string_view path);
// Clamps every value, resolves the four chunk paths and refuses two equal ones.
bool SrvCreate_CheckConfig(ServerConfig& c, bool confirm);
bool SrvCreate_ReadConfigFile(const std::string& file, ServerConfig& c, bool confirm);
bool SrvCreate_PromptConfig(ServerConfig& c, bool confirm);
void SrvCreate_PrintConfig(const ServerConfig& c);

// ---- the flow ----------------------------------------------------------------

bool SrvCreate_Create(ServerConfig& c, bool confirm);
bool SrvCreate_SetupFiles(const ServerConfig& c, bool cleanup);
bool SrvCreate_InitServer(int users);
bool SrvCreate_CreateDbspace(std::string_view name, const std::string& chunk, std::int64_t mb,
                             std::string_view kdconfig);
bool SrvCreate_CreateLogs(const ServerConfig& c);
// Waits until the check tool finds the system database's table.
bool SrvCreate_WaitSystemDatabase(const char* check, const char* missing, const char* built);

// The administrator group of the server ("Domain", "Name" of its Security
// key); nullopt after the messages.
struct AdminGroup {
    std::string domain, name;
};
std::optional<AdminGroup> SrvUtil_ReadAdminGroup();

// ---- connectivity entries ----------------------------------------------------

bool Kdhosts_Update();
bool Kdhosts_UpdateMachine(std::string_view machine, const std::string& key, std::string_view host);
bool SrvUtil_AddKdhostsEntry(std::string_view server, std::string_view host);
void SrvDelete_DeleteKdhosts();
// The network service of the entries: the Environment value KESTRIONSERVICE
// of the installation record when set, else "turbo".
std::string SrvUtil_ServiceName();

// ---- for kiv_setup -----------------------------------------------------------

// Makes the home's default server through the creation flow, unattended:
// 40 users, the smallest chunks, all four in dir (created when missing),
// an existing server replaced. Reads the server environment itself; the
// installation record and Kivsrv_InstallService must be in place. False
// after the messages.
bool Kivsrv_CreateDefaultServer(const std::string& dir);

// Installs the database server's service (its start tool, stopped by the
// mode tool) and its service account "kestrion" in the administrator group
// and the local Administrators group, when they are missing. Needs the
// server environment (KstrEnv_SetEnv); false after a message.
bool Kivsrv_InstallService();
