#pragma once
// What a tab that hosts the search field gives it: the view the results lie
// over, and the search itself.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/replies/SearchResults.h"

class OmnisearchDelegate {
 public:
  virtual ~OmnisearchDelegate() = default;
  virtual QWidget *omnisearchResultsContainer() = 0;
  // A search runs on a worker and blocks it until the core answers; nothing
  // when the search failed.
  using Search = std::function<std::optional<std::vector<SearchResults::Result>>(const std::string &)>;
  // Asked on the main thread for each search. What it gives the worker
  // must not refer to the host: a search still queued when its host goes
  // (a tab closed, a sign-out) would read it freed. By default
  // omnisearchResults.
  virtual Search omnisearchSearch() const { return omnisearchResults; }
  // The first page of "search_omni" (at most 50 results).
  static std::optional<std::vector<SearchResults::Result>> omnisearchResults(const std::string &text);
};
