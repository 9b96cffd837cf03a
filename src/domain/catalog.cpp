/*
 * Builds the catalogue from constants in the code: one active product, billed by subscription.
 */
#include "domain/catalog.hpp"

namespace qora::domain {

std::vector<Product> PublicCatalog() {
  return {Product{
      .Code = ProductCode("vpn"),
      .Name = "QORA VPN",
      .Audience = "个人与团队",
      .BillingUnit = "subscription",
      .Status = "active",
  }};
}

}  // namespace qora::domain
