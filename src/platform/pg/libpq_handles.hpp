/*
 * Gives each kind of libpq allocation a unique_ptr that ends it with the libpq function meant for
 * it; a null handle calls none.
 */
#pragma once

#include <libpq-fe.h>

#include <memory>

namespace qora::pg {

// Owners for libpq's allocations.
struct ConnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct CancelDeleter {
  void operator()(PGcancel* cancel) const { PQfreeCancel(cancel); }
};
struct ConninfoDeleter {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
// For text libpq allocates itself, such as the result of PQescapeLiteral.
struct FreememDeleter {
  void operator()(char* text) const { PQfreemem(text); }
};

using ConnHandle = std::unique_ptr<PGconn, ConnDeleter>;
using CancelHandle = std::unique_ptr<PGcancel, CancelDeleter>;
using ConninfoHandle = std::unique_ptr<PQconninfoOption, ConninfoDeleter>;
using LibpqText = std::unique_ptr<char, FreememDeleter>;

}  // namespace qora::pg
