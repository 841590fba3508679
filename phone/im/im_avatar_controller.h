#pragma once
// Custom avatars of users and group conversations: their keys and names,
// the model of the latest known version of each, and the controller that
// moves the pictures between the service's storage and the attachment
// store's "avatars" folder. Phone loop only.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/aa_tree.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzloop/qzloop.h"

struct im_avatar_controller;
struct im_avatar_model;
struct im_avatar_crop;

enum : uint32_t {
  IM_AVATAR_KIND_USER = 0,
  IM_AVATAR_KIND_CONVERSATION = 1,
};

enum : uint32_t {
  CONTACT_AVATAR_TYPE_DEFAULT = 0,
  CONTACT_AVATAR_TYPE_QZ_UPLOADED = 1,
};

enum : uint32_t {
  IM_AVATAR_SIZE_SMALL = 0,
  IM_AVATAR_SIZE_HIGH_RES = 1,
};

// Whose avatar: a user (15-byte uid) or a conversation; unused bytes zero.
struct im_avatar_key {
  uint32_t kind;
  uint8_t uid[15];
  uint64_t conversation_id;
};

struct im_avatar_value {
  uint32_t version;  // the service's change sequence of the avatar
  uint32_t type;
  uint32_t change_sequence;  // the model's, when the value last changed
  uint32_t error_count;      // failed fetches; not stored
};

// Room for a key's text form and for a local file name.
constexpr size_t IM_AVATAR_KEY_TEXT = 64;
constexpr size_t IM_AVATAR_FILENAME = 129;
constexpr uint32_t IM_AVATAR_MAX_ERRORS = 3;
constexpr uint32_t IM_AVATAR_FIND_MAX = 50;

void im_avatar_key_from_uid(im_avatar_key *key, const uint8_t *uid);
void im_avatar_key_from_conversation_id(im_avatar_key *key, uint64_t id);
bool im_avatar_keys_equal(const im_avatar_key *a, const im_avatar_key *b);
bool im_avatar_key_less_than_cmp(const im_avatar_key *a, const im_avatar_key *b);
// "UID-<uid text>" or "ImConvId-<id>"; also %p{im_avatar_key} once the
// conversion is registered.
void im_avatar_key_text_of(const im_avatar_key *key, char *out, size_t size);
void im_avatar_key_register_printf();
// 13 for any text that is not a key's text form.
error_code im_avatar_key_from_target_str(const char *text, im_avatar_key *out);
uint32_t im_avatar_key_path_mod(const im_avatar_key *key);
// "<key>-<version>-1-small.jpg" or "...-highres.jpg"; uploaded avatars only.
void im_avatar_local_filename(const im_avatar_key *key, const im_avatar_value *value, uint32_t size, char *out,
                              size_t out_size);
const char *im_avatar_remote_filename(uint32_t size);

// The model: for every key its latest known version and type.
struct im_avatar_entry {
  aa_node node;
  im_avatar_key key;
  im_avatar_value value;
};

struct im_avatar_model {
  aa_tree tree;
  uint32_t change_sequence;
};

error_code im_avatar_model_create(im_avatar_model **out);
void im_avatar_model_destroy(im_avatar_model *model);
// Frees every entry (sign-out).
void im_avatar_model_clear_entries(im_avatar_model *model);
// Reads the stored avatars from im.db (pushes the state when done).
error_code im_avatar_model_load(im_avatar_model *model);
// Records the value, stores it and pushes the state, unless the key already
// has this type at this or a later version.
void im_avatar_model_push(im_avatar_model *model, const im_avatar_value *value, const im_avatar_key *key);
const im_avatar_value *im_avatar_model_find(const im_avatar_model *model, const im_avatar_key *key);
void im_avatar_model_evict(im_avatar_model *model, const im_avatar_key *key);
void im_avatar_model_bump_all(im_avatar_model *model);
void im_avatar_model_bump(im_avatar_model *model);
uint32_t im_avatar_model_change_sequence(im_avatar_model *model);
// Entries changed after since, in key order from position start, at most
// count of them; the number written.
size_t im_avatar_model_find_dirty(const im_avatar_model *model, uint32_t since, uint32_t start, uint32_t count,
                                  im_avatar_entry *out);

// The controller.
struct im_avatar_controller {
  im_avatar_model *model;
  qzloop *loop;
  dlist fetches;
  dlist uploads;
  uint32_t org_uid;
  uint32_t storage_port;
  char node_fqdn[256];
  bool enabled;
};

// Called with the fetch's result: the downloaded file's path on success.
using im_avatar_download_fn = void (*)(error_code err, const char *path, void *user);

error_code im_avatar_controller_create(im_avatar_model *model, qzloop *loop, im_avatar_controller **out);
void im_avatar_controller_destroy(im_avatar_controller *controller);
im_avatar_controller *im_avatar_controller_get();
im_avatar_model *im_avatar_model_get();
void im_avatar_controller_set_storage_port_of(im_avatar_controller *controller, uint32_t port);
void im_avatar_controller_set_org_uid_of(im_avatar_controller *controller, uint32_t org_uid);
void im_avatar_controller_set_node_fqdn_of(im_avatar_controller *controller, const char *fqdn);
void im_avatar_controller_set_enabled_of(im_avatar_controller *controller, bool enabled);
// A version announced by the service.
void im_avatar_controller_push(im_avatar_controller *controller, uint32_t type, uint32_t version,
                               const im_avatar_key *key);
// 0 when the fetch started; 2 for an unknown or not uploaded avatar, 4
// when it could not be started.
error_code im_avatar_controller_download_high_res(im_avatar_controller *controller, im_avatar_download_fn callback,
                                                  void *user, const im_avatar_key *key);
// Scales the picture at path, cut to crop, and uploads it in two sizes.
void im_avatar_controller_upload(im_avatar_controller *controller, const char *path, const im_avatar_crop *crop,
                                 const im_avatar_key *key);
// Deletes the key's uploaded avatar from the service's storage.
void im_avatar_controller_delete(im_avatar_controller *controller, const im_avatar_key *key);
// The local file of the key's avatar is gone: fetch it again, or give up.
void im_avatar_controller_reset_avatar(im_avatar_controller *controller, const im_avatar_key *key);
