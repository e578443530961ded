// The object image of one module as the compiler builds it: eleven segments
// of 32-bit word records (the names segment: bytes), written in the
// "!<oimg>" object-file form.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tqc/image/oseg.h"

class ObjImage {
public:
    explicit ObjImage(std::string module);

    // Appends one record (its words in field order); its oseg index.
    OSEGINX add(int segid, std::initializer_list<std::int32_t> words);
    OSEGINX add(int segid, const std::vector<std::int32_t>& words);
    // Rewrites word k of an element.
    void set(OSEGINX index, int k, std::int32_t word);
    std::int32_t get(OSEGINX index, int k) const;
    // Element count of a segment.
    int count(int segid) const;
    // Element number of a name in the names segment (each text stored once).
    std::int32_t name(std::string_view text);
    // An index list ended by the bad index; an empty list shares one entry.
    OSEGINX list(const std::vector<OSEGINX>& entries);
    // True while every segment holds fewer elements than the limit.
    bool fits() const;
    // The object file bytes.
    std::string object_file() const;

    static int words_per_element(int segid);

private:
    std::string module_;
    std::vector<std::int32_t> words_[OSID_MAX + 1];
    std::string names_;
    std::map<std::string, std::int32_t, std::less<>> name_pos_;
    OSEGINX empty_list_ = OSEGINX_BAD;
};
