// The C-call tables of the base services that call the router: database
// server records (dbutils), the administrator and change-tracking accounts
// (the account keys of prod), the remote-execution password store (Net) and
// the startup-service check (res). Each key forwards to one operation; texts
// the operation cannot give come back empty.
#include <cstdint>
#include <string>
#include <string_view>

#include "svc/adminrec.h"
#include "svc/dbpath.h"
#include "svc/essclient.h"
#include "svc/netpass.h"
#include "tqc/exec/ccall.h"
#include "tqc/rfc/bind_svc.h"

namespace {

using std::string_view;

// ---- dbutils --------------------------------------------------------------------------

std::string getServer(string_view dbpath) {
    return dbutils_GetServer(dbpath).value_or("");
}
std::int32_t setServer(string_view dbpath, string_view server) {
    return dbutils_SetServer(dbpath, server);
}
std::int32_t removeServer(string_view dbpath) {
    return dbutils_RemoveServer(dbpath);
}
std::string getDefaultServer() {
    return dbutils_GetDefaultServer().value_or("");
}

// ---- prod: the accounts ---------------------------------------------------------------

std::string prod_Ccall_GetAdminUserName() {
    return prod_GetAdminUserName().value_or(PRODADM_DEFAULT_USER);
}

// Read once and kept while it is not empty.
std::string prod_Ccall_GetQualifiedAdminUserName() {
    static std::string name;
    if (name.empty()) name = prod_GetQualifiedAdminUserName().value_or("");
    return name;
}

std::string prod_Ccall_GetTolvaneUserName() {
    return prod_GetTolvaneUserName().value_or("");
}
std::int32_t prod_Ccall_SaveTolvaneUserInfo(const char* user, const char* password) {
    return prod_SaveTolvaneUserInfo(user, password);
}
void prod_Ccall_ClearTolvaneUserInfo() {
    prod_ClearTolvaneUserInfo();
}

// ---- Net ------------------------------------------------------------------------------

// The index of the stored password, -1 when the store refused it.
std::int32_t Net_Ccall_AddEncodedPassword(string_view scrambled) {
    if (!Net_AddEncodedPassword(scrambled)) return -1;
    return static_cast<std::int32_t>(Net_CountPasswords()) - 1;
}
std::string Net_Ccall_GetEncodedPassword(std::int32_t index) {
    if (index < 0) return {};
    return Net_GetEncodedPassword(static_cast<std::size_t>(index)).value_or("");
}
std::int32_t Net_Ccall_GetPort(string_view service, string_view protocol) {
    return Net_GetPort(service, protocol) & 0xFFFF;
}

// ---- res ------------------------------------------------------------------------------

std::int32_t res_Ccall_CheckEss(string_view host) {
    return res_CheckEss(host) == 1 ? 1 : 0;
}

constexpr CcallEntry kSvcTable[] = {
    {"dbutils:getServer", ccall_bind<&getServer>()},
    {"dbutils:setServer", ccall_bind<&setServer>()},
    {"dbutils:removeServer", ccall_bind<&removeServer>()},
    {"dbutils:getDefaultServer", ccall_bind<&getDefaultServer>()},
    {"prod:prod_Ccall_GetAdminUserName", ccall_bind<&prod_Ccall_GetAdminUserName>()},
    {"prod:prod_Ccall_GetQualifiedAdminUserName",
     ccall_bind<&prod_Ccall_GetQualifiedAdminUserName>()},
    {"prod:prod_Ccall_GetTolvaneUserName", ccall_bind<&prod_Ccall_GetTolvaneUserName>()},
    {"prod:prod_Ccall_SaveTolvaneUserInfo", ccall_bind<&prod_Ccall_SaveTolvaneUserInfo>()},
    {"prod:prod_Ccall_ClearTolvaneUserInfo", ccall_bind<&prod_Ccall_ClearTolvaneUserInfo>()},
    {"Net:Net_Ccall_AddEncodedPassword", ccall_bind<&Net_Ccall_AddEncodedPassword>()},
    {"Net:Net_Ccall_GetEncodedPassword", ccall_bind<&Net_Ccall_GetEncodedPassword>()},
    {"Net:Net_Ccall_GetPort", ccall_bind<&Net_Ccall_GetPort>()},
    {"res:res_Ccall_CheckEss", ccall_bind<&res_Ccall_CheckEss>()},
};

}  // namespace

void bindings_register_svc() {
    ccall_add_table(kSvcTable);
}
