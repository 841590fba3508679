#pragma once
// The user interface's copy of the core's state: one immutable State per
// answer of the state long-poll, with the eleven parts the screens use.
// Enumerations of the core are kept as their raw unsigned 32-bit values;
// membership is never tested. Each part keeps its own change counter, so
// that models skip the parts that did not change; a part that has never
// decoded has the counter -1.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/ecapi/JsonView.h"
#include "phone/hollin/desktop/app/ecapi/UserNumber.h"
#include "phone/hollin/desktop/app/models/Avatar.h"

struct State {
  struct Setup {
    int64_t counter = -1;
    uint32_t status = 1;  // ECAPI_SETUP_STATUS; 0 once everything is done
    bool evsipConnected = false;
    int64_t dictionaryEntry = 0;
    bool networkUp = false;
    bool outOfDate = false;
    bool provisioned = false;
    bool upgraded = false;
    std::optional<int64_t> upgradeProgress;
    uint32_t upgrade = 0;        // ECAPI_UPGRADE; the core never writes it
    uint32_t upgradeStatus = 0;  // ECAPI_UPGRADE_STATUS; likewise
    static std::optional<Setup> decode(const JsonObjectView &json, std::string *why);
  };

  struct Version {
    int64_t counter = -1;
    int64_t version = 0;
    std::string versionString;
    int64_t revision = 0;
    std::string buildStamp;
    static std::optional<Version> decode(const JsonObjectView &json, std::string *why);
  };

  struct Provisioning {
    struct Pasta {
      struct UserError {
        int64_t counter = 0;
        uint32_t error = 0;  // provisioning_pasta_error, 0 for none
      };
      uint32_t page = 0;           // provisioning_pasta_page
      uint32_t networkStatus = 0;  // provisioning_pasta_network_status
      UserError userError;
      bool phoneNumberRequired = false;
      std::optional<std::string> oldFirstName, oldSecondName, oldPhoneNumber, oldOrgName;
    };
    int64_t counter = -1;
    uint32_t status = 0;  // provisioning_status
    uint32_t error = 0;   // provisioning_error
    uint32_t type = 0;    // provisioning_type
    int64_t errorTime = 0;
    std::optional<std::string> username;
    std::optional<std::string> usernameAutofill;  // "old_username"
    std::string passwordResetLink;
    bool cachedCredentials = false;
    std::optional<std::string> organisation;  // "org_name"
    Pasta pasta;
    static std::optional<Provisioning> decode(const JsonObjectView &json, std::string *why);
  };

  struct Audio {
    int64_t counter = -1;
    bool mute = false;
    bool systemMute = false;
    int64_t inCallVolume = 0, ringerVolume = 0;
    // None while a room system is attached.
    std::optional<int64_t> adjunctVolue, handsetVolume, speakerVolume;
    std::optional<uint32_t> error;  // ECAPI_AUDIO_ERROR; none while the device is closed
    static std::optional<Audio> decode(const JsonObjectView &json, std::string *why);
  };

  struct Video {
    int64_t counter = -1;
    bool mute = false;
    std::optional<uint32_t> shareStatus;  // ECAPI_PC_SHARE_STATUS, while the video engine is attached
    static std::optional<Video> decode(const JsonObjectView &json, std::string *why);
  };

  struct Devices {
    struct Device {
      std::string name;
      std::string modelId;
      std::string uniqueId;  // what the device-select actions take as "id"
      static std::optional<Device> decode(const JsonObjectView &json, std::string *why);
    };
    // Shared, never changed once decoded: a model may keep one list.
    struct DeviceType {
      int64_t counter = -1;  // the list's own change counter
      int64_t current = -1;
      int64_t preferred = -1;
      std::vector<Device> devices;
      static std::shared_ptr<const DeviceType> decode(const JsonObjectView &json, std::string *why);
    };
    int64_t counter = -1;
    std::shared_ptr<const DeviceType> microphones = empty(), speakers = empty(), cameras = empty();
    static std::optional<Devices> decode(const JsonObjectView &json, std::string *why);

   private:
    static std::shared_ptr<const DeviceType> empty();
  };

  struct Calls {
    struct Call {
      struct Participant {
        uint32_t id = 0;
        uint32_t state = 0;  // ECAPI_CALL_STATE
        uint32_t evsipState = 0;
        std::string name;
        std::string number;
        bool audioMuted = false;
        bool videoMuted = false;
        bool isSelf = false;
        std::optional<std::string> userUid;
        std::shared_ptr<Avatar> avatar;
        std::optional<uint32_t> confState;  // qz_call_conf_state_enum_t
        std::optional<uint32_t> role;       // CALL_ROLE
        static std::optional<Participant> decode(const JsonObjectView &json, std::string *why);
      };
      uint32_t id = 0;
      uint32_t state = 0;      // ECAPI_CALL_STATE
      uint32_t recording = 0;  // ECAPI_RECORDING_STATE
      uint32_t evsipState = 0;
      uint32_t evsipPermittedActions = 0;  // CALL_PERMITTED_ACTIONS
      uint32_t evsipVideoAvailability = 0;
      uint32_t evsipPcAvailability = 0;
      std::string title;
      int64_t callTime = 0;
      int64_t startTime = 0;
      std::vector<Participant> participants;
      std::optional<std::string> convid;
      uint32_t classification = 0;  // ECAPI_CALL_CLASSIFICATION
      std::optional<uint32_t> conferenceId;
      std::optional<uint32_t> conferenceLayout;
      std::optional<bool> conferenceLockStatus;
      std::optional<uint32_t> conferenceControlSet;
      std::optional<uint32_t> endedReason;
      bool ignored = false;
      uint32_t redirectReason = 0;
      std::optional<std::string> targetName, targetNumber, targetLabel;
      std::optional<uint32_t> parentId;
      static std::optional<Call> decode(const JsonObjectView &json, std::string *why);
    };
    int64_t counter = -1;
    std::vector<Call> list;  // the active call first, as the core writes it
    std::optional<uint32_t> activeCall;  // an id, which may be of no listed call
    static std::optional<Calls> decode(const JsonObjectView &json, std::string *why);
  };

  struct ScheduledConferences {
    struct Conference {
      uint32_t id = 0;
      uint32_t state = 0;  // SCHEDULED_CONF_STATE
      std::string name;
      uint32_t startTime = 0;
      uint32_t endTime = 0;
      std::string dn;
      bool visible = false;
      std::optional<std::string> convid;
      std::string uid;
      static std::optional<Conference> decode(const JsonObjectView &json, std::string *why);
    };
    int64_t counter = -1;
    std::vector<Conference> list;
    static std::optional<ScheduledConferences> decode(const JsonObjectView &json, std::string *why);
  };

  struct IM {
    struct Conversation {
      std::string convid;  // the 64-bit id as the core writes it, in decimal
      int64_t changeSeq = 0;
      static std::optional<Conversation> decode(const JsonObjectView &json, std::string *why);
    };
    struct Search {
      int64_t searchSequence = 0;
      int64_t unreadMessages = 0;
    };
    struct Avatars {
      int64_t changeSequence = 0;
    };
    int64_t counter = -1;
    int64_t searchSequence = 0;
    std::vector<Conversation> conversations;
    std::map<std::string, Search> searches;  // "all", "favourites" and "calls" when present
    std::optional<Avatars> avatars;
    static std::optional<IM> decode(const JsonObjectView &json, std::string *why);
  };

  struct Notifications {
    int64_t counter = -1;
    int64_t changeSeq = 0;
    static std::optional<Notifications> decode(const JsonObjectView &json, std::string *why);
  };

  struct Account {
    struct Org {
      std::optional<std::string> name;
      bool isGuest = false;
    };
    struct Plan {
      struct Storage {
        enum class StorageType { user, org };
        uint64_t used = 0;
        StorageType type = StorageType::user;
        uint64_t total = 0;
        uint64_t available = 0;
      };
      std::string name;
      std::optional<Storage> storage;
    };
    struct Links {
      std::optional<std::string> plans, upgrade;
    };
    struct DND {
      bool supported = false;
      bool enabled = false;
      std::optional<uint64_t> end;
    };
    int64_t counter = -1;
    std::optional<std::string> username;
    std::shared_ptr<Avatar> avatar;
    std::optional<std::string> displayName;
    std::optional<std::string> userUid;
    std::vector<UserNumber> numbers;
    std::optional<Org> org;
    std::optional<Plan> plan;
    std::optional<Links> links;
    std::optional<DND> dnd;
    std::optional<uint32_t> presence;    // ECAPI_IM_PRESENCE
    std::optional<uint32_t> userActive;  // PHONE_STATUS
    static std::optional<Account> decode(const JsonObjectView &json, std::string *why);
  };

  int64_t counter = 0;
  Setup setup;
  Provisioning provisioning;
  Version version;
  Audio audio;
  Video video;
  Devices devices;                    // "device_selection"
  Calls calls;
  ScheduledConferences conferences;  // "scheduled_conferences"
  IM im;
  Notifications notifications;
  Account account;

  // A document with a valid top-level counter always gives a complete
  // State: a part that is missing, not an object or does not decode is
  // logged and keeps its record of lastGood (the empty one, counter -1,
  // when there is none). A document without a valid counter gives null
  // after its error line (when it holds "error_code" and "error_message")
  // and a dump of at most 64 KiB; *errorCode then holds its integer
  // "error_code", if any.
  static std::shared_ptr<const State> decode(const JsonObjectView &json, const State *lastGood,
                                             std::optional<int64_t> *errorCode = nullptr);
};

// The multi-line dump of a document for the log: every key and value,
// nested values indented, cut after `limit` bytes.
std::string dumpJson(JsonView value, size_t limit);
std::string dumpJson(const JsonObjectView &object, size_t limit);
