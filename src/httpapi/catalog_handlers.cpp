/*
 * Serves two public answers that are the same for every request. Each factory encodes its JSON
 * once, when the handler is made, and the handler keeps the text and writes it with status 200.
 */
#include "httpapi/catalog_handlers.hpp"

#include "domain/catalog.hpp"
#include "httpapi/respond.hpp"

namespace qora::httpapi {

http::Handler productsHandler() {
  // The catalogue never changes: encoded once, copied into each answer.
  const std::vector<domain::Product> catalog = domain::PublicCatalog();
  return [body = encodeJSON(DataEnvelope<std::vector<domain::Product>>{catalog})](http::Response& w,
                                                                                  http::Request&) {
    writeEncodedJSON(w, 200, body);
    return answered();
  };
}

http::Handler vpnStatusHandler() {
  // Fixed values: no node is asked, so the answer does not follow the real state of the service.
  const domain::VPNStatus status{
      .Status = "operational",
      .ConnectedNodes = 2,
      .Protocol = "VLESS + Reality",
      .SupportedClient = {"Mihomo", "sing-box", "Stash", "Xray"},
  };
  return [body = encodeJSON(DataEnvelope<domain::VPNStatus>{status})](http::Response& w,
                                                                      http::Request&) {
    writeEncodedJSON(w, 200, body);
    return answered();
  };
}

}  // namespace qora::httpapi
