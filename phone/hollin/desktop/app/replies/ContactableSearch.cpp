/*
 * Sends ContactableSearchRequest for the text and moves the result list out of its reply, dropping
 * the rest.
 */
#include "phone/hollin/desktop/app/replies/ContactableSearch.h"

#include "phone/hollin/desktop/app/replies/Requests.h"

std::optional<ContactableSearch::ResponseType> ContactableSearch::send() const {
  std::optional<SearchResults> reply = ContactableSearchRequest(text).send();
  if (!reply) return std::nullopt;
  return std::move(reply->results);
}
