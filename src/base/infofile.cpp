// Reading database info files.
#include "base/infofile.h"

#include <cctype>

#include "base/strutil.h"

namespace {

bool is_blank(int c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The next blank-delimited word; false at the end of the file.
bool read_word(std::FILE* file, std::string& word) {
    word.clear();
    int c;
    while ((c = std::fgetc(file)) != EOF && is_blank(c)) {
    }
    for (; c != EOF && !is_blank(c); c = std::fgetc(file)) word += static_cast<char>(c);
    return !word.empty();
}

// The rest of text after key and "=", when text begins with them.
std::optional<std::string> after_key(std::string_view text, std::string_view key) {
    if (text.size() <= key.size() || !text.starts_with(key) || text[key.size()] != '=')
        return std::nullopt;
    return std::string(text.substr(key.size() + 1));
}

std::optional<std::string> word_value(std::FILE* file, std::string_view key) {
    std::string word;
    while (read_word(file, word))
        if (auto v = after_key(word, key)) return v;
    return std::nullopt;
}

std::optional<std::string> line_value(std::FILE* file, std::string_view key) {
    std::string line;
    while (InfoFile_ReadLine(file, line))
        if (auto v = InfoFile_LineValue(line, key)) return v;
    return std::nullopt;
}

std::optional<std::string> prefix_value(std::FILE* file, std::string_view key) {
    std::string line;
    while (InfoFile_ReadLine(file, line)) {
        Str_TrimWhite(line);
        if (!line.starts_with(key)) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) return std::nullopt;
        return line.substr(eq + 1);
    }
    return std::nullopt;
}

}  // namespace

bool InfoFile_ReadLine(std::FILE* file, std::string& line) {
    line.clear();
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\n') line += static_cast<char>(c);
    if (c == EOF && line.empty()) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

std::optional<std::string> InfoFile_LineValue(std::string_view line, std::string_view key) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return after_key(line.substr(i), key);
}

std::optional<std::string> InfoFile_Value(std::FILE* file, std::string_view key, InfoRule rule) {
    switch (rule) {
        case InfoRule::Word:
            return word_value(file, key);
        case InfoRule::Line:
            return line_value(file, key);
        case InfoRule::Prefix:
            return prefix_value(file, key);
    }
    return std::nullopt;
}

namespace {

bool ends_with_db(std::string_view value) {
    return value.size() > 3 && value.ends_with("/db");
}

}  // namespace

std::string InfoFile_DbDir(std::string dbpath_value) {
    if (!ends_with_db(dbpath_value)) dbpath_value += "/db";
    return dbpath_value;
}

std::string InfoFile_DbPath(std::string dbpath_value) {
    if (ends_with_db(dbpath_value)) dbpath_value.resize(dbpath_value.size() - 3);
    return dbpath_value;
}

std::optional<std::string> InfoFile_Get(const std::string& path, std::string_view key,
                                        InfoRule rule) {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return std::nullopt;
    auto value = InfoFile_Value(file, key, rule);
    std::fclose(file);
    return value;
}
