#pragma once
// The one folder ("store" in the data folder) where messaging keeps its
// files. Names are reserved by creating the file exclusively, so two
// reservations of one name, on any threads, never share a file, and a link
// planted under a candidate name is never followed.

#include <cstddef>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/path.h"

struct im_attachment_store {
  path folder;  // absolute
};

constexpr size_t IM_STORE_NAME_MAX = 255;
// The dot and the extension of a random name.
constexpr size_t IM_STORE_EXTENSION_MAX = 16;

// The instance the messaging caches made at start-up; null before, or
// once they are gone. Operations on the worker's thread read it, so it is
// set before the worker starts and cleared after it stops.
im_attachment_store *im_attachment_store_get();
void im_attachment_store_set_instance(im_attachment_store *store);

error_code im_attachment_store_create(im_attachment_store **out);
void im_attachment_store_destroy(im_attachment_store *store);
error_code im_attachment_store_reserve_rand(const im_attachment_store *store, const char *extension, path *out);
error_code im_attachment_store_reserve_filename(const im_attachment_store *store, const char *filename, path *out);
// The same for a name from elsewhere (the service, a sender): one too long
// to keep whole is shortened to fit with room for its permutations, its
// extension kept, instead of being refused.
error_code im_attachment_store_reserve_any_filename(const im_attachment_store *store, const char *filename,
                                                    path *out);
// The sanitised name cut at a character to at most `limit` bytes, keeping
// an extension of at most IM_STORE_EXTENSION_MAX bytes with its dot; the
// buffer holds limit + 1 bytes.
void im_attachment_store_shorten_filename(const char *name, size_t limit, char *buffer);
// 23 when the file exists already, with out filled in. A key that is not a
// single name is refused (2).
error_code im_attachment_store_reserve_avatar(const im_attachment_store *store, const char *key, path *out);
void im_attachment_store_path_init_avatars(const im_attachment_store *store, path *out);
// 31 when the name does not fit.
error_code im_attachment_store_sanitise_filename(const char *name, char *buffer, size_t size);
error_code im_attachment_store_permute_filename(const char *name, unsigned n, char *buffer, size_t size);
// Deletes a file inside the store; a path that does not resolve inside it
// is refused (2) and left alone.
error_code im_attachment_store_remove(const im_attachment_store *store, const path *p);
// True when the file's folder resolves to the store or a folder in it.
bool im_attachment_store_contains(const im_attachment_store *store, const path *p);
error_code im_attachment_store_clear(const im_attachment_store *store);
// Relative to the data folder ("store/..."); both may work in place.
error_code im_attachment_store_make_abs(const path *relative, path *out);
error_code im_attachment_store_make_rel(const path *absolute, path *out);
