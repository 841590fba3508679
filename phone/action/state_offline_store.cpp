// The offline snapshot's endpoint row in the message store: what the local
// API shows of the account after a restart, before the service answers.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/action/state_offline.h"
#include "phone/im/im_store.h"
#include "phone/im/im_contact_cache.h"
#include "phone/im/im_datastore.h"
#include "phone/im/im_model.h"

namespace {

static_assert(sizeof(im_endpoint_dto::org_name) == sizeof(model_owner_t::text1));
static_assert(sizeof(im_endpoint_dto::plan_name) == sizeof(model_owner_t::text2));
static_assert(sizeof(im_endpoint_dto::avatar_initials) == sizeof(model_owner_t::initials));
static_assert(sizeof(im_endpoint_dto::user_display_name) == sizeof(phone_offline_endpoint_row::line_name));
static_assert(sizeof(im_endpoint_dto::user_uid) == sizeof(model_owner_t::uid));

// A store submitted since start-up is newer than whatever the load finds.
bool stored_since_start;

void to_dto(const phone_offline_endpoint_row *row, im_endpoint_dto *e) {
  memset(e, 0, sizeof *e);
  const model_owner_t &o = row->owner.owner;
  e->has_user_uid = o.uid_valid;
  memcpy(e->user_uid, o.uid, sizeof e->user_uid);
  e->has_avatar = o.avatar_data_present;
  memcpy(e->avatar_initials, o.initials, sizeof e->avatar_initials);
  e->avatar_colour = o.colour;
  e->has_org = o.text1_present;
  memcpy(e->org_name, o.text1, sizeof e->org_name);
  e->has_plan = o.text2_present;
  memcpy(e->plan_name, o.text2, sizeof e->plan_name);
  e->storage_limit_self = row->owner.user_total;
  e->storage_limit_org = row->owner.org_total;
  e->storage_used_self = row->owner.user_used;
  e->storage_used_org = row->owner.org_used;
  e->max_file_size = row->owner.max_file_size;
  memcpy(e->user_display_name, row->line_name, sizeof e->user_display_name);
  memcpy(e->number, row->line_number, sizeof e->number);
  e->capabilities = row->capabilities;
  e->dnd_end_time = row->dnd_end_time;
  e->evsip_major = row->evsip_version[0];
  e->evsip_minor = row->evsip_version[1];
}

void from_dto(const im_endpoint_dto *e, phone_offline_endpoint_row *row) {
  memset(row, 0, sizeof *row);
  model_owner_t &o = row->owner.owner;
  o.uid_valid = e->has_user_uid;
  memcpy(o.uid, e->user_uid, sizeof o.uid);
  o.avatar_data_present = e->has_avatar;
  memcpy(o.initials, e->avatar_initials, sizeof o.initials);
  o.colour = e->avatar_colour;
  o.text1_present = e->has_org;
  memcpy(o.text1, e->org_name, sizeof o.text1);
  o.text2_present = e->has_plan;
  memcpy(o.text2, e->plan_name, sizeof o.text2);
  row->owner.user_total = e->storage_limit_self;
  row->owner.org_total = e->storage_limit_org;
  row->owner.user_used = e->storage_used_self;
  row->owner.org_used = e->storage_used_org;
  row->owner.max_file_size = e->max_file_size;
  memcpy(row->line_name, e->user_display_name, sizeof row->line_name);
  memcpy(row->line_number, e->number, sizeof row->line_number);
  row->capabilities = e->capabilities;
  row->dnd_end_time = e->dnd_end_time;
  row->evsip_version[0] = e->evsip_major;
  row->evsip_version[1] = e->evsip_minor;
}

void loaded(error_code code, void *, im_endpoint_dto *endpoint) {
  // The IM contact cache keeps the stored self contact and refreshes it.
  action_contact *self = endpoint->self_contact;
  endpoint->self_contact = nullptr;
  im_contact_cache *cache = im_contact_cache_get();
  if (self && cache && code == ERROR_SUCCESS &&
      im_contact_cache_insert_contact(cache, im_contact_cache_key_self(), self) == ERROR_SUCCESS) {
    im_contact_cache_update(cache, im_contact_cache_key_self());
  } else {
    qz::phone::datastore::datastore_im_free_contact(self);
  }
  if (code != ERROR_SUCCESS) return;
  if (stored_since_start) {
    QZ_INFO(DEBUG_ACTION, "The stored endpoint row is older than the account already received: not loaded");
    return;
  }
  phone_offline_endpoint_row row;
  from_dto(endpoint, &row);
  phone_offline_state_load(&row);
}

}  // namespace

void phone_offline_state_store_row(const phone_offline_endpoint_row *row) {
  datastore_worker *worker = im_datastore_worker_get();
  if (!worker) return;
  im_endpoint_dto endpoint;
  to_dto(row, &endpoint);
  stored_since_start = true;
  datastore_worker_submit(worker, datastore_im_store_endpoint(&endpoint, nullptr, nullptr));
}

void phone_offline_state_load_stored() {
  datastore_worker *worker = im_datastore_worker_get();
  if (!worker) return;
  stored_since_start = false;
  datastore_worker_submit(worker, datastore_im_load_endpoint(nullptr, loaded));
}
