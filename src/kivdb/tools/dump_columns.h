// How the dump and load tools carry each column of the schema: the field
// form follows the column's type, so both sides agree without column names
// in the stream. Every character column is carried as text, which keeps
// line ends and any other byte.
#pragma once

#include <string_view>

enum class DumpKind { Int, Float, Text, Bytes };

inline DumpKind dump_kind_of(std::string_view type) {
    auto starts = [&](std::string_view p) { return type.substr(0, p.size()) == p; };
    if (starts("serial") || starts("integer") || starts("smallint") || starts("int8") ||
        starts("bigint"))
        return DumpKind::Int;
    if (starts("float") || starts("smallfloat") || starts("decimal") || starts("money"))
        return DumpKind::Float;
    if (starts("byte")) return DumpKind::Bytes;
    return DumpKind::Text;
}

// The section that closes a dump: one "<table> <next serial>" string per
// table with a serial column. It is the stream's last block, so a stream
// cut anywhere before its end line is told from a whole one.
inline constexpr std::string_view kDumpSerialSection = "serials";
// The platform word of every dump written here.
inline constexpr std::string_view kDumpPlatform = "WINDOWS_NT";
