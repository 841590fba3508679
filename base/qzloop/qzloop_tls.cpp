#include "base/qzloop/qzloop_tls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <pthread.h>

#include <climits>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzc/os/qz_sock_addr.h"

namespace {

pthread_once_t statics_once = PTHREAD_ONCE_INIT;
int ex_index = -1;
BIO_METHOD *bio_method = nullptr;
pthread_mutex_t sessions_lock = PTHREAD_MUTEX_INITIALIZER;

qzloop_tls_luff *tl(qzloop_luff *l) { return reinterpret_cast<qzloop_tls_luff *>(l); }
qzloop_tls_luff *of_ssl(const SSL *ssl) { return static_cast<qzloop_tls_luff *>(SSL_get_ex_data(ssl, ex_index)); }

void emit(qzloop_tls_luff *t, int event) {
  if (t->header.event_cb) t->header.event_cb(&t->header, event, t->header.arg);
}

void push(qzloop_tls_luff *t, int type, int code, const char *call, const char *text) {
  qzloop_error_record r{};
  r.type = type;
  r.code = code;
  r.time = time_internal_clock();
  qz_sprintf(r.call, sizeof(r.call), "%s", call);
  qz_sprintf(r.text, sizeof(r.text), "%s", text);
  qzloop_luff_error_stack_push_internal(&t->errors, &r);
}

const char *kind_name(int kind) {
  static const char *const names[] = {
      "SSL_ERROR_NONE",    "SSL_ERROR_SSL",         "SSL_ERROR_WANT_READ",     "SSL_ERROR_WANT_WRITE",
      "SSL_ERROR_WANT_X509_LOOKUP", "SSL_ERROR_SYSCALL", "SSL_ERROR_ZERO_RETURN", "SSL_ERROR_WANT_CONNECT",
      "SSL_ERROR_WANT_ACCEPT",
  };
  return kind >= 0 && kind < 9 ? names[kind] : "UNKNOWN";
}

// The library call's result, then OpenSSL's queue, so the queue pops first.
void push_call_errors(qzloop_tls_luff *t, const char *call, int kind) {
  char text[256];
  qz_sprintf(text, sizeof(text), "SSL_get_error()=%s (%d)", kind_name(kind), kind);
  push(t, QZLOOP_ERROR_TLS_RESULT, kind, call, text);
  if (kind != SSL_ERROR_SSL && kind != SSL_ERROR_SYSCALL) return;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof(text));
    push(t, QZLOOP_ERROR_TLS_QUEUE, static_cast<int>(e), "OpenSSL", text);
  }
}

void forget_session(qzloop_tls_luff *t) {
  if (t->session_cache && t->session_key[0]) cache_delete(t->session_cache, t->session_key, strlen(t->session_key));
}

void inner_read(qzloop_luff *, void *arg);
void inner_write(qzloop_luff *, void *arg);
void inner_event(qzloop_luff *, int event, void *arg);

void free_luff(qzloop_tls_luff *t) {
  if (t->inner) {
    qzloop_luff_set_callbacks(t->inner, nullptr, nullptr, nullptr, nullptr);
    if (t->owns_inner) qzloop_luff_destroy(t->inner);
  }
  if (t->close_timer.magic) qzloop_timer_destroy(&t->close_timer);
  if (t->ssl) SSL_free(t->ssl);
  small_free(t);
}

void established(qzloop_tls_luff *t) {
  X509 *peer = SSL_get0_peer_certificate(t->ssl);
  bool fast_open = false;
  qzloop_luff_get_bool_parameter(t->inner, QZLOOP_LUFF_BOOL_FAST_OPEN_USED, &fast_open);
  if (peer) {
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof(subject));
    const COMP_METHOD *comp = SSL_get_current_compression(t->ssl);
    QZ_DEBUG(DEBUG_BASE, "TLS (%s) server certificate: %s. (%s) (%s)%s", SSL_get_version(t->ssl), subject,
             SSL_session_reused(t->ssl) ? "resumed" : "new session", comp ? SSL_COMP_get_name(comp) : "uncompressed",
             fast_open ? " (TCP Fast Open)" : "");
  } else {
    QZ_DEBUG(DEBUG_BASE, "TLS (%s) has no server cert?", SSL_get_version(t->ssl));
  }
  QZ_TRACE(DEBUG_BASE, "TLS connect successful.");
}

// Runs the state's next step; may free the luff, so callers return after it.
void advance(qzloop_tls_luff *t) {
  switch (t->tls_state) {
    case QZLOOP_TLS_CLIENT_HANDSHAKE: {
      ERR_clear_error();
      int r = SSL_connect(t->ssl);
      int kind = r == 1 ? SSL_ERROR_NONE : SSL_get_error(t->ssl, r);
      if (r != 1 && (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE)) {
        QZ_TRACE(DEBUG_BASE, "TLS connect in progress.");
        return;
      }
      if (r != 1) {
        QZ_DEBUG(DEBUG_BASE, "TLS connect failed: %d / %d.", r, kind);
        push_call_errors(t, "SSL_connect", kind);
        t->tls_state = QZLOOP_TLS_FAILED;
        forget_session(t);
        emit(t, QZLOOP_LUFF_EVENT_ERROR);
        return;
      }
      established(t);
      qzloop_luff_set_want_read(t->inner, true);
      qzloop_luff_set_want_write(t->inner, false);
      t->tls_state = QZLOOP_TLS_ESTABLISHED;
      emit(t, QZLOOP_LUFF_EVENT_CONNECTED);
      return;
    }
    case QZLOOP_TLS_SERVER_HANDSHAKE: {
      ERR_clear_error();
      int r = SSL_accept(t->ssl);
      int kind = r == 1 ? SSL_ERROR_NONE : SSL_get_error(t->ssl, r);
      if (r != 1 && (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE)) {
        QZ_TRACE(DEBUG_BASE, "TLS accept in progress.");
        return;
      }
      if (r != 1) {
        QZ_DEBUG(DEBUG_BASE, "TLS accept failed: %d / %d.", r, kind);
        push_call_errors(t, "SSL_accept", kind);
        t->tls_state = QZLOOP_TLS_FAILED;
        emit(t, QZLOOP_LUFF_EVENT_ERROR);
        return;
      }
      long verify = SSL_get_verify_result(t->ssl);
      if (verify != X509_V_OK) {
        QZ_WARN(DEBUG_BASE, "TLS certificate error: %d.", static_cast<int>(verify));
        t->tls_state = QZLOOP_TLS_FAILED;
        emit(t, QZLOOP_LUFF_EVENT_ERROR);
        return;
      }
      QZ_TRACE(DEBUG_BASE, "TLS accept successful.");
      qzloop_luff_set_want_read(t->inner, true);
      qzloop_luff_set_want_write(t->inner, false);
      t->tls_state = QZLOOP_TLS_ESTABLISHED;
      emit(t, QZLOOP_LUFF_EVENT_CONNECTED);
      return;
    }
    case QZLOOP_TLS_CLOSING: {
      if (SSL_in_init(t->ssl)) {
        QZ_TRACE(DEBUG_BASE, "TLS shutdown not required; SSL_in_init.");
        free_luff(t);
        return;
      }
      ERR_clear_error();
      int r = SSL_shutdown(t->ssl);
      if (r == 0) r = SSL_shutdown(t->ssl);
      if (r == 1) {
        QZ_TRACE(DEBUG_BASE, "TLS shutdown complete.");
        free_luff(t);
        return;
      }
      if (r == 0) return;
      int kind = SSL_get_error(t->ssl, r);
      if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        QZ_TRACE(DEBUG_BASE, "TLS shutdown in progress.");
        return;
      }
      push_call_errors(t, "SSL_shutdown", kind);
      QZ_WARN(DEBUG_BASE, "Unexpected error in TLS shutdown (mostly harmless): %d / %d", r, kind);
      qzloop_luff_error_stack_dump(&t->header, DEBUG_BASE, DEBUG_LEVEL_WARNING);
      free_luff(t);
      return;
    }
    default: return;
  }
}

void inner_read(qzloop_luff *, void *arg) {
  auto *t = static_cast<qzloop_tls_luff *>(arg);
  QZ_TRACE(DEBUG_BASE, "Inner luff read callback in state %d.", t->tls_state);
  if (t->tls_state != QZLOOP_TLS_ESTABLISHED) return advance(t);
  if (t->header.read_cb) t->header.read_cb(&t->header, t->header.arg);
}

void inner_write(qzloop_luff *, void *arg) {
  auto *t = static_cast<qzloop_tls_luff *>(arg);
  QZ_TRACE(DEBUG_BASE, "Inner luff write callback in state %d.", t->tls_state);
  if (t->tls_state != QZLOOP_TLS_ESTABLISHED) return advance(t);
  if (t->header.write_cb) t->header.write_cb(&t->header, t->header.arg);
}

void inner_event(qzloop_luff *, int event, void *arg) {
  auto *t = static_cast<qzloop_tls_luff *>(arg);
  QZ_TRACE(DEBUG_BASE, "Inner luff event %u in state %d.", static_cast<unsigned>(event), t->tls_state);
  switch (event) {
    case QZLOOP_LUFF_EVENT_CONNECTED:
    case QZLOOP_LUFF_EVENT_PROGRESS:
    case QZLOOP_LUFF_EVENT_INITIAL_WRITE: return advance(t);
    case QZLOOP_LUFF_EVENT_ERROR:
      if (t->tls_state == QZLOOP_TLS_CLOSING) return free_luff(t);
      t->tls_state = QZLOOP_TLS_FAILED;
      return emit(t, QZLOOP_LUFF_EVENT_ERROR);
    default:
      QZ_WARN(DEBUG_BASE, "Unexpected event %u (in state %d).", static_cast<unsigned>(event), t->tls_state);
  }
}

void close_timeout(qzloop_timer *, void *arg) {
  auto *t = static_cast<qzloop_tls_luff *>(arg);
  if (t->tls_state == QZLOOP_TLS_CLOSING) free_luff(t);
}

// Operations.

error_code tls_write(qzloop_luff *l, const void *data, size_t length, size_t *written) {
  qzloop_tls_luff *t = tl(l);
  *written = 0;
  if (t->tls_state != QZLOOP_TLS_ESTABLISHED) return ERROR_NOT_CONNECTED;
  ERR_clear_error();
  int r = SSL_write(t->ssl, data, static_cast<int>(length > INT_MAX ? INT_MAX : length));
  if (r > 0) {
    *written = static_cast<size_t>(r);
    return ERROR_SUCCESS;
  }
  int kind = SSL_get_error(t->ssl, r);
  if (kind == SSL_ERROR_WANT_WRITE) return ERROR_TRY_AGAIN;
  QZ_DEBUG(DEBUG_BASE, "TLS write error: %d / %d.", r, kind);
  push_call_errors(t, "SSL_write", kind);
  return ERROR_UNKNOWN;
}

error_code tls_read(qzloop_luff *l, void *buffer, size_t length, size_t *read) {
  qzloop_tls_luff *t = tl(l);
  *read = 0;
  if (t->tls_state != QZLOOP_TLS_ESTABLISHED) return ERROR_NOT_CONNECTED;
  ERR_clear_error();
  int r = SSL_read(t->ssl, buffer, static_cast<int>(length > INT_MAX ? INT_MAX : length));
  if (r > 0) {
    *read = static_cast<size_t>(r);
    return ERROR_SUCCESS;
  }
  int kind = SSL_get_error(t->ssl, r);
  if (kind == SSL_ERROR_WANT_READ) return ERROR_TRY_AGAIN;
  if (kind == SSL_ERROR_ZERO_RETURN) {
    t->tls_state = QZLOOP_TLS_FAILED;
    return ERROR_NOT_CONNECTED;
  }
  QZ_DEBUG(DEBUG_BASE, "TLS read error: %d / %d.", r, kind);
  push_call_errors(t, "SSL_read", kind);
  return ERROR_UNKNOWN;
}

void tls_destroy(qzloop_luff *l) {
  qzloop_tls_luff *t = tl(l);
  if (t->tls_state == QZLOOP_TLS_FAILED) return free_luff(t);
  if (t->tls_state == QZLOOP_TLS_CLIENT_HANDSHAKE) forget_session(t);
  t->tls_state = QZLOOP_TLS_CLOSING;
  qzloop_luff_set_want_read(t->inner, true);
  qzloop_timer_schedule_rel(&t->close_timer, qz_dur_from_secs(QZLOOP_TLS_CLOSE_TIMEOUT_SECS), close_timeout, t);
  advance(t);
}

error_code tls_set_want_write(qzloop_luff *l, bool on) {
  if (tl(l)->tls_state != QZLOOP_TLS_ESTABLISHED) return ERROR_NOT_CONNECTED;
  return qzloop_luff_set_want_write(tl(l)->inner, on);
}

error_code tls_set_want_read(qzloop_luff *l, bool on) {
  if (tl(l)->tls_state != QZLOOP_TLS_ESTABLISHED) return ERROR_NOT_CONNECTED;
  return qzloop_luff_set_want_read(tl(l)->inner, on);
}

error_code tls_set_bool_parameter(qzloop_luff *l, int id, bool value) {
  return qzloop_luff_set_bool_parameter(tl(l)->inner, id, value);
}

error_code tls_get_bool_parameter(qzloop_luff *l, int id, bool *value) {
  qzloop_tls_luff *t = tl(l);
  if (id == QZLOOP_LUFF_BOOL_TLS_COMPRESSION) {
    *value = SSL_get_current_compression(t->ssl) != nullptr;
    return ERROR_SUCCESS;
  }
  if (id == QZLOOP_LUFF_BOOL_TLS_RESUMED) {
    *value = SSL_session_reused(t->ssl) == 1;
    return ERROR_SUCCESS;
  }
  return qzloop_luff_get_bool_parameter(t->inner, id, value);
}

error_code tls_error_stack_pop(qzloop_luff *l, qzloop_error_record *record) {
  if (qzloop_luff_error_stack_pop_internal(&tl(l)->errors, record) == ERROR_SUCCESS) return ERROR_SUCCESS;
  return qzloop_luff_error_stack_pop(tl(l)->inner, record);
}

const qzloop_luff_ops tls_ops = {
    tls_write,           nullptr, tls_read, nullptr, nullptr, tls_destroy, nullptr, nullptr, tls_set_want_write,
    tls_set_want_read,   nullptr, nullptr,  tls_set_bool_parameter, tls_error_stack_pop, tls_get_bool_parameter,
    nullptr,             nullptr,
};

// The BIO over the inner luff.

// Both directions: a would-block asks the inner luff for readiness while
// the handshake or the close runs; the owner asks for itself once established.
int bio_io(BIO *bio, bool writing, void *data, int n) {
  auto *t = static_cast<qzloop_tls_luff *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  size_t done = 0;
  size_t length = static_cast<size_t>(n < 0 ? 0 : n);
  error_code err = writing ? qzloop_luff_write(t->inner, data, length, &done)
                           : qzloop_luff_read(t->inner, data, length, &done);
  auto want = writing ? qzloop_luff_set_want_write : qzloop_luff_set_want_read;
  bool handshaking = t->tls_state != QZLOOP_TLS_ESTABLISHED;
  if (err == ERROR_TRY_AGAIN || (err == ERROR_SUCCESS && done == 0)) {
    QZ_TRACE(DEBUG_BASE, writing ? "Write again/%d." : "Read again/%d.", n);
    BIO_set_flags(bio, BIO_FLAGS_SHOULD_RETRY | (writing ? BIO_FLAGS_WRITE : BIO_FLAGS_READ));
    if (handshaking) want(t->inner, true);
    return -1;
  }
  if (handshaking) want(t->inner, false);
  if (err != ERROR_SUCCESS) {
    // The inner luff's end of stream is an ordinary read error.
    if (writing) QZ_WARN(DEBUG_BASE, "Inner write error: %p{error}.", static_cast<const void *>(&err));
    else QZ_TRACE(DEBUG_BASE, "Inner read error: %p{error}.", static_cast<const void *>(&err));
    return -1;
  }
  QZ_TRACE(DEBUG_BASE, writing ? "Write %zu/%d." : "Read %zu/%d.", done, n);
  return static_cast<int>(done);
}

int bio_write(BIO *bio, const char *data, int n) { return bio_io(bio, true, const_cast<char *>(data), n); }
int bio_read(BIO *bio, char *buffer, int n) { return bio_io(bio, false, buffer, n); }

long bio_ctrl(BIO *, int command, long number, void *pointer) {
  QZ_TRACE(DEBUG_BASE, "Control %d, %ld, %p.", command, number, pointer);
  return command == BIO_CTRL_FLUSH || command == BIO_C_SET_NBIO ? 1 : 0;
}

int bio_create(BIO *bio) {
  BIO_set_init(bio, 1);
  BIO_set_data(bio, nullptr);
  BIO_clear_flags(bio, ~0);
  return 1;
}

int bio_destroy(BIO *) { return 1; }

int new_session(SSL *ssl, SSL_SESSION *session) {
  qzloop_tls_luff *t = of_ssl(ssl);
  if (!t || !t->session_cache || !t->session_key[0] || !SSL_SESSION_is_resumable(session)) return 0;
  int length = i2d_SSL_SESSION(session, nullptr);
  if (length <= 0) return 0;
  auto *der = static_cast<unsigned char *>(small_alloc(static_cast<size_t>(length)));
  if (!der) return 0;
  unsigned char *p = der;
  i2d_SSL_SESSION(session, &p);
  cache_set(t->session_cache, t->session_key, strlen(t->session_key), der, static_cast<size_t>(length), 0);
  // The session holds keys: wipe our copy before the allocator reuses it.
  OPENSSL_cleanse(der, static_cast<size_t>(length));
  small_free(der);
  return 0;
}

void make_statics() {
  qz_tls_init();
  ex_index = SSL_get_ex_new_index(0, const_cast<char *>("qzloop_luff_tls"), nullptr, nullptr, nullptr);
  bio_method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls_luff");
  QZ_ASSERT(ex_index >= 0 && bio_method, "TLS stream statics");
  BIO_meth_set_write(bio_method, bio_write);
  BIO_meth_set_read(bio_method, bio_read);
  BIO_meth_set_ctrl(bio_method, bio_ctrl);
  BIO_meth_set_create(bio_method, bio_create);
  BIO_meth_set_destroy(bio_method, bio_destroy);
}

// The peer's address from a destination id "tcp:{address:port}", or
// "qzink_tcp:{address:port}" for a stream of the user-space stack.
bool dest_ip(qzloop_luff *inner, char *ip, size_t size) {
  char id[256];
  if (qzloop_luff_get_dest_id(inner, id, sizeof(id)) != ERROR_SUCCESS) return false;
  size_t n = strlen(id);
  size_t prefix = strncmp(id, "tcp:{", 5) == 0 ? 5 : strncmp(id, "qzink_tcp:{", 11) == 0 ? 11 : 0;
  if (!prefix || n < prefix + 2 || id[n - 1] != '}') return false;
  id[n - 1] = '\0';
  qz_sock_addr address;
  if (qz_sock_addr_parse_str(&address, id + prefix) != ERROR_SUCCESS) return false;
  int w = qz_sock_addr_write_addr(&address, ip, size);
  return w > 0 && static_cast<size_t>(w) < size;
}

// Verifying clients check the peer's name as well as its chain.
error_code set_peer_identity(qzloop_tls_luff *t, const char *sni) {
  if (!(SSL_get_verify_mode(t->ssl) & SSL_VERIFY_PEER)) return ERROR_SUCCESS;
  SSL_set_hostflags(t->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (sni && *sni) return SSL_set1_host(t->ssl, sni) == 1 ? ERROR_SUCCESS : ERROR_INVALID_ARGUMENT;
  char ip[64];
  if (dest_ip(t->inner, ip, sizeof(ip)) && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(t->ssl), ip) == 1)
    return ERROR_SUCCESS;
  QZ_WARN(DEBUG_BASE, "No host name or address to verify the TLS peer against.");
  return ERROR_INVALID_ARGUMENT;
}

void resume_cached(qzloop_tls_luff *t, const char *sni) {
  char id[256];
  if (qzloop_luff_get_dest_id(t->inner, id, sizeof(id)) != ERROR_SUCCESS) {
    t->session_cache = nullptr;
    return;
  }
  qz_sprintf(t->session_key, sizeof(t->session_key), "%s/TLS%s%s", id, sni ? "/" : "", sni ? sni : "");
  qz_tls_context_enable_client_sessions(t->context->ctx);
  cache_item *item = nullptr;
  if (cache_get(t->session_cache, t->session_key, strlen(t->session_key), &item) != ERROR_SUCCESS) return;
  cache_bytes value = cache_item_value(item);
  const unsigned char *p = static_cast<const unsigned char *>(value.data);
  SSL_SESSION *session = d2i_SSL_SESSION(nullptr, &p, static_cast<long>(value.length));
  cache_item_dec_ref(item);
  if (!session) return;
  SSL_set_session(t->ssl, session);
  SSL_SESSION_free(session);
}

error_code create(qzloop *loop, bool server, qzloop_luff *inner, qz_tls_context *context, bool owns_inner,
                  const char *sni, cache *session_cache, qzloop_luff **out) {
  pthread_once(&statics_once, make_statics);
  if (!inner || !out) return ERROR_INVALID_ARGUMENT;
  auto *t = static_cast<qzloop_tls_luff *>(small_alloc(sizeof(qzloop_tls_luff)));
  if (!t) return ERROR_OUT_OF_MEMORY;
  memset(static_cast<void *>(t), 0, sizeof(*t));
  t->header.loop = loop;
  qzloop_luff_error_stack_init(&t->errors);
  if (!context) {
    if (server) {
      QZ_WARN(DEBUG_BASE, "TLS server stream without a context.");
      small_free(t);
      return ERROR_INVALID_ARGUMENT;
    }
    QZ_DEBUG(DEBUG_BASE, "Using system-default TLS context.");
    context = qz_tls_system();
  }
  t->context = context;
  BIO *bio = BIO_new(bio_method);
  if (!bio) {
    QZ_WARN(DEBUG_BASE, "Failed to create BIO.");
    small_free(t);
    return ERROR_UNKNOWN;
  }
  BIO_set_nbio(bio, 1);
  BIO_set_data(bio, t);
  error_code err = qz_tls_new(context, &t->ssl);
  if (err) {
    BIO_free(bio);
    small_free(t);
    return err;
  }
  SSL_set_bio(t->ssl, bio, bio);
  t->bio = bio;
  SSL_set_ex_data(t->ssl, ex_index, t);
  SSL_set_mode(t->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  t->inner = inner;
  // The caller keeps its inner luff, callbacks untouched, when creation fails.
  auto fail = [&](error_code e) {
    t->inner = nullptr;
    free_luff(t);
    return e;
  };
  if (!server) {
    err = set_peer_identity(t, sni);
    if (err) return fail(err);
    if (session_cache) {
      t->session_cache = session_cache;
      resume_cached(t, sni);
    }
    if (sni && SSL_set_tlsext_host_name(t->ssl, sni) != 1) return fail(ERROR_INVALID_ARGUMENT);
    SSL_set_connect_state(t->ssl);
  } else {
    SSL_set_accept_state(t->ssl);
  }
  err = qzloop_luff_set_callbacks(inner, inner_read, inner_write, inner_event, t);
  if (err) {
    QZ_WARN(DEBUG_BASE, "Failed set inner luff callbacks: %p{error}.", static_cast<const void *>(&err));
    return fail(err);
  }
  err = qzloop_timer_create(loop, "tls-close", &t->close_timer);
  QZ_ASSERT(err == ERROR_SUCCESS, "tls-close timer");
  t->header.ops = &tls_ops;
  t->owns_inner = owns_inner;
  t->tls_state = server ? QZLOOP_TLS_SERVER_HANDSHAKE : QZLOOP_TLS_CLIENT_HANDSHAKE;
  *out = &t->header;
  return ERROR_SUCCESS;
}

}  // namespace

void qz_tls_context_enable_client_sessions(SSL_CTX *ctx) {
  pthread_once(&statics_once, make_statics);
  pthread_mutex_lock(&sessions_lock);
  if (SSL_CTX_sess_get_new_cb(ctx) != new_session) {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, new_session);
  }
  pthread_mutex_unlock(&sessions_lock);
}

error_code qzloop_luff_tls_create_client2(qzloop *loop, const qzloop_luff_tls_client_params *p, qzloop_luff **luff) {
  if (!p) return ERROR_INVALID_ARGUMENT;
  return create(loop, false, p->inner, p->context, p->owns_inner, p->sni, p->session_cache, luff);
}

error_code qzloop_luff_tls_create_client(qzloop *loop, qzloop_luff **luff, qzloop_luff *inner, qz_tls_context *context,
                                         bool owns_inner, const char *sni) {
  return create(loop, false, inner, context, owns_inner, sni, nullptr, luff);
}

error_code qzloop_luff_tls_create_server(qzloop *loop, qzloop_luff **luff, qzloop_luff *inner, qz_tls_context *context,
                                         bool owns_inner) {
  return create(loop, true, inner, context, owns_inner, nullptr, nullptr, luff);
}

void qzloop_luff_tls_log_cert_error(SSL *ssl, X509_STORE_CTX *store) {
  if (ex_index < 0 || !ssl) return;
  qzloop_tls_luff *t = of_ssl(ssl);
  if (!t) return;
  char subject[256] = "";
  X509 *cert = store ? X509_STORE_CTX_get_current_cert(store) : nullptr;
  if (cert) X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
  push(t, QZLOOP_ERROR_TEXT, 0, "TLS certificate", subject);
}
