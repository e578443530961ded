// The administrator and change-tracking user records on the router.
#include "svc/adminrec.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "base/path.h"
#include "base/product.h"
#include "base/scramble.h"
#include "base/security.h"
#include "crfc/router.h"
#include "emi/console.h"
#include "svc/secret.h"

namespace {

constexpr const char* kAdminPost = "admin_user_info";
constexpr const char* kTolvanePost = "change_user_info2";
constexpr const char* kDomainsPost = "user_domains_info";
constexpr int kWriteMode = 3;
constexpr int kReadMode = 1;

// The readers' buffers: a post must be shorter than these.
constexpr std::size_t kAdminPostMax = 1025;
constexpr std::size_t kTolvanePostMax = 512;
constexpr std::size_t kTolvaneFieldMax = 128;
// The record buffer of the administrator check.
constexpr std::size_t kCheckBufferSize = 512;

// The router keeps its posts in this file of its home.
constexpr const char* kPostsFile = "_router.posts";

// What the cache was read from: the posts file's identity and its last
// change, so that a record changed by another process is read again.
struct PostsStamp {
    std::string path;
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0;
    bool operator==(const PostsStamp&) const = default;
};

PostsStamp posts_stamp() {
    PostsStamp s;
    s.path = Path_AddName(Path_AddName(prod_GetHome(), "var"), kPostsFile);
    struct stat st;
    if (::stat(s.path.c_str(), &st) == 0) {
        s.exists = true;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.size = st.st_size;
        s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return s;
}

// The cached administrator record, without its password.
struct AdminName {
    std::string domain;
    std::string user;
    PostsStamp stamp;
};
std::optional<AdminName> g_admin;

// The type-1 letters of text; nullopt with errno when memory is exhausted.
std::optional<std::string> scramble(std::string_view text) {
    try {
        CryptContextPtr ctx(Crypt_Create(CRYPT_TYPE1));
        if (!ctx) return std::nullopt;
        std::string block(text.size() * 3 + 1, '\0');
        block.replace(0, text.size(), text);
        std::size_t length = text.size();
        if (!Crypt_Encode(ctx.get(), block.data(), &length, block.size())) {
            svc_Wipe(block);
            return std::nullopt;
        }
        block.resize(length);
        return block;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return std::nullopt;
    }
}

// Unscrambles the letters in place; the text ends at a zero byte, should
// the writer have included one. False with errno when they are no letters.
bool unscramble(std::string& letters) {
    CryptContextPtr ctx(Crypt_Create(CRYPT_TYPE1));
    if (!ctx) return false;
    std::size_t length = letters.size();
    if (!Crypt_Decode(ctx.get(), letters.data(), &length, letters.size())) return false;
    letters.resize(length);
    if (auto nul = letters.find('\0'); nul != std::string::npos) {
        explicit_bzero(letters.data() + nul, letters.size() - nul);
        letters.resize(nul);
    }
    return true;
}

// Reads a scrambled post shorter than max and unscrambles it; ENOENT when
// the post can't be had or is empty.
std::optional<std::string> read_scrambled(const char* post, std::size_t max) {
    auto text = posts_get_message(post, kReadMode);
    if (!text || text->empty()) {
        if (text) svc_Wipe(*text);
        errno = ENOENT;
        return std::nullopt;
    }
    if (text->size() >= max) {
        svc_Wipe(*text);
        errno = ERANGE;
        return std::nullopt;
    }
    if (!unscramble(*text)) {
        svc_Wipe(*text);
        return std::nullopt;
    }
    return text;
}

bool post_scrambled(const char* post, std::string& plain) {
    WipeOnExit wipe_plain(plain);
    auto letters = scramble(plain);
    if (!letters) return false;
    WipeOnExit wipe_letters(*letters);
    return posts_post_message(post, letters->c_str(), kWriteMode);
}

// The cache follows the posts file of the home: another home, or a
// record written since, is read anew.
bool ensure_cached() {
    PostsStamp stamp = posts_stamp();
    if (g_admin && g_admin->stamp == stamp) return true;
    g_admin.reset();
    auto record = prodadm_ReadAdminUserInfo();
    if (!record) return false;
    g_admin = AdminName{record->domain, record->user, stamp};
    return true;
}

}  // namespace

AdminUserInfo::~AdminUserInfo() {
    svc_Wipe(password);
}

TolvaneUserInfo::~TolvaneUserInfo() {
    svc_Wipe(password);
}

bool prodadm_SaveAdminUserInfo(const char* domain, const char* user, const char* password) {
    try {
        std::string text = domain ? domain : "";
        text += '\\';
        text += user && *user ? user : PRODADM_DEFAULT_USER;
        text += ' ';
        if (password) text += password;
        return post_scrambled(kAdminPost, text);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

AdminUserInfo prodadm_SplitAdminUserInfo(std::string_view text) {
    AdminUserInfo info;
    std::string_view rest = text;
    if (auto slash = text.find('\\'); slash != std::string_view::npos) {
        bool local = slash == 0 || text.starts_with(".\\");
        if (!local) info.domain = text.substr(0, slash);
        rest = text.substr(slash + 1);
    }
    auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return info;
    info.user = rest.substr(0, blank);
    info.password = rest.substr(blank + 1);
    return info;
}

std::optional<AdminUserInfo> prodadm_ReadAdminUserInfo() {
    auto text = read_scrambled(kAdminPost, kAdminPostMax);
    if (!text) return std::nullopt;
    WipeOnExit wipe(*text);
    return prodadm_SplitAdminUserInfo(*text);
}

std::optional<std::string> prodadm_GetAdminDomain(const AdminUserInfo* record) {
    if (!record) {
        errno = EINVAL;
        return std::nullopt;
    }
    return record->domain;
}

std::optional<std::string> prodadm_GetAdminUser(const AdminUserInfo* record) {
    if (record) return record->user;
    if (!ensure_cached()) return std::nullopt;
    return g_admin->user;
}

std::optional<std::string> prodadm_GetAdminThird(const AdminUserInfo* record) {
    if (!record) {
        errno = EINVAL;
        return std::nullopt;
    }
    return record->password;
}

std::optional<std::string> prod_GetAdminUserName() {
    return prodadm_GetAdminUser(nullptr);
}

std::optional<std::string> prod_GetQualifiedAdminUserName() {
    if (!ensure_cached()) return std::nullopt;
    if (g_admin->domain.empty()) return g_admin->user;
    return g_admin->domain + "\\" + g_admin->user;
}

void prodadm_FreeAdminUserInfo() {
    g_admin.reset();
}

bool prodadm_CheckAdminUser() {
    auto record = prodadm_ReadAdminUserInfo();
    if (!record) {
        message_print(MSG_ERROR, "admin user info lookup failed. Check if the router is running\n");
        return false;
    }
    std::size_t needed = record->domain.size() + record->user.size() + record->password.size() + 3;
    if (needed > kCheckBufferSize) {
        message_print(MSG_ERROR, "data buffer for admin user info is too small\n");
        return false;
    }
    errno = 0;
    return OS_CheckUser(record->domain.c_str(), record->user.c_str());
}

std::string prodadm_AdminUserName() {
    auto name = prod_GetAdminUserName();
    return name && !name->empty() ? *name : std::string(PRODADM_DEFAULT_USER);
}

bool prodadm_CheckAdminUserReported(bool install_hint) {
    errno = 0;
    if (prodadm_CheckAdminUser()) return true;
    int reason = errno;
    switch (reason) {
        case 0:
            message_print(MSG_ERROR, "User is not admin user (%s).\n",
                          prodadm_AdminUserName().c_str());
            break;
        case ENOENT:
            message_print(MSG_ERROR, "Failed to load DLL needed to check admin user.\n");
            if (install_hint) message_print(MSG_ERROR, "Possible installation problem.\n");
            break;
        case EINVAL:
            message_print(MSG_ERROR, "Program error: invalid argument.\n");
            break;
        case ERANGE:
            message_print(MSG_ERROR, "Failed to get name of admin user.\n");
            break;
        default:
            message_print(MSG_ERROR, "Failed to check admin user for unknown reason.\n");
            break;
    }
    errno = reason;
    return false;
}

bool prod_SaveTolvaneUserInfo(const char* user, const char* password) {
    try {
        std::string text = user ? user : "";
        text += ' ';
        if (password) text += password;
        return post_scrambled(kTolvanePost, text);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

std::optional<TolvaneUserInfo> prod_GetTolvaneUserInfo() {
    auto text = read_scrambled(kTolvanePost, kTolvanePostMax);
    if (!text) return std::nullopt;
    WipeOnExit wipe(*text);
    auto blank = text->find(' ');
    if (blank == std::string::npos) {
        errno = EINVAL;
        return std::nullopt;
    }
    TolvaneUserInfo info;
    info.user = text->substr(0, blank);
    info.password = text->substr(blank + 1);
    errno = 0;
    return info;
}

std::optional<std::string> prod_GetTolvaneUserName() {
    auto info = prod_GetTolvaneUserInfo();
    if (!info || info->user.size() >= kTolvaneFieldMax || info->password.size() >= kTolvaneFieldMax)
        return std::nullopt;
    return info->user;
}

bool prod_ClearTolvaneUserInfo() {
    return posts_del_message(kTolvanePost, kReadMode);
}

bool prodadm_SaveUserDomains(const char* text) {
    return posts_post_message(kDomainsPost, text ? text : "", kWriteMode);
}

std::optional<std::string> prodadm_ReadUserDomains() {
    auto text = posts_get_message(kDomainsPost, kReadMode);
    if (!text) errno = ENOENT;
    return text;
}
