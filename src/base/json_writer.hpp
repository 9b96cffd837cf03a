#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qora {

// How strings are escaped beyond what JSON itself requires.
enum class JsonEscaping : std::uint8_t {
  // "<", ">" and "&" as \u003c, \u003e and \u0026; backspace and form feed as \b and \f.
  kHtmlSafe,
  // Those three kept as they are; every control character without a short form as \u00XX.
  kPlain,
};

// Appends compact JSON to a string. Both modes write U+2028 and U+2029 as escapes and every
// byte that is not part of valid UTF-8 as \ufffd.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonEscaping escaping = JsonEscaping::kHtmlSafe)
      : out_(out), escaping_(escaping) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view value);
  JsonWriter& number(std::int64_t value);
  JsonWriter& null();
  // Inserts already encoded JSON as one value.
  JsonWriter& raw(std::string_view json);

 private:
  void separate();

  std::string& out_;
  JsonEscaping escaping_;
  bool needComma_ = false;
};

// Appends `value` as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view value, JsonEscaping escaping);

}  // namespace qora
