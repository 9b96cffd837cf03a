/*
 * Encodes the error and status envelopes and sends finished JSON bodies; writeError() goes through
 * the writeJSON() template, which ends in writeEncodedJSON().
 */
#include "httpapi/respond.hpp"

namespace qora::httpapi {

void appendJson(JsonWriter& json, const ErrorEnvelope& envelope) {
  json.beginObject().key("error").string(envelope.error).endObject();
}

void appendJson(JsonWriter& json, const StatusEnvelope& envelope) {
  json.beginObject().key("status").string(envelope.status).endObject();
}

void writeEncodedJSON(http::Response& w, int status, std::string_view body) {
  // Set before writeHeader(), which sends the status and the headers with it.
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  w.write(body);
}

void writeError(http::Response& w, int status, std::string_view message) {
  writeJSON(w, status, ErrorEnvelope{message});
}

Task<void> answered() {
  co_return;
}

}  // namespace qora::httpapi
