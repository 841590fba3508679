#pragma once
// Event messages (calls, members coming and going, groups made, renamed or
// opened) as the one line of text the chat page and the previews show.
// Pure functions: any thread.

#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "phone/hollin/desktop/app/chats/IMMessagePayload.h"
#include "phone/hollin/desktop/app/replies/IMDetail.h"

// A call's redirection as the sentence names it: the reason and whom the
// call was first meant for.
struct CallRedirect {
  uint32_t reason = 0;  // REDIRECT_REASON
  QString originalTarget;
};
std::optional<CallRedirect> redirectOf(const CallInterstitial &call);

class InterstitialRenderer {
 public:
  // The chat page's sentence; empty when there is nothing to show.
  static QString render(const IMMessagePayload *message, const std::vector<IMMembers::IMMember> &members);
  // The one-line preview: members by index to (full name, first name).
  static QString renderShort(const IMMessagePayload *message,
                                  const std::map<int64_t, std::pair<QString, QString>> &members,
                                  std::optional<int64_t> selfIndex);
};
