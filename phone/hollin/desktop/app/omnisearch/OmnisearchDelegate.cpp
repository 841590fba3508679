/*
 * Sends the search for a text and hands over its results, keeping a failed request apart from an
 * empty list.
 */
#include "phone/hollin/desktop/app/omnisearch/OmnisearchDelegate.h"

#include "phone/hollin/desktop/app/replies/Requests.h"

std::optional<std::vector<SearchResults::Result>> OmnisearchDelegate::omnisearchResults(const std::string &text) {
  std::optional<SearchResults> page = OmnisearchRequest(text).send();
  if (!page) return std::nullopt;
  return std::move(page->results);
}
