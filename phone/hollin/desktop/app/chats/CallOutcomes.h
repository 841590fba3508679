#pragma once
// The core's numbers for how a call ended and what media it used, decoded
// once so that screens compare names. The records keep the raw numbers the
// core sent; a value the core adds later decodes to the fallback shown.

#include <cstdint>

// IM_CALL_OUTCOME, the outcome a call message in a conversation carries.
enum class IMCallOutcome { notConnected, busy, rejected, unanswered, answered, vvmMsg, unknown };

constexpr IMCallOutcome imCallOutcome(uint32_t outcome) {
  return outcome <= static_cast<uint32_t>(IMCallOutcome::vvmMsg) ? static_cast<IMCallOutcome>(outcome)
                                                                  : IMCallOutcome::unknown;
}

// RECENT_CALL_OUTCOME of an entry of the call history, by the way the
// calls list shows it: 1 missed, 4 to 6 outgoing, every other incoming.
enum class RecentCallOutcome { missed, outgoing, incoming };

constexpr RecentCallOutcome recentCallOutcome(uint32_t outcome) {
  if (outcome == 1) return RecentCallOutcome::missed;
  if (outcome >= 4 && outcome <= 6) return RecentCallOutcome::outgoing;
  return RecentCallOutcome::incoming;
}

// RECENT_CALL_MEDIA_STATUS, of a history entry and of a call message.
enum class RecentCallMediaStatus { audioOnly, video, unknown };

constexpr RecentCallMediaStatus recentCallMediaStatus(uint32_t status) {
  return status == 0 ? RecentCallMediaStatus::audioOnly
         : status == 1 ? RecentCallMediaStatus::video
                       : RecentCallMediaStatus::unknown;
}
