#pragma once
// One search of the people who can chat, in the form the newest-reply
// helper sends: the first page of "search_imable_contacts" for a text.

#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/replies/SearchResults.h"

struct ContactableSearch {
  using ResponseType = std::vector<SearchResults::Result>;
  std::string text;
  std::optional<ResponseType> send() const;
  std::string action() const { return "search_imable_contacts"; }
};
