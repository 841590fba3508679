// The setters of the one-shot request builder and the header list.

#include "base/qzurl/qzurl_request_builder.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzurl/qzurl_url.h"

namespace {

// Writes exactly length bytes, so the text needs no terminating null. The signature is that of
// qzurl_transcript_fn, because the create function installs this as the default transcript sink;
// the third argument is unused.
void write_stderr(const char *text, size_t length, void *) { fwrite(text, 1, length, stderr); }

// The description, or null once an error is recorded.
qzurl_request_description *usable(qzurl_request_builder *b) {
  // Guards every setter against a builder that never went through qzurl_request_builder_create,
  // whose memory would hold some other number here.
  QZ_ASSERT((b)->magic == QZURL_REQUEST_BUILDER_MAGIC, "Invalid qzurl_request_builder_t magic! 0x%u != 0x%u",
            b->magic, QZURL_REQUEST_BUILDER_MAGIC);
  // The internal pointer is also null after a discard with no error recorded, so later setters do
  // nothing then instead of touching freed memory.
  return b->error || !b->internal ? nullptr : b->internal;
}

// The format must consume exactly one string. Callers with nothing to insert still end it in %s
// and pass "", and numbers are turned into text first. An earlier error is overwritten here; the
// first one sticks only because setters ask usable() before they get this far.
void fail(qzurl_request_builder *b, error_code code, const char *format, const char *arg) {
  b->error = code;
  qz_sprintf(b->error_text, sizeof(b->error_text), format, arg);
}

// Returned on success and on failure alike, so a chain of calls can run to its end and the caller
// checks for an error once.
const srb_chain_vtable *chain_of(qzurl_request_builder *b) { return b->chain; }

// Frees the body only for the kinds that own it: a copy or a file name. Memory of kind
// QZURL_REQUEST_DATA_CALLER stays the caller's. Resetting the kind to none keeps a second call
// from freeing again.
void drop_request_data(qzurl_request_description *d) {
  if (d->request_kind == QZURL_REQUEST_DATA_COPY || d->request_kind == QZURL_REQUEST_DATA_FILENAME)
    small_free(d->request_data);
  d->request_kind = QZURL_REQUEST_DATA_NONE;
  d->request_data = nullptr;
  d->request_size = 0;
}

// Only a file name is owned here; a buffer or FILE belongs to the caller and is neither freed nor
// closed. The kind is left as it was, so set_response stores the new one right after.
void drop_response_data(qzurl_request_description *d) {
  if (d->response_kind == QZURL_RESPONSE_FILENAME) small_free(d->response_data);
  d->response_data = nullptr;
  d->response_size = 0;
}

const srb_chain_vtable *set_url(qzurl_request_builder *b, const char *url) {
  if (auto *d = usable(b)) {
    qzurl_url_cleanup(&d->url);
    if (!qzurl_url_parse(url, &d->url)) fail(b, ERROR_SYNTAX, "Invalid URL %s", url ? url : "(null)");
  }
  return chain_of(b);
}
const srb_chain_vtable *set_qzloop(qzurl_request_builder *b, qzloop *loop) {
  if (auto *d = usable(b)) d->loop = loop;
  return chain_of(b);
}
// Only the loop and identifier are stored; the pool isn't looked up here, so a wrong or stale
// identifier raises no error in the builder. The flag is needed because identifier 0 is itself a
// valid choice.
const srb_chain_vtable *set_connection_pool(qzurl_request_builder *b, qzloop *loop, uint64_t id) {
  if (auto *d = usable(b)) {
    d->has_pool = true;
    d->pool = {loop, id};
  }
  return chain_of(b);
}
const srb_chain_vtable *set_callback(qzurl_request_builder *b, qzurl_request_callback fn, void *arg) {
  if (auto *d = usable(b)) {
    d->callback = fn;
    d->callback_arg = arg;
  }
  return chain_of(b);
}
const srb_chain_vtable *set_progress_callback(qzurl_request_builder *b, qzurl_request_progress_callback fn,
                                              void *arg) {
  if (auto *d = usable(b)) {
    d->progress = fn;
    d->progress_arg = arg;
  }
  return chain_of(b);
}
const srb_chain_vtable *set_method(qzurl_request_builder *b, int method) {
  if (auto *d = usable(b)) {
    // The range test relies on the method constants being consecutive, 0 to 3: 4 or -1 is refused
    // and the former method stays.
    if (method < QZURL_REQUEST_GET || method > QZURL_REQUEST_DELETE)
      fail(b, ERROR_INVALID_ARGUMENT, "Invalid method%s", "");
    else
      d->method = method;
  }
  return chain_of(b);
}
// The address is copied, so the caller's may go out of scope. Null clears the flag and thereby
// undoes an earlier fixed address.
const srb_chain_vtable *set_address(qzurl_request_builder *b, const qz_sock_addr *address) {
  if (auto *d = usable(b)) {
    d->fixed_address = address != nullptr;
    if (address) d->address = *address;
  }
  return chain_of(b);
}
const srb_chain_vtable *set_verbose(qzurl_request_builder *b, bool on) {
  if (auto *d = usable(b)) d->verbose = on;
  return chain_of(b);
}
const srb_chain_vtable *set_timeout(qzurl_request_builder *b, qz_dur timeout) {
  if (auto *d = usable(b)) d->timeout = timeout;
  return chain_of(b);
}
// Takes ownership of the list in every case. A builder already in error destroys it at once, so
// the caller never has to free it after this call.
const srb_chain_vtable *set_headers(qzurl_request_builder *b, qzurl_headerlist *list) {
  if (auto *d = usable(b)) {
    qzurl_headerlist_destroy(d->headers);
    d->headers = list;
  } else {
    qzurl_headerlist_destroy(list);
  }
  return chain_of(b);
}
const srb_chain_vtable *set_request_data_memory(qzurl_request_builder *b, const void *data, size_t size, bool copy) {
  if (auto *d = usable(b)) {
    drop_request_data(d);
    if (copy) {
      // A size of 0 still asks for one byte, so that a null result can only mean a failed
      // allocation.
      void *c = small_alloc(size ? size : 1);
      if (!c) {
        char text[32];
        qz_sprintf(text, sizeof(text), "%zu", size);
        // The former body was dropped above and the kind is now none, so the description stays
        // consistent and can be freed.
        fail(b, ERROR_OUT_OF_MEMORY, "Out of memory allocing %s bytes", text);
        return chain_of(b);
      }
      if (size) memcpy(c, data, size);
      d->request_kind = QZURL_REQUEST_DATA_COPY;
      d->request_data = c;
    } else {
      d->request_kind = QZURL_REQUEST_DATA_CALLER;
      // The memory is borrowed and must outlive its use by the request. The const_cast is there
      // only because the field also holds owned, writable copies.
      d->request_data = const_cast<void *>(data);
    }
    d->request_size = size;
  }
  return chain_of(b);
}
const srb_chain_vtable *set_request_data_filename(qzurl_request_builder *b, const char *name) {
  if (auto *d = usable(b)) {
    drop_request_data(d);
    char *c = name ? qzurl_strdup(name) : nullptr;
    if (!c) {
      fail(b, ERROR_OUT_OF_MEMORY, "Out of memory strdup-ing %s", name ? name : "(null)");
      return chain_of(b);
    }
    d->request_kind = QZURL_REQUEST_DATA_FILENAME;
    d->request_data = c;
  }
  return chain_of(b);
}
// Shared end of the response setters; the last one called wins. For QZURL_RESPONSE_FILENAME data
// must be a small_alloc'd string, which the description then owns.
const srb_chain_vtable *set_response(qzurl_request_builder *b, int kind, void *data, size_t size) {
  if (auto *d = usable(b)) {
    drop_response_data(d);
    d->response_kind = kind;
    d->response_data = data;
    d->response_size = size;
  }
  return chain_of(b);
}
const srb_chain_vtable *set_response_data_memory(qzurl_request_builder *b, void *buffer, size_t size) {
  return set_response(b, QZURL_RESPONSE_MEMORY, buffer, size);
}
const srb_chain_vtable *set_response_data_malloc(qzurl_request_builder *b, size_t limit) {
  return set_response(b, QZURL_RESPONSE_MALLOC, nullptr, limit);
}
const srb_chain_vtable *set_response_string_malloc(qzurl_request_builder *b, size_t limit) {
  return set_response(b, QZURL_RESPONSE_STRING, nullptr, limit);
}
const srb_chain_vtable *set_response_data_file(qzurl_request_builder *b, FILE *stream) {
  return set_response(b, QZURL_RESPONSE_FILE, stream, 0);
}
const srb_chain_vtable *set_response_data_filename(qzurl_request_builder *b, const char *name) {
  // Checked before copying: set_response ignores its arguments on a builder in error, and the
  // copied name would leak.
  if (!usable(b)) return chain_of(b);
  char *c = name ? qzurl_strdup(name) : nullptr;
  if (!c) {
    // Unlike the request file name setter, this one fails before anything is dropped, so the
    // previous response target is still in place.
    fail(b, ERROR_OUT_OF_MEMORY, "Out of memory strdup-ing %s", name ? name : "(null)");
    return chain_of(b);
  }
  return set_response(b, QZURL_RESPONSE_FILENAME, c, 0);
}

// Filled by position, so the order must match srb_chain_vtable, with nullptr in its unused slot.
// Swapping two setters of the same signature, such as the data and string malloc ones, would
// compile and silently exchange them.
const srb_chain_vtable chain_table = {
    set_url,          set_qzloop,  set_connection_pool, set_callback, set_progress_callback,  set_method,
    set_address,      set_verbose, nullptr,             set_timeout,  set_headers,            set_request_data_memory,
    set_request_data_filename,     set_response_data_memory,          set_response_data_malloc,
    set_response_string_malloc,    set_response_data_file,            set_response_data_filename,
};

}  // namespace

void qzurl_request_description_clear(qzurl_request_description *d) {
  qzurl_url_cleanup(&d->url);
  qzurl_headerlist_destroy(d->headers);
  d->headers = nullptr;
  drop_request_data(d);
  drop_response_data(d);
}

// Accepts null, which is what a builder holds after a failed allocation or an earlier discard.
void qzurl_request_description_free(qzurl_request_description *d) {
  if (!d) return;
  qzurl_request_description_clear(d);
  small_free(d);
}

const srb_chain_vtable *qzurl_request_builder_create(qzurl_request_builder *b) {
  // Overwrites whatever was there without freeing it, so a builder still holding a description
  // must be discarded before it is created again.
  memset(b, 0, sizeof(*b));
  b->magic = QZURL_REQUEST_BUILDER_MAGIC;
  // Set before the allocation, so that even a failed create returns a usable chain whose setters
  // do nothing.
  b->chain = &chain_table;
  auto *d = static_cast<qzurl_request_description *>(small_alloc(sizeof(qzurl_request_description)));
  if (!d) {
    fail(b, ERROR_OUT_OF_MEMORY, "Out of memory allocating internal storage%s", "");
    return b->chain;
  }
  // Zero is a valid start for the rest: no headers, no request data, no fixed address and no
  // chosen pool.
  memset(static_cast<void *>(d), 0, sizeof(*d));
  // Without a response setter the body goes to stdout.
  d->response_kind = QZURL_RESPONSE_FILE;
  d->response_data = stdout;
  d->transcript = write_stderr;
  d->method = QZURL_REQUEST_GET;
  b->internal = d;
  return b->chain;
}

bool qzurl_request_builder_is_ok(const qzurl_request_builder *b) { return b->error == ERROR_SUCCESS; }
error_code qzurl_request_builder_get_error_code(const qzurl_request_builder *b) { return b->error; }
const char *qzurl_request_builder_get_error_string(const qzurl_request_builder *b) { return b->error_text; }
const srb_chain_vtable *qzurl_request_builder_chain(const qzurl_request_builder *b) { return b->chain; }

// Clearing the pointer makes a second discard harmless. The error code and text stay readable.
void qzurl_request_builder_discard(qzurl_request_builder *b) {
  qzurl_request_description_free(b->internal);
  b->internal = nullptr;
}

void qzurl_request_builder_record_error(qzurl_request_builder *b, error_code code, const char *text) {
  // The text goes in as an argument and not as the format, so percent signs in it are printed as
  // they are.
  fail(b, code, "%s", text);
}

qzurl_headerlist *qzurl_headerlist_create() {
  auto *l = static_cast<qzurl_headerlist *>(small_alloc(sizeof(qzurl_headerlist)));
  if (l) memset(l, 0, sizeof(*l));
  return l;
}

// Copies both strings and adds the entry at the end, keeping the order of calls and any repeated
// names. The list must not be null; running out of memory is an assertion, since there is no
// return value to report it.
void qzurl_headerlist_append(qzurl_headerlist *l, const char *name, const char *value) {
  auto *i = static_cast<qzurl_headerlist_entry *>(small_alloc(sizeof(qzurl_headerlist_entry)));
  QZ_ASSERT(i, "out of memory");
  i->next = nullptr;
  i->name = qzurl_strdup(name);
  i->value = qzurl_strdup(value);
  QZ_ASSERT(i->name && i->value, "out of memory");
  if (l->tail)
    l->tail->next = i;
  else
    l->head = i;
  l->tail = i;
  l->count++;
}

// Makes a deep copy. A null list yields an empty one, so a null result means that the new list
// couldn't be allocated.
qzurl_headerlist *qzurl_headerlist_clone(const qzurl_headerlist *l) {
  qzurl_headerlist *c = qzurl_headerlist_create();
  for (const qzurl_headerlist_entry *i = l ? l->head : nullptr; c && i; i = i->next)
    qzurl_headerlist_append(c, i->name, i->value);
  return c;
}

void qzurl_headerlist_destroy(qzurl_headerlist *l) {
  if (!l) return;
  for (qzurl_headerlist_entry *i = l->head; i;) {
    // Read before the entry is freed, since the link lies inside it.
    qzurl_headerlist_entry *next = i->next;
    small_free(i->name);
    small_free(i->value);
    small_free(i);
    i = next;
  }
  small_free(l);
}
