/*
 * Holds one shared error, built on the first call.
 */
#include "domain/records.hpp"

namespace qora::domain {

const Error& ErrAccountAlreadyExists() {
  static const Error error = Error::New("account already exists");
  return error;
}

}  // namespace qora::domain
