#pragma once
// One search of public groups: page after page of "search_groups" until
// the core's total is reached. A short or empty page ends it, and so does
// the 20th page, so a total the pages never reach cannot loop for ever. A
// failed first page fails the search; a failed later page keeps the pages
// before it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/replies/SearchResults.h"

struct PublicGroupSearch {
  static constexpr int64_t pageSize = 50;
  static constexpr int maxPages = 20;
  using ResponseType = std::vector<SearchResults::Conversation>;
  std::string text;
  std::optional<ResponseType> send() const;
  std::string action() const { return "search_groups"; }
};
