#pragma once
// What a tab that hosts the search field gives it: the view the results lie
// over, and the search itself.

#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/replies/SearchResults.h"

class OmnisearchDelegate {
 public:
  virtual ~OmnisearchDelegate() = default;
  virtual QWidget *omnisearchResultsContainer() = 0;
  // Runs on a worker and blocks it until the core answers; nothing when the
  // search failed. The first page of "search_omni" (at most 50 results),
  // the same for every host: it needs no host, so a search still queued
  // when its host goes (a tab closed, a sign-out) reaches nothing freed.
  static std::optional<std::vector<SearchResults::Result>> omnisearchResults(const std::string &text);
};
