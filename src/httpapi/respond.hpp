#pragma once

#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/json_writer.hpp"
#include "domain/json.hpp"
#include "http/response.hpp"

namespace qora::httpapi {

// The three bodies the system writes: {"data": …}, {"error": …} and {"status": …}.
template <class T>
struct DataEnvelope {
  const T& data;
};
struct ErrorEnvelope {
  std::string_view error;
};
struct StatusEnvelope {
  std::string_view status;
};

template <class T>
void appendJson(JsonWriter& json, const DataEnvelope<T>& envelope) {
  json.beginObject().key("data");
  domain::appendJson(json, envelope.data);
  json.endObject();
}
void appendJson(JsonWriter& json, const ErrorEnvelope& envelope);
void appendJson(JsonWriter& json, const StatusEnvelope& envelope);

// `value` as compact JSON plus one line feed.
template <class T>
std::string encodeJSON(const T& value) {
  // An account's answers fit: one allocation instead of one per doubling.
  constexpr std::size_t kTypicalBody = 512;
  std::string body;
  body.reserve(kTypicalBody);
  JsonWriter json(body);
  appendJson(json, value);
  body.push_back('\n');
  return body;
}

// Sets the JSON content type, sends `status` and writes `body`, already encoded.
void writeEncodedJSON(http::Response& w, int status, std::string_view body);

// Sets the JSON content type, sends `status` and writes `value` as compact JSON plus one line
// feed, encoded whole before it goes out.
template <class T>
void writeJSON(http::Response& w, int status, const T& value) {
  writeEncodedJSON(w, status, encodeJSON(value));
}

// Writes the error envelope holding `message`.
void writeError(http::Response& w, int status, std::string_view message);

// The task a handler returns when it has written its whole answer without waiting.
Task<void> answered();

}  // namespace qora::httpapi
