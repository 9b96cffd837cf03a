#include "httpapi/catalog_handlers.hpp"

#include "domain/catalog.hpp"
#include "httpapi/respond.hpp"

namespace qora::httpapi {

namespace {
Task<void> answered() {
  co_return;
}
}  // namespace

http::Handler productsHandler() {
  return [](http::Response& w, http::Request&) {
    const std::vector<domain::Product> catalog = domain::PublicCatalog();
    writeJSON(w, 200, DataEnvelope<std::vector<domain::Product>>{catalog});
    return answered();
  };
}

http::Handler vpnStatusHandler() {
  return [](http::Response& w, http::Request&) {
    const domain::VPNStatus status{
        .Status = "operational",
        .ConnectedNodes = 2,
        .Protocol = "VLESS + Reality",
        .SupportedClient = {"Mihomo", "sing-box", "Stash", "Xray"},
    };
    writeJSON(w, 200, DataEnvelope<domain::VPNStatus>{status});
    return answered();
  };
}

}  // namespace qora::httpapi
