// Report upload: one POST per archive on a loop of its own, so it runs the
// same in the upload process and on the debug-upload thread.
#include "base/ocr/ocr_upload.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ocr/ocr_files.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzc/os/qz_rand.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzloop/qz_tls.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_socket.h"
#include "base/qzloop/qzloop_tls.h"
#include "base/qzurl/qzurl_api.h"
#include "base/qzurl/qzurl_url.h"

const char ocr_builtin_host[] = "ocr.quorvane.com";

std::atomic<bool> ocr_upload_in_progress;
std::atomic<int> ocr_upload_percent;

namespace {

os_lock proxy_lock;  // all zero: a valid unlocked lock
proxy_settings proxy;

constexpr int READ_CHUNK = 2048;
constexpr int64_t CONNECT_TIMEOUT_S = 30;
constexpr int64_t ACTIVITY_TIMEOUT_S = 60;
// Past the client's own time-outs: nothing here waits for ever.
constexpr int64_t RUN_LIMIT_S = 3600;
constexpr int64_t CLOSE_WAIT_S = 5;

// The request body: the archive, read a bounded piece at a time so the
// percentage moves as it goes out.
struct file_body {
  data_sors sors;
  int fd;
};

error_code body_read(data_sors *sors, void *buffer, size_t length, size_t *count) {
  auto *b = reinterpret_cast<file_body *>(sors);
  if (length > READ_CHUNK) length = READ_CHUNK;
  ssize_t n;
  do n = read(b->fd, buffer, length);
  while (n < 0 && errno == EINTR);
  if (n < 0) return ERROR_IO;
  *count = static_cast<size_t>(n);
  sors->position += n;
  if (sors->size > 0) ocr_upload_percent.store(static_cast<int>(sors->position * 100 / sors->size));
  return ERROR_SUCCESS;
}

error_code body_destroy(data_sors *sors) {
  auto *b = reinterpret_cast<file_body *>(sors);
  close(b->fd);
  small_free(b);
  return ERROR_SUCCESS;
}

struct upload {
  const ocr_upload_server *server;
  const char *host;     // for the TLS name and the Host header
  const char *named;    // as given, with its port, for messages
  char host_text[256];
  qz_sock_addr destination;
  proxy_settings via;
  qzloop *loop;
  qzurl_client *client;
  qzurl_operation *op;
  bool finished;
  int32_t status;
  bool connect_failed;
};

bool is_address_literal(const char *host) {
  qz_sock_addr a;
  return qz_sock_addr_parse_str_ext(&a, host, QZ_SOCK_ADDR_PARSE_NO_PORT) == ERROR_SUCCESS;
}

// A blocking connect with a deadline, for the proxy's short exchange.
int connect_blocking(const qz_sock_addr *to) {
  int fd = socket(to->sa.sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  socklen_t len = to->sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (connect(fd, &to->sa, len) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t err_len = sizeof err;
  if (poll(&p, 1, static_cast<int>(CONNECT_TIMEOUT_S * 1000)) != 1 ||
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool exchange(int fd, const uint8_t *out, size_t out_len, uint8_t *in, size_t in_len) {
  size_t done = 0;
  while (done < out_len) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(CONNECT_TIMEOUT_S * 1000)) != 1) return false;
    ssize_t n = send(fd, out + done, out_len - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  done = 0;
  while (done < in_len) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(CONNECT_TIMEOUT_S * 1000)) != 1) return false;
    ssize_t n = recv(fd, in + done, in_len - done, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// SOCKS4 CONNECT (IPv4 only, empty user id); the stream once granted.
error_code socks4_stream(upload *u, qzloop_luff **out) {
  if (u->destination.sa.sa_family != AF_INET) {
    QZ_WARN(DEBUG_BASE, "SOCKS4 proxy cannot reach %p{qz_sock_addr}", &u->destination);
    return ERROR_NOT_SUPPORTED;
  }
  int fd = connect_blocking(&u->via.address);
  if (fd < 0) {
    QZ_WARN(DEBUG_BASE, "Cannot connect to the proxy %p{qz_sock_addr}: %m", &u->via.address);
    return ERROR_NOT_CONNECTED;
  }
  uint8_t request[9] = {4, 1};
  memcpy(request + 2, &u->destination.v4.sin_port, 2);
  memcpy(request + 4, &u->destination.v4.sin_addr, 4);
  uint8_t reply[8];
  if (!exchange(fd, request, sizeof request, reply, sizeof reply) || reply[0] != 0 || reply[1] != 0x5A) {
    QZ_WARN(DEBUG_BASE, "The proxy %p{qz_sock_addr} refused the connection", &u->via.address);
    close(fd);
    return ERROR_NOT_CONNECTED;
  }
  error_code err = qzloop_luff_socket_create(u->loop, fd, true, out);
  if (err) {
    close(fd);
    return err;
  }
  // Adopted descriptors are not marked as streams, and a stream's end of
  // file must read as its end, not as an empty datagram.
  auto *s = reinterpret_cast<qzloop_socket_luff *>(*out);
  s->kind = QZLOOP_SOCKET_KIND_STREAM;
  s->peer = u->via.address;
  return ERROR_SUCCESS;
}

error_code on_get_connection(void *user, int) {
  auto *u = static_cast<upload *>(user);
  qzloop_luff *tcp = nullptr;
  error_code err = u->via.type == OCR_PROXY_SOCKS4
                       ? socks4_stream(u, &tcp)
                       : qzloop_luff_socket_tcp_client_create(u->loop, &tcp, &u->destination, nullptr);
  if (err) {
    u->connect_failed = true;
    return err;
  }
  // The certificate must name the host asked for.
  const char *sni = is_address_literal(u->host) ? nullptr : u->host;
  qz_tls_context *tls = u->server->tls ? u->server->tls : qz_tls_system();
  qzloop_luff_tls_client_params params{tcp, tls, true, sni, nullptr};
  qzloop_luff *stream = nullptr;
  err = qzloop_luff_tls_create_client2(u->loop, &params, &stream);
  if (err) {
    qzloop_luff_destroy(tcp);
    u->connect_failed = true;
    return err;
  }
  // A stream that came connected through the proxy starts its handshake at
  // its first writable turn.
  if (u->via.type == OCR_PROXY_SOCKS4) qzloop_luff_set_want_write(tcp, true);
  return qzurl_client_set_option(u->client, QZURL_OPT_CONNECTION, stream);
}

error_code on_complete(void *user, int) {
  auto *u = static_cast<upload *>(user);
  qzurl_operation_get_result(u->op, QZURL_INFO_STATUS, &u->status);
  u->finished = true;
  return ERROR_SUCCESS;
}

error_code on_failed(void *user, int) {
  auto *u = static_cast<upload *>(user);
  u->finished = true;
  return ERROR_SUCCESS;
}

error_code on_dispose(void *user, int) {
  static_cast<upload *>(user)->op = nullptr;
  return ERROR_SUCCESS;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port" (a bare IPv6 address
// has no port); false when the port is not a number from 1 to 65535.
bool split_host_port(const char *text, char *host, size_t size, uint16_t *port) {
  const char *end = text + strlen(text), *colon = strrchr(text, ':');
  const char *host_from = text, *host_end = end;
  if (text[0] == '[') {
    const char *close = strchr(text, ']');
    if (!close) return false;
    host_from = text + 1;
    host_end = close;
    colon = close[1] == ':' ? close + 1 : nullptr;
    if (!colon && close[1] != 0) return false;
  } else if (colon && strchr(text, ':') != colon) {
    colon = nullptr;  // a bare IPv6 address
  } else if (colon) {
    host_end = colon;
  }
  if (colon) {
    char *stop = nullptr;
    long n = strtol(colon + 1, &stop, 10);
    if (colon[1] == 0 || *stop != 0 || n < 1 || n > 65535) return false;
    *port = static_cast<uint16_t>(n);
  }
  size_t length = static_cast<size_t>(host_end - host_from);
  if (length == 0 || length >= size) return false;
  memcpy(host, host_from, length);
  host[length] = 0;
  return true;
}

// The address to connect to: one of the pinned addresses picked at random,
// or the first IPv4 address of the configured or built-in host.
bool choose_destination(upload *u) {
  const ocr_upload_server *s = u->server;
  uint16_t port = s->port ? s->port : 443;
  int valid = 0;
  while (valid < OCR_UPLOAD_ADDRESSES && qz_sock_addr_is_valid(&s->addresses[valid])) valid++;
  if (valid > 0 && s->host[0]) {
    u->host = u->named = s->host;
    u->destination = s->addresses[system_rand32() % static_cast<uint32_t>(valid)];
    qz_sock_addr_set_port(&u->destination, port);
    return true;
  }
  if (!s->fallback[0] && s->builtin_forbidden) {
    QZ_WARN(DEBUG_BASE, "No crash-report server given: the built-in %s is not contacted", ocr_builtin_host);
    return false;
  }
  const char *text = s->fallback[0] ? s->fallback : ocr_builtin_host;
  if (!split_host_port(text, u->host_text, sizeof u->host_text, &port)) {
    QZ_ERROR(DEBUG_BASE, "The crash-report server '%s' is not a host with an optional port", text);
    return false;
  }
  u->host = u->host_text;
  u->named = text;
  qz_sock_addr_clear(&u->destination);
  // An address needs no lookup.
  if (qz_sock_addr_parse_str_ext(&u->destination, u->host, QZ_SOCK_ADDR_PARSE_NO_PORT) != ERROR_SUCCESS) {
    addrinfo hints = {}, *found = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(u->host, nullptr, &hints, &found);
    if (rc != 0 || !found) {
      QZ_ERROR(DEBUG_BASE, "CURL: %s failed: %s", "name lookup", gai_strerror(rc));
      return false;
    }
    memcpy(&u->destination.v4, found->ai_addr, sizeof(sockaddr_in));
    freeaddrinfo(found);
  }
  qz_sock_addr_set_port(&u->destination, port);
  return true;
}

// The operation with its headers and body; false (logged) when one is refused.
bool build_request(upload *u, int fd, int64_t size) {
  const ocr_upload_server *s = u->server;
  char agent[512];
  qz_sprintf(agent, sizeof agent, "curl/%s (%s)", "7.54.0", s->user_agent);
  int32_t post = QZURL_METHOD_POST;
  qzurl_header_option headers[] = {
      {"Content-Type", "application/zip", 0}, {"Accept", "text/plain", 0}, {"User-Agent", agent, 0}};
  error_code err = qzurl_operation_set_option(u->op, QZURL_OPT_METHOD, &post);
  if (!err) err = qzurl_operation_set_option(u->op, QZURL_OPT_HOST, u->host);
  if (!err) err = qzurl_operation_set_option(u->op, QZURL_OPT_URI, "/upload-1.0/");
  // The SUID comes from a file: encoded, it cannot change the request line.
  char suid_text[3 * sizeof s->suid + 1];
  if (!err && s->suid[0]) err = qzurl_url_encode(s->suid, suid_text, sizeof suid_text);
  // The crash server names the reporter by it; logs show it redacted.
  qzurl_header_option suid{"suid", suid_text, 1};
  if (!err && s->suid[0]) err = qzurl_operation_set_option(u->op, QZURL_OPT_QUERY_PARAM, &suid);
  for (const auto &h : headers)
    if (!err) err = qzurl_operation_set_option(u->op, QZURL_OPT_HEADER, &h);
  if (err) {
    close(fd);
    QZ_ERROR(DEBUG_BASE, "CURL: %s failed: %p{error}", "request set-up", &err);
    return false;
  }
  auto *body = static_cast<file_body *>(small_alloc(sizeof(file_body)));
  if (!body) {
    close(fd);
    return false;
  }
  memset(body, 0, sizeof *body);
  body->fd = fd;
  body->sors.mode = DATA_SORS_MODE_SOURCE;
  body->sors.size = size;
  body->sors.read = body_read;
  body->sors.destroy = body_destroy;
  qzurl_operation_set_option(u->op, QZURL_OPT_SEND_BODY, &body->sors);
  qzurl_operation_set_callback(u->op, QZURL_EVENT_COMPLETE, on_complete, u);
  qzurl_operation_set_callback(u->op, QZURL_EVENT_FAILED, on_failed, u);
  qzurl_operation_set_callback(u->op, QZURL_EVENT_DISPOSE, on_dispose, u);
  return true;
}

bool run(upload *u, int fd, int64_t size) {
  qz_dur connect = qz_dur_from_secs(CONNECT_TIMEOUT_S), activity = qz_dur_from_secs(ACTIVITY_TIMEOUT_S);
  uint8_t off = 0;
  error_code err = qzurl_client_create_standalone(&u->client, u->loop);
  if (err) {
    close(fd);
    QZ_ERROR(DEBUG_BASE, "CURL: %s failed: %p{error}", "client creation", &err);
    return false;
  }
  qzurl_client_set_option(u->client, QZURL_OPT_CONNECT_TIMEOUT, &connect);
  qzurl_client_set_option(u->client, QZURL_OPT_ACTIVITY_TIMEOUT, &activity);
  qzurl_client_set_option(u->client, QZURL_OPT_RETRY_UNANSWERED, &off);
  qzurl_client_set_option(u->client, QZURL_OPT_RETRY_RECEIVING, &off);
  qzurl_client_set_option(u->client, QZURL_OPT_KEEP_QUEUED, &off);
  qzurl_client_set_option(u->client, QZURL_OPT_NAME, "ocr-upload");
  qzurl_client_set_callback(u->client, QZURL_EVENT_GET_CONNECTION, on_get_connection, u);
  err = qzurl_operation_create(u->client, &u->op);
  bool ok = false;
  if (err) {
    close(fd);
    QZ_ERROR(DEBUG_BASE, "CURL: %s failed: %p{error}", "operation creation", &err);
  } else if (build_request(u, fd, size)) {
    if ((err = qzurl_operation_start(u->op)) != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_BASE, "CURL: %s failed: %p{error}", "request start", &err);
    } else {
      qz_time limit = time_internal_clock() + qz_dur_from_secs(RUN_LIMIT_S);
      while (!u->finished && time_internal_clock() < limit) qzloop_step(u->loop, 100);
      ok = u->finished;
    }
  }
  if (u->op) qzurl_operation_destroy(u->op);
  qzurl_client_destroy(u->client);
  // Streams go at later passes of the loop, a TLS stream once the peer
  // answered its close (or its own close timer, which is not waited for).
  qz_time end = time_internal_clock() + qz_dur_from_secs(CLOSE_WAIT_S);
  qz_time next;
  while (qzloop_get_next_wait(u->loop, &next) == ERROR_SUCCESS && time_internal_clock() < end) qzloop_step(u->loop, 10);
  return ok;
}

}  // namespace

void hollin_ocr_set_proxy(const proxy_settings *settings) {
  os_lock_obtain(&proxy_lock);
  proxy = *settings;
  os_lock_release(&proxy_lock);
}

bool ocr_upload_file(const ocr_upload_server *server, const char *file) {
  upload u = {};
  u.server = server;
  os_lock_obtain(&proxy_lock);
  u.via = proxy;
  os_lock_release(&proxy_lock);
  if (!choose_destination(&u)) return false;
  // The URL as logs show it: the SUID is a credential.
  char url[700];
  qz_sprintf(url, sizeof url, "https://%s/upload-1.0/%s", u.named, server->suid[0] ? "?suid=[redacted]" : "");
  int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    QZ_ERROR(DEBUG_BASE, "CURL: %s failed: %m", "opening the archive");
    if (fd >= 0) close(fd);
    return false;
  }
  if (qzloop_create(&u.loop) != ERROR_SUCCESS) {
    close(fd);
    QZ_ERROR(DEBUG_BASE, "CURL: %s failed: %s", "loop creation", "no loop");
    return false;
  }
  ocr_upload_percent.store(0);
  ocr_upload_in_progress.store(true);
  bool done = run(&u, fd, st.st_size);
  ocr_upload_in_progress.store(false);
  qzloop_destroy(u.loop);
  if (done && (u.status == 200 || u.status == 201 || u.status == 204)) {
    QZ_INFO(DEBUG_BASE, "HTTP upload of %s to %s succeeded", file, url);
    return true;
  }
  if (done && u.status > 0)
    QZ_WARN(DEBUG_BASE, "CURL HTTP PUSH to %s failed with HTTP code %ld", url, static_cast<long>(u.status));
  else
    QZ_ERROR(DEBUG_BASE, "CURL: %s failed: %s", "perform", u.connect_failed ? "could not connect" : "no answer");
  return false;
}

namespace {

// An archive that cannot be read cannot go; it stays for a person to look at.
bool readable(const char *file) {
  int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st;
  bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) QZ_WARN(DEBUG_BASE, "Cannot open '%s' (%m): kept, not uploaded", file);
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace

int ocr_upload_folder(const char *folder, const ocr_upload_server *server) {
  auto *list = static_cast<ocr_file_list *>(small_alloc(sizeof(ocr_file_list)));
  if (!list) return 1;
  ocr_file_list_init(list);
  ocr_file_list_add(list, folder, "dump-*", false);
  int result = 0;
  // With nowhere to send them, the reports wait for a run that has a server;
  // asking again would not give one.
  if (list->count > 0 && !qz_sock_addr_is_valid(&server->addresses[0]) && !server->fallback[0] &&
      server->builtin_forbidden) {
    QZ_WARN(DEBUG_BASE, "No crash-report server given: %d report archives kept, the built-in %s is not contacted",
            list->count, ocr_builtin_host);
    small_free(list);
    return 0;
  }
  for (int i = 0; i < list->count; i++) {
    const char *file = list->paths[i];
    QZ_DEBUG(DEBUG_BASE, "Uploading %s ...", file);
    if (!readable(file)) {
      result = 1;
      continue;
    }
    if (!ocr_upload_file(server, file)) {
      result = 1;
      break;
    }
    QZ_DEBUG(DEBUG_BASE, "Upload successful.");
    if (unlink(file) != 0) QZ_WARN(DEBUG_BASE, "Failed to delete '%s': %m", file);
  }
  small_free(list);
  return result;
}
