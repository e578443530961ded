// The operations of kivsrv's commands other than create: status, delete,
// modify, expand, archive, restore and the standby-server commands. Each
// takes the confirm flag (false with "/y") and returns false after its
// messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivsrv/srv.h"

enum StatusMode : int { STATUS_PLAIN = 0, STATUS_DBSPACES = 1, STATUS_LOGS = 2, STATUS_ALL = 3 };

bool SrvStatus_Status(std::string_view kdconfig, StatusMode mode);
bool SrvStatus_ListDatabases(bool long_list, ServerState state);
bool SrvUtil_ShowRss();

// The chunk paths of the running server, from the status tool's listing
// (one chunk a line: the path is the rest of the line after six words).
bool SrvDelete_GetChunkPaths(std::vector<std::string>& paths);
// Removes a chunk file and, with its_folder, the directory "<chunk>.d"
// beside it that holds its dbspace's databases; true when they are gone.
// The caller decides that the folder is the server's own: one of the same
// name that some other program made is never a chunk's to take along.
bool SrvDelete_RemoveChunk(const std::string& path, bool its_folder);
bool SrvDelete_Delete(std::string_view kdconfig, bool confirm);

bool SrvModify_MaxUsers(ServerConfig& c, bool confirm);
void SrvModify_AdviseLogs(std::string_view kdconfig, int n);

struct DbspaceChunks {
    std::string name;
    int nchunks = 0;
    std::vector<std::string> paths;
};
// The dbspaces and chunks of the running server.
bool SrvExpand_GetDbspaces(std::vector<DbspaceChunks>& out);
bool SrvExpand_Expand(std::string_view kdconfig, std::int64_t size_kb, std::string chunk_path,
                      std::optional<std::string> dbspace, bool confirm);

bool SrvArchive_Archive(std::string_view kdconfig, int level, std::optional<std::string> device,
                        std::int64_t size_kb, bool confirm);
bool SrvRestore_Restore(std::string_view kdconfig, std::optional<std::string> device, bool confirm);
bool SrvRestore_RestoreRss(std::string_view kdconfig, std::optional<std::string> archive,
                           const std::string& primary, const std::string& primary_host,
                           bool confirm);
bool SrvRestore_ConnectPrimary(const std::string& primary, bool confirm);

bool SrvRssExport_Export(std::string_view kdconfig, const std::string& dir,
                         const std::string& standby, bool confirm);
bool SrvRssExport_AddRss(const std::string& standby, bool confirm);
bool SrvRssExport_DeleteRss(const std::string& standby, bool confirm);
bool SrvRssCreate_Create(ServerConfig& c, const std::string& dir, const std::string& primary,
                         bool confirm);
bool SrvRssDrop_Drop(bool confirm);
