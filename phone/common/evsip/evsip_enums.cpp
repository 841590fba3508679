/*
 * Turns numeric EVSIP values into names for display or logging. Each enumeration is a constant
 * table of value and name pairs, and evsip_enums lists the tables under their own names. A caller
 * finds a table with evsip_enum_find and passes it to evsip_enum_value_name; actions have a
 * separate table and a wrapper that supplies a fallback name. Two converters, for authentication
 * status and connection state, index their arrays directly and so depend on row order. All data is
 * constant with static lifetime, so returned pointers stay valid and nothing has to be freed.
 */
#include "phone/common/evsip/evsip_enums.h"

#include <cstring>

namespace {

// In this and the following tables the number in the row is what a lookup compares, not the row's
// position. Where a MAX row exists it is an ordinary entry: looking up 6 here gives "MAX", while 7
// gives nullptr.
const evsip_enum_entry confStates_entries[] = {
    {0, "NULL"}, {1, "NONE"}, {2, "CONFERENCE"}, {3, "MUTED"}, {4, "LEFT"}, {5, "TRANSFER"}, {6, "MAX"},
};
// RINGING is 4 here but 6 in callStates, so a tone must not be looked up in the call state table
// or the other way round.
const evsip_enum_entry tones_entries[] = {
    {0, "NULL"}, {1, "DIAL"}, {2, "SECONDARY_DIAL"}, {3, "ALERTING"}, {4, "RINGING"}, {5, "BUSY"},
    {6, "REORDER"}, {7, "HOLD"}, {8, "CALL_WAITING"}, {9, "MAX"},
};
// Has no MAX row, so 5 and above find nothing.
const evsip_enum_entry offHookStates_entries[] = {
    {0, "NULL"}, {1, "ONHOOK"}, {2, "HANDSET"}, {3, "HEADSET"}, {4, "SPEAKER"},
};
// AVAILABLE is 3 here and 2 in featureAvailabilities, because the shared-line row comes before it.
// The two tables cannot stand in for each other.
const evsip_enum_entry photoAvailabilities_entries[] = {
    {0, "AVAILABILITY_UNKNOWN"}, {1, "NOT_AVAILABLE"}, {2, "NOT_AVAILABLE_SHARED_LINE"}, {3, "AVAILABLE"},
};
// The values are bit positions, not masks. For a mask with only TRANSFER set, 1 << 2 = 4, look up
// 2; looking up 4 would give START_CONTENT_SHARING.
const evsip_enum_entry permittedActionBits_entries[] = {
    {0, "FORWARD_TO_VVM"}, {1, "HOLD"}, {2, "TRANSFER"}, {3, "PARTICIPATE_IN_CONFERENCE"},
    {4, "START_CONTENT_SHARING"}, {5, "CREATE_NEW_CALL"}, {6, "ADD_PARTICIPANT"}, {7, "MUTE_PARTICIPANTS"},
    {8, "KICK_PARTICIPANTS"}, {9, "MAKE_PRESENTERS"},
};
const evsip_enum_entry inviteeStatuses_entries[] = {
    {0, "NONE"}, {1, "OK"}, {2, "ALREADY_MEMBER"}, {3, "FAILED"}, {4, "MAX"},
};
// Value 0 means UNKNOWN here, and AUDIO_ONLY is 2; in recentCallMediaStatuses AUDIO_ONLY is 0 and
// UNKNOWN is 2.
const evsip_enum_entry phoneMediaAvailabilities_entries[] = {
    {0, "UNKNOWN"}, {1, "NO_VIDEO_DEVICE"}, {2, "AUDIO_ONLY"}, {3, "VIDEO_POOR_NO_PC_SHARING"},
    {4, "VIDEO_MEDIUM"}, {5, "VIDEO_GOOD"}, {6, "VIDEO_EXCELLENT"}, {7, "VIDEO_OVERRIDE_LIMIT"},
    {8, "MEASURING"}, {9, "MEASURING_WAITING"}, {10, "MAX"},
};
const evsip_enum_entry mediaTunnelStates_entries[] = {
    {0, "NULL"}, {1, "LISTENING"}, {2, "CONNECTED"}, {3, "FAILED"}, {4, "MAX"},
};
const evsip_enum_entry bandwidthTestReasons_entries[] = {
    {0, "NULL"}, {1, "AUTOMATIC"}, {2, "USER_INITIATED"}, {3, "PBX_INITIATED"}, {4, "UNSPECIFIED"},
};
const evsip_enum_entry bandwidthTestResultTypes_entries[] = {
    {0, "NULL"}, {1, "SUCCESS"}, {2, "SKIPPED"}, {3, "FAILED"}, {4, "UNSPECIFIED"},
};
const evsip_enum_entry mediaNAckReasons_entries[] = {
    {0, "NULL"}, {1, "IO_OPEN_FAILED"}, {2, "MAX"},
};
const evsip_enum_entry cameraPositionFailedReasons_entries[] = {
    {0, "UNKNOWN"}, {1, "CAMERA_IN_STANDBY"}, {2, "NEW_REQUEST_RECEIVED"},
};
// Bit positions again: MUTED is 3, which is 8 in a mask.
const evsip_enum_entry imConversationFlagBits_entries[] = {
    {0, "PROVISIONAL"}, {1, "VISIBLE"}, {2, "PUBLIC"}, {3, "MUTED"}, {4, "FAVOURITE"}, {5, "MISSED_CALL"},
    {6, "HIDDEN"}, {7, "MESSAGING_DISABLED"},
};
// Some names recur from imConversationFlagBits at other positions: MUTED is bit 4 here and 3
// there, HIDDEN is 10 here and 6 there. Choose the table by the field the flags came from.
const evsip_enum_entry imMemberFlagBits_entries[] = {
    {0, "CREATOR"}, {1, "ADMIN"}, {2, "ACTIVE"}, {3, "SELF"}, {4, "MUTED"}, {5, "ACTIVE_AT_COMMIT"},
    {6, "FOREIGN"}, {7, "TYPING"}, {8, "MISSED_CALL"}, {9, "ENABLED"}, {10, "HIDDEN"}, {11, "DISABLED"},
};
// Row order matters in this table: controller_evsip_auth_status_to_str uses the status as an
// index. The rows have to run from 0 upward without gaps, so that row n holds value n; a row
// inserted or moved out of turn would give wrong names there, while evsip_enum_value_name would
// still work.
const evsip_enum_entry authStatuses_entries[] = {
    {0, "NONE"}, {1, "CHALLENGE_PASSWORD"}, {2, "CHALLENGE_PIN"}, {3, "SUCCESS"}, {4, "ALLOWED_BY_NONCE"},
    {5, "ALLOWED_IMPLICITLY"}, {6, "MISSING_AUTH_ID"}, {7, "NOT_CONFIGURED"}, {8, "BAD_ACTIVATION_NONCE"},
    {9, "BAD_AUTHENTICATION_ID"}, {10, "BAD_CHALLENGE_RESPONSE"}, {11, "CHALLENGE_TIMEOUT"},
    {12, "FORCED_LOGOUT"}, {13, "NOT_PERMITTED_ON_THIS_INTERFACE"}, {14, "INCONSISTENT_CREDENTIALS"},
    {15, "FIRMWARE_OUT_OF_DATE"}, {16, "FIRMWARE_INCOMPATIBLE"}, {17, "SYSTEM_BUSY"},
    {18, "TOO_MANY_DEVICES_ATTACHED"}, {19, "CHALLENGE_PENDING"}, {20, "DEVICE_DISABLED"}, {21, "BAD_TOKEN"},
    {22, "MAX"},
};
// ENABLED (3) and ENABLING (6) are separate values, and 3 is AVAILABLE in photoAvailabilities.
const evsip_enum_entry featureAvailabilities_entries[] = {
    {0, "AVAILABILITY_UNKNOWN"}, {1, "NOT_AVAILABLE"}, {2, "AVAILABLE"}, {3, "ENABLED"}, {4, "LIKELY"},
    {5, "HIDDEN"}, {6, "ENABLING"}, {7, "MAX"},
};
// These names keep their CALL_ROLE_ prefix, unlike those of callStates, so code that compares the
// text has to include it.
const evsip_enum_entry callRoles_entries[] = {
    {0, "CALL_ROLE_NULL"}, {1, "CALL_ROLE_NONE"}, {2, "CALL_ROLE_PRESENTER"}, {3, "CALL_ROLE_ATTENDEE"},
    {4, "CALL_ROLE_MAX"},
};
// Values 8 to 14 all have names starting with FAILED, and MAX follows directly at 15. A failure
// code added after 14 would take the number that MAX has now.
const evsip_enum_entry callStates_entries[] = {
    {0, "NULL"}, {1, "OFFHOOK"}, {2, "DIALING"}, {3, "WAITING"}, {4, "INCALL"}, {5, "HELD"}, {6, "RINGING"},
    {7, "JOINING"}, {8, "FAILEDD"}, {9, "FAILEDU"}, {10, "FAILEDB"}, {11, "FAILEDR"}, {12, "FAILEDDIS"},
    {13, "FAILED_NO_ANSWER"}, {14, "FAILED_NO_MEDIA"}, {15, "MAX"},
};
const evsip_enum_entry contactAvatarTypes_entries[] = {
    {0, "DEFAULT"}, {1, "QZ_UPLOADED"},
};
// UNKNOWN is 5, not 0. A field left at zero therefore reads as USER.
const evsip_enum_entry contactEntityTypes_entries[] = {
    {0, "USER"}, {1, "PSTN"}, {2, "ROOM"}, {3, "IM_GROUP"}, {4, "OTHER"}, {5, "UNKNOWN"}, {6, "DIRECTORY"},
    {7, "DIALHINT_PSTN"}, {8, "DIALHINT_OTHER"}, {9, "PERSONAL_CONTACT"}, {10, "CONFERENCE"}, {11, "MAX"},
};
// Names shared with contactMatchReasons have different numbers: NAME is 7 here and 1 there, EMAIL
// is 9 here and 3 there.
const evsip_enum_entry contactFields_entries[] = {
    {0, "IM_CONVERSATION_DESCRIPTION_TRUNC"}, {1, "IM_CONVERSATION_DESCRIPTION"}, {2, "IM_MESSAGE_PREVIEW"},
    {3, "IM_UNREAD_MESSAGE_COUNT"}, {4, "IM_CONVERSATION_TITLE"}, {5, "IM_LAST_ACTIVITY"},
    {6, "IM_FAVOURITE_STATUS"}, {7, "NAME"}, {8, "COMPANY_NAME"}, {9, "EMAIL"}, {10, "CLOUD"},
    {11, "NUMBER_INTERNAL"}, {12, "NUMBER_EXTERNAL"}, {13, "NUMBER_HOME"}, {14, "NUMBER_WORK"},
    {15, "NUMBER_MOBILE"}, {16, "VISIBILITY"}, {17, "PRESENCE"}, {18, "MISCELLANEOUS"},
    {19, "NUMBER_PREFERRED"}, {20, "MAX"},
};
// Value 0 is NONE, whereas 0 in contactFields is a real field. A match reason therefore cannot be
// used as a field number without conversion.
const evsip_enum_entry contactMatchReasons_entries[] = {
    {0, "NONE"}, {1, "NAME"}, {2, "COMPANY_NAME"}, {3, "EMAIL"}, {4, "CLOUD"}, {5, "NUMBER_INTERNAL"},
    {6, "NUMBER_EXTERNAL"}, {7, "NUMBER_HOME"}, {8, "NUMBER_WORK"}, {9, "NUMBER_MOBILE"},
    {10, "IM_CONVERSATION_TITLE"}, {11, "MAX"},
};
// FAVOURITE (4) and FAVOURITED (16) are two distinct values, as are IM_CONVERSATION (7) and
// IM_HIDDEN_CONVERSATION (18).
const evsip_enum_entry contactTypes_entries[] = {
    {0, "NONE"}, {1, "GLOBAL"}, {2, "PERSONAL"}, {3, "RECENT"}, {4, "FAVOURITE"}, {5, "OMNI"},
    {6, "RECENT_EMAIL"}, {7, "IM_CONVERSATION"}, {8, "IM_DUOLOGUE"}, {9, "IM_GROUP_WITH_ACTIVE_MEMBERSHIP"},
    {10, "IM_GROUP_WITH_INACTIVE_MEMBERSHIP"}, {11, "IM_JOINABLE_GROUP"}, {12, "GLOBAL_IM_CAPABLE"},
    {13, "GLOBAL_MEETING_ROOM"}, {14, "GLOBAL_NOT_IM_CAPABLE"}, {15, "DIALSTRING"}, {16, "FAVOURITED"},
    {17, "NOT_FAVOURITED"}, {18, "IM_HIDDEN_CONVERSATION"}, {19, "GLOBAL_PERMANENT_CONFERENCE"},
    {20, "IM_MEMBER"}, {21, "MAX"},
};
const evsip_enum_entry contactsSortOrders_entries[] = {
    {0, "NONE"}, {1, "FIRST_LAST"}, {2, "LAST_FIRST"}, {3, "MOST_RECENT_FIRST"}, {4, "ALPHABETICAL"},
    {5, "MAX"},
};
const evsip_enum_entry diallingModes_entries[] = {
    {0, "NUMBER"}, {1, "H323_IP"},
};
// Zero is a real status, IDLE, and there is neither a NULL nor a MAX row.
const evsip_enum_entry firmwareDownloadStatuses_entries[] = {
    {0, "IDLE"}, {1, "WAITING"}, {2, "DOWNLOADING"}, {3, "PENDING_RETRY"}, {4, "WAITING_USER"},
};
const evsip_enum_entry forwardingStates_entries[] = {
    {0, "OFF"}, {1, "VOICEMAIL"}, {2, "MOBILE"}, {3, "NUMBER"},
};
// BUSY is 1 here and 5 in tones. Value 0 is an outcome too, NOT_CONNECTED, and not a marker for a
// missing one.
const evsip_enum_entry imCallOutcomes_entries[] = {
    {0, "NOT_CONNECTED"}, {1, "BUSY"}, {2, "REJECTED"}, {3, "UNANSWERED"}, {4, "ANSWERED"}, {5, "VVM_MSG"},
};
const evsip_enum_entry imConversationTypes_entries[] = {
    {0, "DUOLOGUE"}, {1, "GROUP"}, {2, "CHANNEL"},
};
// CONVERSATION_COMMITTED_OLD (5) and CONVERSATION_COMMITTED (9) are separate message types, so
// code that handles commits by number has to consider both.
const evsip_enum_entry imMessageTypes_entries[] = {
    {0, "STRING"}, {1, "MEMBER_ADDED"}, {2, "MEMBER_REMOVED"}, {3, "MEMBER_JOINED"}, {4, "MEMBER_LEFT"},
    {5, "CONVERSATION_COMMITTED_OLD"}, {6, "MEET_NOW"}, {7, "CALL"}, {8, "DUMMY"},
    {9, "CONVERSATION_COMMITTED"}, {10, "TITLE_CHANGED"}, {11, "MAKING_PUBLIC"}, {12, "MAKING_PRIVATE"},
    {13, "DUOLOGUE_START"}, {14, "ATTACHMENT"}, {15, "UNSUPPORTED"}, {16, "GUEST_SIGNED_IN"},
    {17, "ALREADY_SIGNED_UP"}, {18, "AVATAR_CHANGED"},
};
// Bit positions for the masks in imPermittedActions: position n here is value 1 << n there.
// SEND_MESSAGE is 9 here and 512 there, AVATAR_UPLOAD 21 and 2097152. A new action needs a row in
// both tables.
const evsip_enum_entry imPermittedActionBits_entries[] = {
    {0, "SUBSCRIBE"}, {1, "UNSUBSCRIBE"}, {2, "COMMIT_CONVERSATION"}, {3, "ADD_MEMBER_BY_UID"},
    {4, "ADD_MEMBER_BY_EMAIL"}, {5, "REMOVE_MEMBER"}, {6, "SET_TITLE"}, {7, "SET_DESCRIPTION"},
    {8, "SET_RECEIPTS"}, {9, "SEND_MESSAGE"}, {10, "PROMOTE_MEMBER"}, {11, "DEMOTE_MEMBER"},
    {12, "SET_RECEIPTS_AND_SEND_MESSAGE"}, {13, "LEAVE_CONVERSATION"}, {14, "MUTE_CONVERSATION"},
    {15, "UNMUTE_CONVERSATION"}, {16, "MAKE_PUBLIC"}, {17, "MAKE_PRIVATE"}, {18, "JOIN_CONVERSATION"},
    {19, "MEET_NOW"}, {20, "ATTACHMENT_UPLOAD"}, {21, "AVATAR_UPLOAD"},
};
// Single-bit masks plus EMPTY for 0. A lookup compares the whole value, so a combination such as
// 256 | 512 = 768 finds no row; to name a combined mask, test its bits one by one.
// SET_RECEIPTS_AND_SEND_MESSAGE is a bit of its own, 4096, and not that combination.
const evsip_enum_entry imPermittedActions_entries[] = {
    {0, "EMPTY"}, {1, "SUBSCRIBE"}, {2, "UNSUBSCRIBE"}, {4, "COMMIT_CONVERSATION"}, {8, "ADD_MEMBER_BY_UID"},
    {16, "ADD_MEMBER_BY_EMAIL"}, {32, "REMOVE_MEMBER"}, {64, "SET_TITLE"}, {128, "SET_DESCRIPTION"},
    {256, "SET_RECEIPTS"}, {512, "SEND_MESSAGE"}, {1024, "PROMOTE_MEMBER"}, {2048, "DEMOTE_MEMBER"},
    {4096, "SET_RECEIPTS_AND_SEND_MESSAGE"}, {8192, "LEAVE_CONVERSATION"}, {16384, "MUTE_CONVERSATION"},
    {32768, "UNMUTE_CONVERSATION"}, {65536, "MAKE_PUBLIC"}, {131072, "MAKE_PRIVATE"},
    {262144, "JOIN_CONVERSATION"}, {524288, "MEET_NOW"}, {1048576, "ATTACHMENT_UPLOAD"},
    {2097152, "AVATAR_UPLOAD"},
};
const evsip_enum_entry imResponseErrorCodes_entries[] = {
    {0, "UNKNOWN"}, {1, "ATTACHMENTS_DISABLED"}, {2, "QUOTA_EXCEEDED"}, {3, "ATTACHMENT_TOO_LARGE"},
};
// Here 0 is SUCCESS, while 0 in imResponseErrorCodes is UNKNOWN, so an error code of 0 does not
// mean that the request succeeded.
const evsip_enum_entry imResponseStatuses_entries[] = {
    {0, "SUCCESS"}, {1, "FAILURE"}, {2, "RETRY"},
};
// Not a subset of contactFields by number: PRESENCE is 1 here and 17 there, MISCELLANEOUS 0 here
// and 18 there.
const evsip_enum_entry imSubscriptionFields_entries[] = {
    {0, "MISCELLANEOUS"}, {1, "PRESENCE"}, {2, "MAX"},
};
// Listed under the singular "inviteReason"; evsip_enum_find compares exactly, so a plural would
// not be found.
const evsip_enum_entry inviteReason_entries[] = {
    {0, "UNKNOWN"}, {1, "PERSONAL"}, {2, "PASTA"},
};
const evsip_enum_entry peripheralDeviceTypes_entries[] = {
    {0, "MICROPHONE"}, {1, "SPEAKER"}, {2, "CAMERA"}, {3, "HDMI_CAMERA"}, {4, "CONTENT_INPUT"},
    {5, "BARCO_BUTTON"}, {6, "VIDEO_OUTPUT"},
};
// Bit positions for phoneConnectionFlags: TLS_SESSION_RESUMED is 2 here and 1 << 2 = 4 there. MAX
// has no mask to match it.
const evsip_enum_entry phoneConnectionFlagBits_entries[] = {
    {0, "DID_FAST_SIGNIN"}, {1, "DID_FAST_OPEN"}, {2, "TLS_SESSION_RESUMED"}, {3, "IS_FIRST_CONNECTION"},
    {4, "MAX"},
};
// Unlike imPermittedActions this table has no row for 0, so a connection without flags gives
// nullptr, as does a combination such as 1 | 2 = 3.
const evsip_enum_entry phoneConnectionFlags_entries[] = {
    {1, "DID_FAST_SIGNIN"}, {2, "DID_FAST_OPEN"}, {4, "TLS_SESSION_RESUMED"}, {8, "IS_FIRST_CONNECTION"},
};
// The numbers are not grouped by medium: HSPAP (18) lies between WIFI_11N (17) and WIFI_11A (19).
// A range test such as 15 to 20 for Wi-Fi would take in a mobile type. Use phoneConnectionTypes
// for the medium; type 1 with subtype 13, for example, is ETHERNET with ETH_100MB.
const evsip_enum_entry phoneConnectionSubTypes_entries[] = {
    {0, "UNKNOWN"}, {1, "GPRS"}, {2, "EDGE"}, {3, "WCDMA"}, {4, "HSDPA"}, {5, "HSUPA"}, {6, "CDMA1X"},
    {7, "CDMAEVDOR0"}, {8, "CDMAEVDORA"}, {9, "CDMAEVDORB"}, {10, "EHRPD"}, {11, "LTE"}, {12, "ETH_10MB"},
    {13, "ETH_100MB"}, {14, "ETH_1000MB"}, {15, "WIFI_11B"}, {16, "WIFI_11G"}, {17, "WIFI_11N"},
    {18, "HSPAP"}, {19, "WIFI_11A"}, {20, "WIFI_11AC"}, {21, "NOT_AVAILABLE"}, {22, "MAX"},
};
// NOT_AVAILABLE is 5 here and 21 among the subtypes, so the two fields need separate checks.
const evsip_enum_entry phoneConnectionTypes_entries[] = {
    {0, "UNKNOWN"}, {1, "ETHERNET"}, {2, "WIFI"}, {3, "MOBILE"}, {4, "BLUETOOTH"}, {5, "NOT_AVAILABLE"},
    {6, "MAX"},
};
// A phone has one of these values at a time by number, whereas presenceEnumBits numbers separate
// bits. IM_ACTIVE is 3 here and bit 9 there.
const evsip_enum_entry phoneStatuses_entries[] = {
    {0, "NONE"}, {1, "NORMAL"}, {2, "UNAVAILABLE"}, {3, "IM_ACTIVE"}, {4, "IM_TYPING"}, {5, "CROSSGRADER"},
    {6, "MAX"},
};
// Bit positions, so several can hold at once: DND with INCALL is (1 << 1) | (1 << 3) = 10, which
// has no row of its own.
const evsip_enum_entry presenceEnumBits_entries[] = {
    {0, "IDLE"}, {1, "DND"}, {2, "CALL_FORWARD"}, {3, "INCALL"}, {4, "DISCONNECTED"}, {5, "NOTIFIABLE"},
    {6, "IM_AVAILABLE"}, {7, "IM_NOTIFIABLE"}, {8, "IM_ONLINE"}, {9, "IM_ACTIVE"},
};
// Zero reads as AUDIO_ONLY, so an unset field looks like an audio call; UNKNOWN has to be stored
// explicitly as 2.
const evsip_enum_entry recentCallMediaStatuses_entries[] = {
    {0, "AUDIO_ONLY"}, {1, "VIDEO"}, {2, "UNKNOWN"},
};
const evsip_enum_entry redirectReasons_entries[] = {
    {0, "NONE"}, {1, "TRANSFER"}, {2, "FORWARD"}, {3, "HUNT_GROUP"}, {4, "MAX"},
};
const evsip_enum_entry scheduledConfStates_entries[] = {
    {0, "NULL"}, {1, "NORMAL"}, {2, "SOON"}, {3, "NOW"}, {4, "NOW_QUIET"}, {5, "ENDED"}, {6, "MAX"},
};
const evsip_enum_entry scheduledConfTypes_entries[] = {
    {0, "NULL"}, {1, "ROOM_BOOKING"}, {2, "QUORVANE"}, {3, "LYNC"}, {4, "TEAMS"}, {5, "MAX"},
};

// The ids have gaps (770 and 771, for example) and are not in ascending order: 790 stands before
// 788, and 1539 before 1537. They can be neither used as an index nor searched by halving, so the
// lookup walks the rows. A new id can go anywhere as long as it is unique, since the first match
// wins.
const evsip_enum_entry evsip_action_entries[] = {
    {0, "NULL"}, {256, "HELLO"}, {257, "SETTINGS"}, {258, "TIME_REPLY"}, {259, "AUTH_RESPONSE"},
    {260, "ECHO_RESPONSE"}, {512, "ANSWER"}, {513, "NEWCALL"}, {514, "HOME"}, {515, "DIGIT"},
    {516, "AUDIO_MUTE"}, {517, "VIDEO_MUTE"}, {518, "UPDATE_HANDSET"}, {519, "HANDSET"}, {520, "HEADSET"},
    {521, "SPEAKER"}, {522, "UPDATE_HEADSET"}, {523, "REPORT_BANDWIDTH"}, {524, "STATUS"},
    {525, "CHANGE_PASSWORD_REQUEST"}, {526, "CHANGE_PASSWORD_RESPONSE"}, {527, "INVITE_USER"},
    {528, "SET_APN_TOKEN"}, {529, "SET_CALL_TYPE"}, {530, "SET_CALL_LAYOUT"}, {768, "DND_OFF"},
    {769, "DND_ON"}, {772, "OPEN_CONTACTS"}, {773, "SELECT_LINE"}, {774, "SPEED_DIAL"}, {775, "IGNORECALL"},
    {776, "HOLD"}, {777, "RESUME"}, {778, "ENDCALL"}, {779, "REJECT"}, {780, "SET_CALL_FORWARDING"},
    {781, "OPEN_EXTERNAL_MAILBOX"}, {782, "CHANGE_MAILBOX_GREETING"}, {783, "JOIN_SCHEDULED_CONF"},
    {784, "MANAGE_CONFERENCES"}, {785, "SUPPORT"}, {786, "DIAL_VVM_PILOT"}, {787, "START_BANDWIDTH_TEST"},
    {790, "DIAL_BY_UID"}, {788, "CAMERA_POSITION"}, {789, "CAMERA_POSITION_FAILED"}, {791, "SELFVIEW_ON"},
    {792, "SELFVIEW_OFF"}, {1024, "STARTCONF"}, {1025, "CANCELCONF"}, {1026, "ADD_PARTICIPANT"},
    {1027, "CONFERENCE"}, {1028, "CONFERENCE_BUTTON"}, {1152, "MUTE_PARTICIPANT"},
    {1153, "UNMUTE_PARTICIPANT"}, {1154, "KICK"}, {1280, "STARTTRANS"}, {1281, "TRANSFER"},
    {1536, "ATTACH_DEVICE"}, {1539, "ATTACH_AUDIO_DEVICE"}, {1537, "REMOVE_DEVICE"},
    {1540, "UPDATE_VIDEO_DEVICE"}, {1538, "FAR_END_CAMERA_CONTROL"}, {1792, "MEDIA_SHARE_SCREEN_START"},
    {1793, "MEDIA_SHARE_SCREEN_STOP"}, {1794, "MEDIA_VIDEO_FAST_UPDATE"}, {1795, "MEDIA_STREAM_ACK"},
    {1796, "MEDIA_STATS"}, {1797, "MEDIA_STREAM_NACK"}, {1798, "MEDIA_RECORD_START"},
    {1799, "MEDIA_RECORD_STOP"}, {1872, "TELEPHONY_EVENT_START"}, {1873, "TELEPHONY_EVENT_END"},
    {1920, "REPORT_PHONE_CONNECTION"}, {1921, "REPORT_MEDIA_TUNNEL_STATE"}, {1922, "REPORT_TUNNEL_STATS"},
    {2048, "GET_CONTACT_LIST"}, {2049, "GET_CONTACT_DETAIL"}, {2050, "CLOSE_CONTACT_LIST"},
    {2052, "DIAL_CONTACT"}, {2053, "ADD_AS_FAVOURITE"}, {2054, "REMOVE_FAVOURITE"},
    {2055, "CLEAR_RECENT_CALLS"}, {2056, "NEW_CONTACT"}, {2057, "UPDATE_CONTACT"}, {2058, "REMOVE_CONTACT"},
    {2059, "CLEAR_MISSED_CALL_COUNT"}, {2304, "TUNNEL_OPEN"}, {2305, "TUNNEL_CLOSE"},
    {2560, "VVM_GET_MESSAGES"}, {2561, "VVM_MARK_AS_READ"}, {2562, "VVM_DELETE_MESSAGE"},
    {2816, "REPORT_PERIPHERALS"}, {2817, "REPORT_AEC_STATS"}, {3072, "IM_SUBSCRIBE"},
    {3073, "IM_UNSUBSCRIBE"}, {3074, "IM_CREATE_GROUP_CHAT"}, {3084, "IM_CREATE_DUOLOGUE"},
    {3082, "IM_COMMIT_CONVERSATION"}, {3075, "IM_ADD_MEMBER_BY_EMAIL"}, {3083, "IM_ADD_MEMBER_BY_UID"},
    {3077, "IM_REMOVE_MEMBER"}, {3088, "IM_LEAVE_CONVERSATION"}, {3091, "IM_JOIN_CONVERSATION"},
    {3078, "IM_SET_TITLE"}, {3079, "IM_SET_DESCRIPTION"}, {3080, "IM_SET_RECEIPTS"},
    {3089, "IM_MUTE_CONVERSATION"}, {3090, "IM_UNMUTE_CONVERSATION"}, {3081, "IM_SEND_MESSAGE"},
    {3087, "IM_SET_RECEIPTS_AND_SEND_MESSAGE"}, {3085, "IM_PROMOTE_MEMBER"}, {3086, "IM_DEMOTE_MEMBER"},
    {3092, "IM_MAKE_PUBLIC"}, {3093, "IM_MAKE_PRIVATE"}, {3094, "IM_MEET_NOW"}, {3095, "IM_RESPONSE_ACK"},
    {3098, "IM_ATTACHMENT_UPLOAD"},
};

// Indexed by the state number, so the strings have to follow the order of the states from 0 up to
// EVSIP_STATE_ERROR, one for each. A state added in the middle needs its string at the same place.
const char *const connection_state_names[] = {"NEW", "CONNECTING", "WAITING_FOR_REPLY", "CONNECTED", "ERROR"};

}  // namespace

// The registry that evsip_enum_find searches. A table missing here still compiles but cannot be
// found by name. Each count comes from sizeof, so adding a row to a table needs no change here;
// the array in the pointer column and the one in both sizeof terms must be the same, or a lookup
// would stop early or run past the end.
const evsip_enum evsip_enums[] = {
    {"confStates", confStates_entries, sizeof confStates_entries / sizeof confStates_entries[0]},
    {"tones", tones_entries, sizeof tones_entries / sizeof tones_entries[0]},
    {"offHookStates", offHookStates_entries, sizeof offHookStates_entries / sizeof offHookStates_entries[0]},
    {"photoAvailabilities", photoAvailabilities_entries, sizeof photoAvailabilities_entries / sizeof photoAvailabilities_entries[0]},
    {"permittedActionBits", permittedActionBits_entries, sizeof permittedActionBits_entries / sizeof permittedActionBits_entries[0]},
    {"inviteeStatuses", inviteeStatuses_entries, sizeof inviteeStatuses_entries / sizeof inviteeStatuses_entries[0]},
    {"phoneMediaAvailabilities", phoneMediaAvailabilities_entries, sizeof phoneMediaAvailabilities_entries / sizeof phoneMediaAvailabilities_entries[0]},
    {"mediaTunnelStates", mediaTunnelStates_entries, sizeof mediaTunnelStates_entries / sizeof mediaTunnelStates_entries[0]},
    {"bandwidthTestReasons", bandwidthTestReasons_entries, sizeof bandwidthTestReasons_entries / sizeof bandwidthTestReasons_entries[0]},
    {"bandwidthTestResultTypes", bandwidthTestResultTypes_entries, sizeof bandwidthTestResultTypes_entries / sizeof bandwidthTestResultTypes_entries[0]},
    {"mediaNAckReasons", mediaNAckReasons_entries, sizeof mediaNAckReasons_entries / sizeof mediaNAckReasons_entries[0]},
    {"cameraPositionFailedReasons", cameraPositionFailedReasons_entries, sizeof cameraPositionFailedReasons_entries / sizeof cameraPositionFailedReasons_entries[0]},
    {"imConversationFlagBits", imConversationFlagBits_entries, sizeof imConversationFlagBits_entries / sizeof imConversationFlagBits_entries[0]},
    {"imMemberFlagBits", imMemberFlagBits_entries, sizeof imMemberFlagBits_entries / sizeof imMemberFlagBits_entries[0]},
    {"authStatuses", authStatuses_entries, sizeof authStatuses_entries / sizeof authStatuses_entries[0]},
    {"featureAvailabilities", featureAvailabilities_entries, sizeof featureAvailabilities_entries / sizeof featureAvailabilities_entries[0]},
    {"callRoles", callRoles_entries, sizeof callRoles_entries / sizeof callRoles_entries[0]},
    {"callStates", callStates_entries, sizeof callStates_entries / sizeof callStates_entries[0]},
    {"contactAvatarTypes", contactAvatarTypes_entries, sizeof contactAvatarTypes_entries / sizeof contactAvatarTypes_entries[0]},
    {"contactEntityTypes", contactEntityTypes_entries, sizeof contactEntityTypes_entries / sizeof contactEntityTypes_entries[0]},
    {"contactFields", contactFields_entries, sizeof contactFields_entries / sizeof contactFields_entries[0]},
    {"contactMatchReasons", contactMatchReasons_entries, sizeof contactMatchReasons_entries / sizeof contactMatchReasons_entries[0]},
    {"contactTypes", contactTypes_entries, sizeof contactTypes_entries / sizeof contactTypes_entries[0]},
    {"contactsSortOrders", contactsSortOrders_entries, sizeof contactsSortOrders_entries / sizeof contactsSortOrders_entries[0]},
    {"diallingModes", diallingModes_entries, sizeof diallingModes_entries / sizeof diallingModes_entries[0]},
    {"firmwareDownloadStatuses", firmwareDownloadStatuses_entries, sizeof firmwareDownloadStatuses_entries / sizeof firmwareDownloadStatuses_entries[0]},
    {"forwardingStates", forwardingStates_entries, sizeof forwardingStates_entries / sizeof forwardingStates_entries[0]},
    {"imCallOutcomes", imCallOutcomes_entries, sizeof imCallOutcomes_entries / sizeof imCallOutcomes_entries[0]},
    {"imConversationTypes", imConversationTypes_entries, sizeof imConversationTypes_entries / sizeof imConversationTypes_entries[0]},
    {"imMessageTypes", imMessageTypes_entries, sizeof imMessageTypes_entries / sizeof imMessageTypes_entries[0]},
    {"imPermittedActionBits", imPermittedActionBits_entries, sizeof imPermittedActionBits_entries / sizeof imPermittedActionBits_entries[0]},
    {"imPermittedActions", imPermittedActions_entries, sizeof imPermittedActions_entries / sizeof imPermittedActions_entries[0]},
    {"imResponseErrorCodes", imResponseErrorCodes_entries, sizeof imResponseErrorCodes_entries / sizeof imResponseErrorCodes_entries[0]},
    {"imResponseStatuses", imResponseStatuses_entries, sizeof imResponseStatuses_entries / sizeof imResponseStatuses_entries[0]},
    {"imSubscriptionFields", imSubscriptionFields_entries, sizeof imSubscriptionFields_entries / sizeof imSubscriptionFields_entries[0]},
    {"inviteReason", inviteReason_entries, sizeof inviteReason_entries / sizeof inviteReason_entries[0]},
    {"peripheralDeviceTypes", peripheralDeviceTypes_entries, sizeof peripheralDeviceTypes_entries / sizeof peripheralDeviceTypes_entries[0]},
    {"phoneConnectionFlagBits", phoneConnectionFlagBits_entries, sizeof phoneConnectionFlagBits_entries / sizeof phoneConnectionFlagBits_entries[0]},
    {"phoneConnectionFlags", phoneConnectionFlags_entries, sizeof phoneConnectionFlags_entries / sizeof phoneConnectionFlags_entries[0]},
    {"phoneConnectionSubTypes", phoneConnectionSubTypes_entries, sizeof phoneConnectionSubTypes_entries / sizeof phoneConnectionSubTypes_entries[0]},
    {"phoneConnectionTypes", phoneConnectionTypes_entries, sizeof phoneConnectionTypes_entries / sizeof phoneConnectionTypes_entries[0]},
    {"phoneStatuses", phoneStatuses_entries, sizeof phoneStatuses_entries / sizeof phoneStatuses_entries[0]},
    {"presenceEnumBits", presenceEnumBits_entries, sizeof presenceEnumBits_entries / sizeof presenceEnumBits_entries[0]},
    {"recentCallMediaStatuses", recentCallMediaStatuses_entries, sizeof recentCallMediaStatuses_entries / sizeof recentCallMediaStatuses_entries[0]},
    {"redirectReasons", redirectReasons_entries, sizeof redirectReasons_entries / sizeof redirectReasons_entries[0]},
    {"scheduledConfStates", scheduledConfStates_entries, sizeof scheduledConfStates_entries / sizeof scheduledConfStates_entries[0]},
    {"scheduledConfTypes", scheduledConfTypes_entries, sizeof scheduledConfTypes_entries / sizeof scheduledConfTypes_entries[0]},
};
// Computed next to the array because sizeof needs its full definition; code that sees only a
// declaration without a bound has to use this count.
const size_t evsip_enum_count = sizeof evsip_enums / sizeof evsip_enums[0];

// Kept out of evsip_enums, so evsip_enum_find("actions") returns nullptr. Code that wants the
// actions names this object directly.
const evsip_enum evsip_actions = {"actions", evsip_action_entries,
                                  sizeof evsip_action_entries / sizeof evsip_action_entries[0]};

// Walks the registry and compares names exactly, including case: "tones" is found, "Tones" is not.
// The name must not be null, because strcmp reads it. An unknown name gives nullptr, which the
// caller has to check before passing the result on to evsip_enum_value_name.
const evsip_enum *evsip_enum_find(const char *name) {
  for (size_t i = 0; i < evsip_enum_count; i++)
    if (strcmp(evsip_enums[i].name, name) == 0) return &evsip_enums[i];
  return nullptr;
}

// Walks the rows and returns the name of the first one with this value, or nullptr if there is
// none. The table itself must not be null. The cost grows with the number of rows, which keeps
// tables with gaps or unsorted values valid.
const char *evsip_enum_value_name(const evsip_enum *table, uint32_t value) {
  for (size_t i = 0; i < table->count; i++)
    if (table->entries[i].value == value) return table->entries[i].name;
  return nullptr;
}

// Replaces a failed lookup with a fixed text, so the result is never null and can go straight into
// a log format. 2561 gives "VVM_MARK_AS_READ"; 770, which has no row, gives "UNKNOWN".
const char *controller_message_action_to_string(uint32_t id) {
  const char *name = evsip_enum_value_name(&evsip_actions, id);
  return name ? name : "UNKNOWN";
}

const char *controller_evsip_auth_status_to_str(uint32_t value) {
  // The bound is inclusive, so AUTH_STATUS_MAX itself is used as an index and needs a row; the
  // last row is 22, "MAX". The parameter is unsigned, so no lower check is needed. The fallback is
  // in lower case here, unlike in the other two converters.
  if (value > AUTH_STATUS_MAX) return "unknown";
  return authStatuses_entries[value].name;
}

const char *evsip_connection_state_to_string(int state) {
  // The state is a signed int, so negative values have to be refused before it serves as an index.
  // EVSIP_STATE_ERROR is the last valid state and still gets its name.
  if (state < 0 || state > EVSIP_STATE_ERROR) return "UNKNOWN";
  return connection_state_names[state];
}
