// Attribute macros: compiling, loading, reloading and calling the modules of
// method attributes.
#include "mgrs/cvm/amac.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <unordered_map>

#include <unistd.h>

#include "base/path.h"
#include "emi/emi.h"
#include "platform/process.h"
#include "tqc/exec/embed.h"
#include "tqc/exec/modmgr.h"
#include "tqc/exec/xcon.h"
#include "tqc/image/mfil.h"
#include "tqc/image/olib.h"

namespace {

// What a loaded attribute module was made from.
struct Loaded {
    // The attribute's time as the loader's caller gave it, not the time of the load.
    std::int32_t modify_time = 0;  // 0: not known
    // True after amac_compile only; a module from stored bytes has no source text to compare.
    bool has_source = false;
    std::size_t source_hash = 0;
    // Set by amac_forget; the next amac_find_module then unloads the module whatever its times
    // say.
    bool stale = false;
};
// Keyed by attribute id. An entry can exist without a loaded module, since amac_forget creates one
// when none is there.
std::unordered_map<std::int32_t, Loaded>& loaded() {
    static std::unordered_map<std::int32_t, Loaded> m;
    return m;
}

std::string memfile_name(std::int32_t atid) {
    return std::string(mfil_prefix()) + ":attr:" + std::to_string(atid);
}

// An empty KIV_HOME counts as unset.
std::string home_dir() {
    const char* home = std::getenv("KIV_HOME");
    return home != nullptr && *home != '\0' ? home : "/usr/local/kiv";
}

// Unloads the attribute's module, its cached links and its memory file.
void unload(std::int32_t atid) {
    // The object set may not exist yet; the links, the memory file and the record are dropped all
    // the same.
    OSET* oset = exec_objset_or_null();
    std::string name = amac_module_name(atid);
    if (oset != nullptr) {
        int id = omgr_find_module(oset, name.c_str());
        if (id >= 0) omgr_remove_module(oset, id);
    }
    interp_forget_module(name);
    mfil_remove(memfile_name(atid).c_str());
    // This also drops a stale mark, so a module loaded afterwards starts clear of it.
    loaded().erase(atid);
}

// Stores the bytes as the attribute's memory file and loads the module.
int load_bytes(MTXID mtx, std::string_view bytes, std::int32_t atid, const Loaded& what) {
    // The old module goes first because the new one takes the same module and memory file names. A
    // failure further down therefore leaves the attribute with no module at all.
    unload(atid);
    std::string mem = memfile_name(atid);
    std::string name = amac_module_name(atid);
    if (bytes.empty() || !mfil_put(mem.c_str(), bytes.data(), bytes.size())) return -1;
    if (!amac_load_module(mtx, mem, name)) {
        mfil_remove(mem.c_str());
        return -1;
    }
    // Recorded only once the load has succeeded, so a failed load leaves no entry behind.
    loaded()[atid] = what;
    return omgr_find_module(exec_get_objset(), name.c_str());
}

std::optional<std::string> read_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::nullopt;
    std::string data;
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    // fread ends the loop on an error as well as at the end of the file; only ferror tells a
    // cut-off read from a complete one.
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok) return std::nullopt;
    return data;
}

bool write_file(const std::string& path, std::string_view text) {
    // Mode "wx" refuses a file that already exists, so nothing is overwritten.
    std::FILE* f = std::fopen(path.c_str(), "wx");
    if (f == nullptr) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that the file is closed even after a short write; its own failure
    // counts too, as buffered text may be written only then.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

std::string amac_module_name(std::int32_t atid) {
    return "attr:" + std::to_string(atid);
}

std::vector<std::string> amac_command(std::string_view home,
                                      const std::vector<std::string>& includes,
                                      std::string_view object, std::string_view source) {
    std::vector<std::string> argv{Path_AddName(home, "bin/kiv_tqc"), "-a"};
    for (const std::string& dir : includes) argv.push_back("-I" + dir);
    argv.push_back("-I");
    argv.push_back(Path_AddName(home, "include"));
    argv.push_back("-o");
    argv.emplace_back(object);
    argv.emplace_back(source);
    return argv;
}

// Returns the id of the loaded module, or -1. The source passes through temporary files, and a
// module already loaded for the attribute stays in place until the compile has succeeded.
int amac_compile(MTXID mtx, std::string_view source, std::int32_t atid, std::int32_t modify_time) {
    auto base = Path_GetTempUniquePrefix("tq");
    if (!base || base->empty()) return -1;
    const std::string tq = *base + ".tq";
    const std::string tqo = *base + ".tqo";
    const std::string err = *base + ".err";
    auto cleanup = [&] {
        std::remove(tq.c_str());
        std::remove(tqo.c_str());
        std::remove(err.c_str());
    };
    if (!write_file(tq, source)) {
        cleanup();
        return -1;
    }
    std::vector<std::string> includes;
    if (exec_objset_or_null() != nullptr) {
        // Without the engine's library there are no extra include paths,
        // which is no error of the compile.
        EmiTag tag;
        // Only the unknown-module message is cleared. Any other failure keeps its messages, and
        // the compile still goes on.
        if (!interp_callf(&includes, "eisacs", "Eacs_incl_path_args") &&
            emi_top(tag) == MSG_INTERP_UNKNOWN_MODULE) {
            emi_clear(tag);
        }
    }
    pid_t pid = plat_spawn_to_files(amac_command(home_dir(), includes, tqo, tq), err.c_str(),
                                    err.c_str(), false);
    // A failed spawn leaves the status empty and ends in the same branch as a signal or a non-zero
    // exit code.
    std::optional<int> status = pid > 0 ? plat_wait(pid) : std::nullopt;
    if (!status || plat_status_signaled(*status) || plat_status_code(*status) != 0) {
        // The compiler's diagnostics are the user's: pass them on.
        if (auto text = read_file(err)) std::cerr << *text;
        std::cerr << "Taqen compile failed!!\n";
        cleanup();
        return -1;
    }
    // The object file must be read before cleanup deletes it.
    auto bytes = read_file(tqo);
    cleanup();
    if (!bytes) return -1;
    Loaded what{modify_time, true, std::hash<std::string_view>{}(source), false};
    return load_bytes(mtx, *bytes, atid, what);
}

// The stored form is a four-byte length, high byte first, then the module. Bytes 00 00 01 2C mean
// 300, so stored must hold at least 304 bytes; anything beyond them is ignored.
int amac_load_stored(MTXID mtx, std::string_view stored, std::int32_t atid,
                     std::int32_t modify_time) {
    if (stored.size() < 4) return -1;
    auto b = reinterpret_cast<const unsigned char*>(stored.data());
    std::uint32_t len = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                        (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    // The size test above keeps this subtraction from wrapping below zero.
    if (len == 0 || len > stored.size() - 4) return -1;
    return load_bytes(mtx, stored.substr(4, len), atid, Loaded{modify_time, false, 0, false});
}

// Gives the id of a module that is still current. On -1 the caller has to load it again, and an
// outdated module has already been unloaded by then.
int amac_find_module(std::int32_t atid, std::int32_t modify_time, std::string_view source) {
    OSET* oset = exec_objset_or_null();
    if (oset == nullptr) return -1;
    std::string name = amac_module_name(atid);
    int id = omgr_find_module(oset, name.c_str());
    if (id < 0) return -1;
    bool current;
    auto it = loaded().find(atid);
    // The comparison is strict: loaded in second 100, the module is current for a modify time of
    // 99 but not for 100.
    if (it == loaded().end() || it->second.modify_time == 0) {
        // Only the load second is known: a change in that same second may
        // have come after the load.
        current = !(it != loaded().end() && it->second.stale) &&
                  omgr_module_loadtime(oset, id) > modify_time;
    } else {
        // Here the recorded time is the attribute's own, so equality is enough: with 100 recorded,
        // 100 is current and 101 is not. The hash catches a source that changed under the same
        // time; an empty source skips that test.
        const Loaded& l = it->second;
        current = !l.stale && modify_time <= l.modify_time &&
                  (source.empty() || !l.has_source ||
                   std::hash<std::string_view>{}(source) == l.source_hash);
    }
    if (current) return id;
    std::cerr << "Warning: Reloading module attr:" << atid << " !!!\n"
              << "It may cause unpredictable Taqen errors.\n";
    unload(atid);
    return -1;
}

void amac_forget(std::int32_t atid) {
    // Only marks the entry, creating it if needed; the module stays loaded until amac_find_module
    // next looks for it. A created entry has modify time 0, and that branch tests the mark too.
    loaded()[atid].stale = true;
}

bool amac_call(MTXID mtx, int module, std::string_view function, TQCARGS* args, DVAL* result) {
    OSET* oset = exec_get_objset();
    // The id is turned back into a name for the call; an id without a name fails here.
    const char* name = omgr_module_name(oset, module);
    if (name == nullptr) return false;
    std::string fn(function);
    return interp_call(mtx, oset, module, name, fn.c_str(), args, true, result);
}

// Gives bytes only for a module that was loaded from a memory file; one with another library path
// yields nullopt.
std::optional<std::string> amac_module_bytes(int module) {
    OSET* oset = exec_get_objset();
    const char* path = omgr_module_libpath(oset, module);
    if (path == nullptr || !mfil_is_memfile(path)) return std::nullopt;
    MFIL* f = mfil_open(path, "r");
    if (f == nullptr) return std::nullopt;
    long size = mfil_size(f);
    const std::uint8_t* block = mfil_export(f);
    std::optional<std::string> out;
    if (block != nullptr && size >= 0) {
        // The copy is four bytes longer than the file's size, just as amac_load_stored counts four
        // bytes on top of the module's. It is made before the file is closed.
        out.emplace(reinterpret_cast<const char*>(block), static_cast<std::size_t>(size) + 4);
    }
    mfil_close(f);
    return out;
}

// Loads only the first member of the library, found by its offset; a library without members
// fails.
bool amac_load_module(MTXID mtx, std::string_view memfile, std::string_view name) {
    std::string path(memfile);
    OLIB* lib = olib_open(mtx, path.c_str());
    if (lib == nullptr) return false;
    OlibMember member{};
    if (olib_next(lib, &member) != OlibNext::Member) return false;
    long offset = member.offset;
    olib_close(lib);
    std::string module(name);
    return omgr_add_module(exec_get_objset(), nullptr, path.c_str(), module.c_str(), offset, false);
}

bool amac_check_value(const DVAL* value, std::string_view type_spec) {
    (void)value;
    (void)type_spec;
    return true;
}
