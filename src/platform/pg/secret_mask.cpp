/*
 * Keeps a list of texts that reveal a secret and replaces each with its masked form in messages
 * and errors. Quotes have to be added before the text they should hide passes through apply().
 */
#include "platform/pg/secret_mask.hpp"

#include <algorithm>

namespace qora::pg {

void SecretMask::add(std::vector<SecretQuote> quotes) {
  for (SecretQuote& quote : quotes) {
    const bool known = std::any_of(quotes_.begin(), quotes_.end(),
                                   [&](const SecretQuote& q) { return q.quoted == quote.quoted; });
    // An empty quote would match at every position and keep apply() from ending.
    if (quote.quoted.empty() || quote.quoted == quote.masked || known) {
      continue;
    }
    const auto at = std::find_if(quotes_.begin(), quotes_.end(), [&](const SecretQuote& q) {
      return q.quoted.size() < quote.quoted.size();
    });
    quotes_.insert(at, std::move(quote));
  }
}

std::string SecretMask::apply(std::string_view text) const {
  std::string out(text);
  for (const SecretQuote& quote : quotes_) {
    // Goes on after the inserted text, so a mask that contains the quote is not masked again.
    for (std::size_t at = out.find(quote.quoted); at != std::string::npos;
         at = out.find(quote.quoted, at + quote.masked.size())) {
      out.replace(at, quote.quoted.size(), quote.masked);
    }
  }
  return out;
}

Error SecretMask::apply(const Error& error) const {
  if (!error) {
    return error;
  }
  std::string masked = apply(error.message());
  if (masked == error.message()) {
    // Nothing was hidden, so the error itself is returned and can still be matched with Is().
    return error;
  }
  // The masked text replaces the message; the original stays out of reach on purpose.
  return Error::New(std::move(masked));
}

}  // namespace qora::pg
