#include "strict_json.h"

#include <cstdint>

namespace fuzz {
namespace {

// JSON sets no limit to nesting, and the firmware's readers walk their
// tokens without recursion, so whatever depth they take is sound. This
// reader recurses: its bound only keeps its own stack finite, deeper than
// any input the harnesses give it can nest (one bracket a level, inputs of
// a few kilobytes).
constexpr int kMaxDepth = 16384;

struct Reader {
  const unsigned char* p;
  const unsigned char* end;
  bool utf8;
  int depth = 0;

  bool More() const { return p < end; }
  void SkipSpace() {
    while (More() && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  bool Literal(const char* word) {
    for (; *word; ++word, ++p) {
      if (!More() || *p != static_cast<unsigned char>(*word)) return false;
    }
    return true;
  }
  bool Digits() {
    if (!More() || *p < '0' || *p > '9') return false;
    while (More() && *p >= '0' && *p <= '9') ++p;
    return true;
  }
  bool Number() {
    if (More() && *p == '-') ++p;
    if (!More()) return false;
    if (*p == '0') {
      ++p;
    } else if (!Digits()) {
      return false;
    }
    if (More() && *p == '.') {
      ++p;
      if (!Digits()) return false;
    }
    if (More() && (*p == 'e' || *p == 'E')) {
      ++p;
      if (More() && (*p == '+' || *p == '-')) ++p;
      if (!Digits()) return false;
    }
    return true;
  }
  static bool Hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  // One UTF-8 sequence starting at p (not ASCII), shortest form, no
  // surrogates, at most U+10FFFF.
  bool Utf8() {
    const unsigned char c = *p;
    int n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    ++p;
    for (int i = 0; i < n; ++i, ++p) {
      if (!More() || (*p & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (*p & 0x3F);
    }
    if (n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    return true;
  }
  bool String() {
    if (!More() || *p != '"') return false;
    ++p;
    while (More()) {
      const unsigned char c = *p;
      if (c == '"') {
        ++p;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++p;
        if (!More()) return false;
        const unsigned char e = *p++;
        if (e == 'u') {
          for (int i = 0; i < 4; ++i, ++p) {
            if (!More() || !Hex(*p)) return false;
          }
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                   e != 'r' && e != 't') {
          return false;
        }
      } else if (c < 0x80 || !utf8) {
        ++p;
      } else if (!Utf8()) {
        return false;
      }
    }
    return false;
  }
  bool Value() {
    SkipSpace();
    if (!More() || ++depth > kMaxDepth) return false;
    bool ok;
    switch (*p) {
      case '{': ok = Members('}', true); break;
      case '[': ok = Members(']', false); break;
      case '"': ok = String(); break;
      case 't': ok = Literal("true"); break;
      case 'f': ok = Literal("false"); break;
      case 'n': ok = Literal("null"); break;
      default: ok = Number(); break;
    }
    --depth;
    SkipSpace();
    return ok;
  }
  // An object (keyed) or an array, p at its opening bracket.
  bool Members(unsigned char close, bool keyed) {
    ++p;
    SkipSpace();
    if (More() && *p == close) {
      ++p;
      return true;
    }
    for (;;) {
      if (keyed) {
        SkipSpace();
        if (!String()) return false;
        SkipSpace();
        if (!More() || *p != ':') return false;
        ++p;
      }
      if (!Value()) return false;
      if (!More()) return false;
      if (*p == close) {
        ++p;
        return true;
      }
      if (*p != ',') return false;
      ++p;
    }
  }
};

}  // namespace

bool IsStrictJson(const char* text, size_t len, bool utf8) {
  Reader r{reinterpret_cast<const unsigned char*>(text),
           reinterpret_cast<const unsigned char*>(text) + len, utf8};
  // Empty or blank text fails in Value; a second value, as in "1 2", is caught by the bytes left
  // over.
  return r.Value() && !r.More();
}

}  // namespace fuzz
