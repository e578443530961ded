// The scanner of security-rule texts.
#include <memory>

#include "mgrs/acs/acs_rules.h"

namespace {

bool is_word_char(unsigned char c) {
    // Bytes above 127 belong to words, so that names in other scripts
    // survive as one word.
    if (c >= 0x80) return true;
    if (c <= 0x20 || c == 0x7F) return false;
    switch (c) {
        case '"':
        case '\'':
        case ',':
        case ':':
        case ';':
        case '=':
        case '[':
        case ']':
        case '\\':
            return false;
        default:
            return true;
    }
}

std::unique_ptr<AcsTokenizer> g_taqen_tokenizer;

}  // namespace

AcsToken AcsTokenizer::next() {
    token_.clear();
    const std::size_t n = text_.size();
    for (;;) {
        if (pos_ >= n) return ACS_TOK_END;
        const char c = text_[pos_];
        if (c == ' ' || c == '\t' || c == '\f' || c == '\n') {
            ++pos_;
            continue;
        }
        // A comment starts only at the very first character of a line.
        if (c == '#' && (pos_ == 0 || text_[pos_ - 1] == '\n')) {
            while (pos_ < n && text_[pos_] != '\n') ++pos_;
            continue;
        }
        break;
    }
    const char c = text_[pos_];
    switch (c) {
        case '=':
            ++pos_;
            return ACS_TOK_EQUAL;
        case ':':
            ++pos_;
            return ACS_TOK_COLON;
        case ';':
            ++pos_;
            return ACS_TOK_SEMI;
        case ',':
            ++pos_;
            return ACS_TOK_COMMA;
        default:
            break;
    }
    if (c == '\'' || c == '"') {
        if (c == '\'' && pos_ + 3 < n && text_[pos_ + 1] == '\\' && text_[pos_ + 2] == '\'' &&
            text_[pos_ + 3] != '\n') {
            pos_ += 4;
            return ACS_TOK_END;
        }
        token_.push_back(c);
        ++pos_;
        while (pos_ < n) {
            const char d = text_[pos_++];
            token_.push_back(d);
            if (d == '\\' && pos_ < n) {
                token_.push_back(text_[pos_++]);
                continue;
            }
            if (d == c) break;
        }
        return ACS_TOK_STRING;
    }
    if (is_word_char(static_cast<unsigned char>(c))) {
        const std::size_t start = pos_;
        while (pos_ < n && is_word_char(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        token_.assign(text_.substr(start, pos_ - start));
        return ACS_TOK_WORD;
    }
    ++pos_;  // an invalid character
    return ACS_TOK_END;
}

bool acs_token_init(std::string_view text) {
    // The tokenizer copies the text: Taqen may free its string meanwhile.
    static std::string held;
    held.assign(text);
    g_taqen_tokenizer = std::make_unique<AcsTokenizer>(held);
    return true;
}

int acs_token_get() {
    return g_taqen_tokenizer ? g_taqen_tokenizer->next() : ACS_TOK_END;
}

std::string acs_token_text() {
    return g_taqen_tokenizer ? g_taqen_tokenizer->text() : std::string();
}

void acs_token_cleanup() {
    g_taqen_tokenizer.reset();
}
