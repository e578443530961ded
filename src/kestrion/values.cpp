// Host variables: binding inputs to the engine's statements, reading rows
// and converting their cells into the caller's outputs.
#include <cstdio>
#include <cstdlib>

#include "kestrion/runtime.h"

namespace kst {

bool sqlrt_bind_inputs(sqlite3_stmt* st, const SqlInputs& in) {
    int want = sqlite3_bind_parameter_count(st);
    if (want != static_cast<int>(in.size()))
        return sqlrt_status_fail(SQLE_HOSTVARS, 0,
                                 "the statement takes " + std::to_string(want) + " values, not " +
                                     std::to_string(in.size()));
    for (int i = 0; i < want; ++i) {
        const SqlIn& v = in[static_cast<size_t>(i)];
        std::string_view t = v.text();
        const char* data = t.data() ? t.data() : "";
        int rc;
        switch (v.type()) {
            case SqlIn::Int:
                rc = sqlite3_bind_int64(st, i + 1, v.integer());
                break;
            case SqlIn::Real:
                rc = sqlite3_bind_double(st, i + 1, v.real());
                break;
            case SqlIn::Text:
                rc = sqlite3_bind_text64(st, i + 1, data, t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            case SqlIn::Bytes:
                rc = t.empty() ? sqlite3_bind_zeroblob(st, i + 1, 0)
                               : sqlite3_bind_blob64(st, i + 1, data, t.size(), SQLITE_TRANSIENT);
                break;
            default:
                rc = sqlite3_bind_null(st, i + 1);
        }
        if (rc != SQLITE_OK) return sqlrt_status_fail(-208, 0, "cannot bind a value");
    }
    return true;
}

namespace {

std::string real_text(double d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
}

void assign(const SqlOut& out, const Cell& c) {
    bool null = c.type == Cell::Null;
    if (out.indicator()) *out.indicator() = null ? -1 : 0;
    auto as_int = [&]() -> std::int64_t {
        switch (c.type) {
            case Cell::Int:
                return c.i;
            case Cell::Real:
                return static_cast<std::int64_t>(c.d);
            case Cell::Text:
            case Cell::Blob:
                return std::strtoll(c.s.c_str(), nullptr, 10);
            default:
                return 0;
        }
    };
    auto as_text = [&]() -> std::string {
        switch (c.type) {
            case Cell::Int:
                return std::to_string(c.i);
            case Cell::Real:
                return real_text(c.d);
            case Cell::Text:
            case Cell::Blob:
                return c.s;
            default:
                return "";
        }
    };
    switch (out.type()) {
        case SqlOut::Int32:
            *static_cast<std::int32_t*>(out.target()) = static_cast<std::int32_t>(as_int());
            break;
        case SqlOut::Int64:
            *static_cast<std::int64_t*>(out.target()) = as_int();
            break;
        case SqlOut::Real:
            *static_cast<double*>(out.target()) =
                c.type == Cell::Real ? c.d : static_cast<double>(as_int());
            break;
        case SqlOut::Text:
            *static_cast<std::string*>(out.target()) = as_text();
            break;
        case SqlOut::Locator: {
            auto* l = static_cast<DbLocator*>(out.target());
            l->null = null;
            l->data = as_text();
            break;
        }
        case SqlOut::OptInt32: {
            auto* o = static_cast<std::optional<std::int32_t>*>(out.target());
            if (null)
                o->reset();
            else
                *o = static_cast<std::int32_t>(as_int());
            break;
        }
        case SqlOut::OptText: {
            auto* o = static_cast<std::optional<std::string>*>(out.target());
            if (null)
                o->reset();
            else
                *o = as_text();
            break;
        }
    }
}

}  // namespace

bool sqlrt_assign_row(const SqlOutputs& out, const Row& row) {
    if (out.size() > row.size())
        return sqlrt_status_fail(SQLE_HOSTVARS, 0,
                                 "the row has " + std::to_string(row.size()) + " columns, not " +
                                     std::to_string(out.size()));
    for (size_t i = 0; i < out.size(); ++i) assign(out[i], row[i]);
    return true;
}

Row sqlrt_read_row(sqlite3_stmt* st) {
    Row row(static_cast<size_t>(sqlite3_column_count(st)));
    for (int i = 0; i < static_cast<int>(row.size()); ++i) {
        Cell& c = row[static_cast<size_t>(i)];
        switch (sqlite3_column_type(st, i)) {
            case SQLITE_INTEGER:
                c.type = Cell::Int;
                c.i = sqlite3_column_int64(st, i);
                break;
            case SQLITE_FLOAT:
                c.type = Cell::Real;
                c.d = sqlite3_column_double(st, i);
                break;
            case SQLITE_TEXT:
            case SQLITE_BLOB: {
                c.type = sqlite3_column_type(st, i) == SQLITE_TEXT ? Cell::Text : Cell::Blob;
                const void* p = sqlite3_column_blob(st, i);
                int n = sqlite3_column_bytes(st, i);
                if (p) c.s.assign(static_cast<const char*>(p), static_cast<size_t>(n));
                break;
            }
            default:
                c.type = Cell::Null;
        }
    }
    return row;
}

bool sqlrt_is_sql(PlanKind k) {
    return k == PlanKind::Select || k == PlanKind::Insert || k == PlanKind::Update ||
           k == PlanKind::Delete || k == PlanKind::Ddl;
}

}  // namespace kst
