// A strict JSON checker of the harness's own (RFC 8259): one value, nothing
// but white space around it, strings of valid UTF-8 without control
// characters, numbers in JSON's own form. It shares nothing with the
// firmware's tokenizer, so that it can judge what the firmware writes.
#pragma once

#include <cstddef>

namespace fuzz {

// True when the len bytes at text are one whole JSON value. With utf8 false
// the bytes from 0x80 up stand for themselves inside strings (the grammar
// alone is checked, not the encoding).
bool IsStrictJson(const char* text, size_t len, bool utf8 = true);

}  // namespace fuzz
