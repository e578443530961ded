// Product installation data: where the product home is and what is
// installed there, the database server's installation found through the
// registry, the product's registry values, its display texts and a
// process-wide terminal-mode flag. prod_Init puts the product's program
// directories in front of PATH once.
//
// The home is KIV_HOME, or else derived from the running executable and
// exported as KIV_HOME; a home can be moved or copied anywhere. Most answers
// are computed on first use and kept for the process. Nothing here pushes on
// the error-message stack; the messages listed go through message_print.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// Kinds of prod_GetVersion.
enum ProdVersionKind : int {
    PROD_VERSION_RELEASE = 0,   // etc/release, else release beside the executable
    PROD_VERSION_SCHEMA = 1,    // etc/dbschema.ver, else etc/release
    PROD_VERSION_DBSERVER = 2,  // what the database server's status program reports
    PROD_VERSION_PATCHES = 3,   // etc/patches.txt
};

// The name shown when the preference Branding/Product_name is unset or empty.
inline constexpr std::string_view PROD_PRODUCT_NAME = "CM Braidwell";
// The product's registry key below HKEY_LOCAL_MACHINE, before "\" and the release.
inline constexpr std::string_view PROD_REGISTRY_KEY = "SOFTWARE\\Marrowind\\CM Braidwell";

// The product home: KIV_HOME when set (returned as it stands); else the
// executable's directory without its last name, and without one more when
// that is "bin" in any case (so bin/ and bin/util/ give the same home), or
// the current directory when the executable can't be found; the result is
// exported as KIV_HOME.
std::string prod_GetHome();
// The home that an executable at this absolute path belongs to, as above.
std::string prod_HomeOfExecutable(std::string_view exe);
// The home joined with "bin", "bin/dbutil", "bin/util", "kestrion/bin";
// nullopt when the home is empty. Kept once computed.
std::optional<std::string> prod_GetBindir();
std::optional<std::string> prod_GetDbutilDir();
std::optional<std::string> prod_GetUtilDir();
std::optional<std::string> prod_GetKstBindir();

// A computer name in the database server's form: at most 18 characters, the
// first a lower-case letter ("a" for anything else), then lower-case
// letters, digits and "_", every other character turned into "_".
std::string prod_GetKstServerName(std::string_view computer);
// The server form of this machine's computer name (host_computer_name), the
// name its database server's installation is recorded under; nullopt with
// errno when the computer name can't be had.
std::optional<std::string> prod_GetLocalKstServerName();
// The database server's installation directory, the value KESTRIONDIR of
// HKEY_LOCAL_MACHINE SOFTWARE\KESTRION\Kestline\<server form>\Environment;
// "" when unknown (after a debug message). Kept, a failure too.
std::string prod_GetKstdir();
// Exports KESTRIONDIR, KESTRIONSERVER (the computer name when stored
// empty), KDCONFIG, KESTRIONKDHOSTS and REGMACHINE from that key, in this
// order; false at the first that can't be read (those before stay set).
bool Prod_Set_Kestrion_Env();

// The terminal-mode flag: 1 when the command-line client runs in terminal mode.
int prod_GetModeTty();
void prod_SetModeTty(int mode);

// Branding/Product_name when set and not empty, else PROD_PRODUCT_NAME.
std::string prod_GetProductName();
// The version text of a kind, kept once read: release and schema default to
// "5.0.1", the others to "". The database server's version is "" with
// errno ENOENT when its status program can't be run and ENOEXEC (8,
// unusable output) when its output names no version.
// EINVAL and "" for any other kind.
std::string prod_GetVersion(int kind);

// A home text file, read whole, CR before LF dropped and trailing white
// space cut; nullopt when it is missing, empty or blank.
std::optional<std::string> prod_ReadHomeFile(std::string_view folder, std::string_view file);
// The same for a file in the executable's directory.
std::optional<std::string> prod_ReadExeFile(std::string_view file);
// lib/buildnum, "0000" when missing.
std::string prod_GetBuildnum();
// PROD_PRODUCT_NAME, " Release ", the release and a blank.
std::string prod_GetReleaseLine();
// Product name, " Release ", Branding/Product_version (else the release),
// ".", the build number and a blank. Kept once made.
std::string prod_GetReleaseInfoForPrint();
// The notice lines, and the same joined with a "\n" after each.
std::span<const std::string_view> prod_GetCopyrightLines();
std::string prod_JoinCopyrightLines();
// etc/copyright, or nullopt.
std::optional<std::string> prod_GetCopyrightInfoForPrint();
// The restricted-rights notice.
std::string prod_GetRestrictedInfoForPrint();
// lib/DEFAULT_DBMS, or nullopt.
std::optional<std::string> prod_GetDefaultDbms();
// etc/DBMS_AUTHENT as first read in the process, "external" when missing.
std::string prod_GetDbmsAuthent();
// Replaces etc/DBMS_AUTHENT with "external" (mode 0) or "database" (mode
// 1), without a newline; prints "Unable to open %s.\n" as an error when the
// file can't be written. EINVAL for another mode.
bool prod_SetDbmsAuthent(int mode);

// PROD_REGISTRY_KEY, "\" and the release.
std::string prod_GetRegistryKey();
// The value RegMachineName of the product's key; nullopt when it is absent
// or it and its terminator don't fit size bytes.
std::optional<std::string> prod_GetRegMachineName(std::size_t size);
// The DWORD value ServerPort of the product's key, -1 when absent.
long prod_GetServerPort();

// Once per process, puts the "bin" and "kestrion/bin" directories of the
// home in front of PATH where they aren't its first and second elements.
// false after an error message when PATH has fewer than two elements or the
// home is unknown; a second call returns true at once.
bool prod_Init();

// Forgets every kept answer and the prod_Init and terminal-mode state, so
// that a program that moves its home (or a test) starts afresh.
void prod_ResetCache();
