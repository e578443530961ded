// A scripted router for the synchronisation tests, which also stands in for
// a database's server process. It prints its address on standard output and
// serves until its standard input closes. The test speaks to it through
// files in the directory SYNC_TEST_DIR:
//   router.register_new     true; the registration's pairs are appended to
//                           "registry"
//   router.locate_new       this process's own address
//   router.get_message      the text of "server_url" for every post
//   SyncFileHelper.startDaemon  "port secret" from the files "port" and
//                           "secret"; its arguments are appended to
//                           "started"
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "crfc/rfc.h"
#include "rfc_serve.h"
#include "tqc/value/dary.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

namespace {

using testkit::rfc::raw;

std::string file(const char* name) {
    const char* dir = std::getenv("SYNC_TEST_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

std::string read_text(const char* name) {
    std::ifstream in(file(name));
    std::string text;
    std::getline(in, text);
    return text;
}

void record_registration(const DVAL& list) {
    std::ofstream out(file("registry"), std::ios::app);
    DVAL* cell = const_cast<DVAL*>(&list);
    for (int i = 0; i < dary_size(cell); ++i)
        out << dstr_view(dstr_block(dary_get_elem(cell, i, false))) << (i % 2 ? "\n" : "=");
}

bool serve(const RfcRequest& req, std::string& reply) {
    MtxScope mtx(MTX_OPEN());
    std::string_view f = req.header.function;
    DVAL cell{};
    if (req.header.module == "router" && f == "register_new") {
        record_registration(req.args[0]);
        cell = dval_scalar(BT_BOOLEAN, 1);
    } else if (req.header.module == "router" && f == "locate_new") {
        std::string self = Rfc_self_addr();
        std::string_view one[] = {self};
        if (!dutl_strv2dval(mtx.id(), one, &cell)) return false;
    } else if (req.header.module == "router" && f == "get_message") {
        dstr_new_value(mtx.id(), &cell, read_text("server_url"));
    } else if (req.header.module == "SyncFileHelper" && f == "startDaemon") {
        std::ofstream started(file("started"), std::ios::app);
        for (const DVAL& a : req.args)
            started << dstr_view(dstr_block(const_cast<DVAL*>(&a))) << "\n";
        dstr_new_value(mtx.id(), &cell, read_text("port") + " " + read_text("secret"));
    } else {
        return false;
    }
    reply = raw(cell);
    return true;
}

}  // namespace

int main() {
    return testkit::rfc::serve_until_stdin_closes(serve, 8);
}
