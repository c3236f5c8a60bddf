// A small writer of one JSON object per line, for the --json output of info and check: keys in
// the order given, strings escaped, nested objects, and null for what is not known.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace tarnwall {

class JsonObject {
 public:
  JsonObject& Add(const std::string& key, const std::string& value) { return Raw(key, Quoted(value)); }
  JsonObject& Add(const std::string& key, const char* value) { return Raw(key, Quoted(value)); }
  JsonObject& Add(const std::string& key, bool value) { return Raw(key, value ? "true" : "false"); }
  JsonObject& Add(const std::string& key, std::uint64_t value) { return Raw(key, std::to_string(value)); }
  JsonObject& Add(const std::string& key, const JsonObject& value) { return Raw(key, value.Text()); }
  template <typename T>
  JsonObject& Add(const std::string& key, const std::optional<T>& value) {
    return value ? Add(key, *value) : Raw(key, "null");
  }
  JsonObject& Null(const std::string& key) { return Raw(key, "null"); }

  std::string Text() const { return "{" + body_ + "}"; }
  void Print() const { std::printf("%s\n", Text().c_str()); }

  static std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (byte < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
        out += escaped;
      } else {
        out += c;
      }
    }
    return out + "\"";
  }

 private:
  JsonObject& Raw(const std::string& key, const std::string& value) {
    if (!body_.empty()) body_ += ",";
    body_ += Quoted(key) + ":" + value;
    return *this;
  }
  std::string body_;
};

}  // namespace tarnwall
