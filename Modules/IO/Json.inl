#pragma once
// A small JSON reader for the glTF header: objects, arrays, strings, numbers and literals into a tree,
// with a depth limit, and lookups that return nothing for a missing or mistyped member.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace OB {

namespace detail::io {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue, std::less<>> members;

  const JsonValue* Find(std::string_view name) const {
    if (kind != Kind::kObject) return nullptr;
    const auto it = members.find(name);
    return it == members.end() ? nullptr : &it->second;
  }
  const JsonValue* At(std::size_t i) const { return kind == Kind::kArray && i < items.size() ? &items[i] : nullptr; }
  bool IsNumber() const { return kind == Kind::kNumber; }
  bool IsString() const { return kind == Kind::kString; }
  bool IsArray() const { return kind == Kind::kArray; }
  bool IsObject() const { return kind == Kind::kObject; }
};

// Parses text as one JSON value; throws std::runtime_error naming the byte where it goes wrong.
inline JsonValue ParseJson(std::string_view text, const std::string& what) {
  std::size_t at = 0;
  const auto fail = [&](const std::string& problem) -> void {
    throw std::runtime_error(what + ": malformed JSON at byte " + std::to_string(at) + ": " + problem);
  };
  const auto skip = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  };
  const auto parse_string = [&](std::string& out) {
    ++at;  // the opening quote
    while (true) {
      if (at >= text.size()) fail("unterminated string");
      const char c = text[at++];
      if (c == '"') return;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at >= text.size()) fail("unterminated string");
      const char e = text[at++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (at + 4 > text.size()) fail("short \\u escape");
          unsigned code = 0;
          for (int k = 0; k < 4; ++k) {
            const char h = text[at++];
            code = code * 16 + static_cast<unsigned>(h >= '0' && h <= '9'   ? h - '0'
                                                     : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                                     : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                                            : (fail("bad \\u escape"), 0));
          }
          // Names in glTF are ASCII; anything else is kept as UTF-8 of the code unit.
          if (code < 0x80) {
            out += static_cast<char>(code);
          } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default: fail("bad escape");
      }
    }
  };
  const auto parse = [&](auto& self, JsonValue& value, int depth) -> void {
    if (depth > 64) fail("nested too deeply");
    skip();
    if (at >= text.size()) fail("a value is missing");
    const char c = text[at];
    if (c == '{') {
      value.kind = JsonValue::Kind::kObject;
      ++at;
      skip();
      if (at < text.size() && text[at] == '}') {
        ++at;
        return;
      }
      while (true) {
        skip();
        if (at >= text.size() || text[at] != '"') fail("a member name is missing");
        std::string name;
        parse_string(name);
        skip();
        if (at >= text.size() || text[at] != ':') fail("':' is missing");
        ++at;
        JsonValue member;
        self(self, member, depth + 1);
        value.members.insert_or_assign(std::move(name), std::move(member));
        skip();
        if (at < text.size() && text[at] == ',') {
          ++at;
          continue;
        }
        if (at < text.size() && text[at] == '}') {
          ++at;
          return;
        }
        fail("',' or '}' is missing");
      }
    } else if (c == '[') {
      value.kind = JsonValue::Kind::kArray;
      ++at;
      skip();
      if (at < text.size() && text[at] == ']') {
        ++at;
        return;
      }
      while (true) {
        value.items.emplace_back();
        self(self, value.items.back(), depth + 1);
        skip();
        if (at < text.size() && text[at] == ',') {
          ++at;
          continue;
        }
        if (at < text.size() && text[at] == ']') {
          ++at;
          return;
        }
        fail("',' or ']' is missing");
      }
    } else if (c == '"') {
      value.kind = JsonValue::Kind::kString;
      parse_string(value.text);
    } else if (text.substr(at, 4) == "true" || text.substr(at, 5) == "false") {
      value.kind = JsonValue::Kind::kBool;
      value.boolean = text[at] == 't';
      at += value.boolean ? 4 : 5;
    } else if (text.substr(at, 4) == "null") {
      at += 4;
    } else {
      value.kind = JsonValue::Kind::kNumber;
      const char* begin = text.data() + at;
      const char* next = ParseDouble(begin, text.data() + text.size(), value.number);
      if (!next || next == begin) fail("unexpected character");
      at += static_cast<std::size_t>(next - begin);
    }
  };
  JsonValue root;
  parse(parse, root, 0);
  skip();
  if (at != text.size()) fail("text after the value");
  return root;
}

// Standard base64 (padding optional); throws std::runtime_error for another character.
inline std::vector<unsigned char> DecodeBase64(std::string_view text, const std::string& what) {
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      value = c - '0' + 52;
    else if (c == '+' || c == '-')
      value = 62;
    else if (c == '/' || c == '_')
      value = 63;
    else if (c == '=')
      break;
    else
      throw std::runtime_error(what + ": a buffer's data URI is not base64");
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

inline std::string EncodeBase64(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const unsigned n =
        static_cast<unsigned>(data[i]) << 16 | (i + 1 < size ? data[i + 1] << 8 : 0) | (i + 2 < size ? data[i + 2] : 0);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < size ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kDigits[n & 63] : '=';
  }
  return out;
}

}  // namespace detail::io

}  // namespace OB
