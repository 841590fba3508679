/*
 * Gathers the pages of one public group search into a single vector, send() asking for them and
 * append() adding each.
 */
#include "phone/hollin/desktop/app/publicgroups/PublicGroupSearch.h"

#include "phone/hollin/desktop/app/replies/Requests.h"

namespace {

// The conversation records of a page; records of other kinds are dropped.
size_t append(const SearchResults &page, PublicGroupSearch::ResponseType &into) {
  for (const SearchResults::Result &r : page.results)
    if (const auto *group = std::get_if<SearchResults::Conversation>(&r)) into.push_back(*group);
  // Dropped records count too, because the next offset is built from this: 50 records with 48
  // conversations still advance it by 50.
  return page.results.size();
}

}  // namespace

std::optional<PublicGroupSearch::ResponseType> PublicGroupSearch::send() const {
  std::optional<SearchResults> first = SearchGroupRequest(text, 0).send();
  if (!first) return std::nullopt;
  ResponseType groups;
  int64_t total = first->totalEntries;
  int64_t collected = static_cast<int64_t>(append(*first, groups));
  size_t last = first->results.size();
  // A total of 120 takes three requests, at offsets 0, 50 and 100.
  for (int pages = 1; pages < maxPages && collected < total && last >= static_cast<size_t>(pageSize); pages++) {
    std::optional<SearchResults> next = SearchGroupRequest(text, collected).send();
    if (!next) break;
    last = append(*next, groups);
    collected += static_cast<int64_t>(last);
  }
  return groups;
}
