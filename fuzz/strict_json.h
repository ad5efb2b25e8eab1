// A strict JSON checker of the harness's own (RFC 8259): one value, nothing
// but white space around it, strings of valid UTF-8 without control
// characters, numbers in JSON's own form. It shares nothing with the
// firmware's tokenizer, so that it can judge what the firmware writes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace fuzz {

// True when the len bytes at text are one whole JSON value. With utf8 false
// the bytes from 0x80 up stand for themselves inside strings (the grammar
// alone is checked, not the encoding).
bool IsStrictJson(const char* text, size_t len, bool utf8 = true);

// The text of the value of the first member named key (its raw bytes,
// without escapes undone) of the one JSON object the len bytes hold; false
// when they are not one, or it has no such member.
bool TopMember(const char* text, size_t len, const std::string& key, std::string* value);
// Every member of that object, in order: its key and its value's text.
bool TopMembers(const char* text, size_t len,
                std::vector<std::pair<std::string, std::string>>* members);
// The texts of the elements of the JSON array in text; false when it is
// not one.
bool ArrayElements(const std::string& text, std::vector<std::string>* elements);

}  // namespace fuzz
