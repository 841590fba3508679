#pragma once
// What a screen that embeds the results list hears from it: the chosen
// result by its kind, a row's info button resolved to a conversation, and
// the no-connection box's try-again button. A dial string is called by voice
// where its row offers a voice call.

#include <string>

#include "phone/hollin/desktop/app/ecapi/UserNumber.h"
#include "phone/hollin/desktop/app/replies/SearchResults.h"

class OmnisearchResultsDelegate {
 public:
  virtual ~OmnisearchResultsDelegate() = default;
  virtual void omnisearchGlobalClicked(const SearchResults::Global &entry) = 0;
  virtual void omnisearchConversationClicked(const std::string &convid) = 0;
  virtual void omnisearchDialClicked(const UserNumber &dialstring, bool audioOnly) = 0;
  // Lists without info buttons have nothing to do here.
  virtual void omnisearchInfoClicked(const std::string &convid) { (void)convid; }
  virtual void omnisearchTryAgain() = 0;
};
