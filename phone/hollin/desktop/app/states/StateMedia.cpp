// The "audio", "video" and "device_selection" parts.
#include "phone/hollin/desktop/app/states/State.h"
#include "phone/hollin/desktop/app/states/StateDecode.h"

std::optional<State::Audio> State::Audio::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Audio a;
  a.counter = r.int64("counter");
  a.mute = r.truth("mute");
  a.systemMute = r.truth("system_mute");
  a.inCallVolume = r.int64("incall_volume");
  a.ringerVolume = r.int64("ringer_volume");
  // While a room system is attached the core writes only the first two
  // volumes; the other three then stay none. One of them alone is a
  // broken part.
  if (r.find("adjunct_volume") || r.find("handset_volume") || r.find("speaker_volume")) {
    // These are required reads: if only "speaker_volume" is present, the missing "adjunct_volume"
    // refuses the part.
    a.adjunctVolue = r.int64("adjunct_volume");
    a.handsetVolume = r.int64("handset_volume");
    a.speakerVolume = r.int64("speaker_volume");
  }
  a.error = r.optionalUInt32("audio_error");
  return finishRecord(r, std::move(a), why);
}

std::optional<State::Video> State::Video::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Video v;
  v.counter = r.int64("counter");
  v.mute = r.truth("mute");
  v.shareStatus = r.optionalUInt32("pc_share_status");
  return finishRecord(r, std::move(v), why);
}

std::optional<State::Devices::Device> State::Devices::Device::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Device d;
  d.name = r.text("name");
  d.modelId = r.text("model_id");
  d.uniqueId = r.text("unique_id");
  return finishRecord(r, std::move(d), why);
}

// Returns a shared pointer where the other decoders return an optional, so finishRecord does not
// fit and its two outcomes are written out below. nullptr means refused, with the reason in *why.
std::shared_ptr<const State::Devices::DeviceType> State::Devices::DeviceType::decode(const JsonObjectView &json,
                                                                                     std::string *why) {
  JsonViewReader r(json);
  auto t = std::make_shared<DeviceType>();
  t->counter = r.int64("counter");
  t->current = r.int64("current");
  t->preferred = r.int64("preferred");
  JsonArrayView devices = r.array("devices");
  if (r.ok()) t->devices = partElements<Device>(devices, "devices", r);
  if (!r.ok()) {
    *why = r.failure();
    return nullptr;
  }
  return t;
}

// One immutable record is made on the first call and shared by later ones; no caller can change it
// for another.
std::shared_ptr<const State::Devices::DeviceType> State::Devices::empty() {
  static const std::shared_ptr<const DeviceType> none = std::make_shared<const DeviceType>();
  return none;
}

std::optional<State::Devices> State::Devices::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Devices d;
  d.counter = r.int64("counter");
  // Pairs each key with the address of the field it fills. The order decides which list is named
  // when several are bad, as the loop stops at the first.
  for (auto [key, field] : {std::pair{"microphones", &d.microphones}, std::pair{"speakers", &d.speakers},
                            std::pair{"cameras", &d.cameras}}) {
    // A missing or mistyped list refuses the part; the test must come before the view is decoded.
    JsonObjectView kind = r.object(key);
    if (!r.ok()) break;
    std::string inner;
    *field = DeviceType::decode(kind, &inner);
    // At this point the field holds a null pointer. That is harmless because r is marked as
    // failed, so finishRecord returns none and d is discarded with it.
    if (*field == nullptr) {
      r.failNested(key, inner);
      break;
    }
  }
  return finishRecord(r, std::move(d), why);
}
