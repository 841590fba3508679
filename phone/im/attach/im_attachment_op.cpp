/*
 * Carries out one attachment operation: encrypted uploads and downloads, avatar transfers, and
 * local work on the store such as copying a file in or writing a preview JPEG.
 * im_attachment_op_start picks the work by type. Local work sets state.err before it returns. A
 * transfer builds a client and a request, leaves state.err at ERROR_NO_DATA_YET and ends in
 * callbacks: complete or failed settles the result, then dispose reports it. The request points at
 * bodies inside the operation's record, so the record must outlive the request or be cancelled
 * first.
 */
#include "phone/im/attach/im_attachment_op.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/hash/hex.h"
#include "base/hash/md5.h"
#include "base/hash/sha256.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzloop/qzloop_luff.h"
#include "base/qzurl/qzurl_api.h"
#include "phone/im/attach/data_sors_aes.h"
#include "phone/im/attach/im_attachment_store.h"
#include "phone/net/net_luff.h"
#include "phone/preview/preview.h"

// __VA_OPT__ adds the comma only when arguments follow, so a message without any still compiles.
#define OP_LOG(level, op, fmt, ...) \
  QZ_LOG(DEBUG_IM, level, "attachment_op[%u,%d]: " fmt, (op)->id, static_cast<int>((op)->type) __VA_OPT__(, ) __VA_ARGS__)

// Declared out here because it is defined outside the unnamed namespace; a declaration inside
// would name a different function.
void detach_request(im_attachment_op *op);

namespace {

constexpr size_t BLOCK = 65535;
constexpr size_t COPY_BLOCK = 4096;
constexpr size_t ERROR_BODY = 2048;
constexpr size_t TEXT_MAX = PATH_CHARS * 4;
constexpr int64_t CONNECT_SECS = 60, ACTIVITY_SECS = 60, OPERATION_SECS = 24 * 3600;
constexpr uint32_t TRANSMIT_QUEUE = 6;

// An array cannot be returned by value, a struct holding one can. The result of text(p).t lives
// until the end of the full expression, which is enough for a call's argument; a pointer kept
// longer would dangle, so longer uses store the struct in a variable.
struct path_text {
  char t[TEXT_MAX];
};
path_text text(const path *p) {
  path_text out;
  path_cstr(p, out.t, sizeof out.t);
  return out;
}

// Can be null, so the starters test it before they reserve a path.
im_attachment_store *store() { return im_attachment_store_get(); }

void report(im_attachment_op *op) {
  if (op->state_cb) op->state_cb(op, op->state_arg);
}

// Does nothing for an empty path or without a store, so clean-up code can call it whether or not a
// file was reserved.
void remove_in_store(const path *p) {
  if (!path_empty(p) && store()) im_attachment_store_remove(store(), p);
}

// The download's file, refusing bytes past its bound: a server that sends
// for ever fills nothing.
error_code bounded_write(data_sors *ds, const void *bytes, size_t length, size_t *count) {
  auto *op = static_cast<im_attachment_op *>(ds->base);
  *count = 0;
  // A block that would cross the bound is refused whole: at position 900 with a bound of 1000, a
  // block of 200 writes nothing. A bound of 0 means no limit.
  if (op->body_limit && static_cast<uint64_t>(op->body_file.position) + length > op->body_limit) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "download passes %llu bytes, stopping",
           static_cast<unsigned long long>(op->body_limit));
    // Tells failed_cb that the file is worthless, so that it is removed for an avatar as well.
    op->overrun = true;
    return ERROR_IO;
  }
  size_t put = 0;
  while (put < length) {
    size_t n = 0;
    error_code err = data_sors_write(&op->body_file, static_cast<const uint8_t *>(bytes) + put, length - put, &n);
    // On failure the count stays 0, even if part of the block reached the file.
    if (err != ERROR_SUCCESS || n == 0) return ERROR_IO;
    put += n;
  }
  *count = put;
  ds->position = op->body_file.position;
  return ERROR_SUCCESS;
}

// Closes the file alone. The base pointer is the operation itself, which this sors does not own.
error_code bounded_close(data_sors *ds) {
  auto *op = static_cast<im_attachment_op *>(ds->base);
  return data_sors_destroy(&op->body_file);
}

// Puts bounded_write between the request and the file. Without append the file is written from its
// start, which is how a full answer replaces a partial file.
error_code open_download_sink(im_attachment_op *op, bool append) {
  char file[TEXT_MAX];
  path_cstr(&op->state.file, file, sizeof file);
  error_code err = data_sors_create_file(&op->body_file, file, DATA_SORS_FILE_WRITE | (append ? DATA_SORS_FILE_APPEND : 0));
  if (err != ERROR_SUCCESS) return err;
  memset(&op->body, 0, sizeof op->body);
  op->body.mode = DATA_SORS_MODE_SINK;
  op->body.base = op;
  op->body.size = -1;
  op->body.position = op->body_file.position;
  op->body.write = bounded_write;
  op->body.destroy = bounded_close;
  // The expected size sets the bound, or max_size where none is known; with both 0 there is no
  // bound. The slack makes this a coarse stop: the exact size of an attachment is checked after
  // decryption.
  uint64_t expected = op->expected_size ? op->expected_size : op->max_size;
  op->body_limit = expected ? expected + IM_ATT_DOWNLOAD_SLACK : 0;
  return ERROR_SUCCESS;
}

// Checks the source before any client exists, so a bad path costs no connection. Every failure
// gives ERROR_FILE_NOT_FOUND.
error_code verify_upload(im_attachment_op *op) {
  QZ_ASSERT(op->type == IM_ATT_OP_UPLOAD || op->type == IM_ATT_OP_UPLOAD_AVATAR);
  path_text t = text(&op->item);
  struct stat st;
  if (stat(t.t, &st) != 0) {
    // Saved at once, since the first log call may change errno.
    int e = errno;
    OP_LOG(DEBUG_LEVEL_WARNING, op, "upload failed, file %s not found", t.t);
    OP_LOG(DEBUG_LEVEL_WARNING, op, "errno = %d[%s]", e, strerror(e));
    return ERROR_FILE_NOT_FOUND;
  }
  if (!S_ISREG(st.st_mode)) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "upload failed, path %s is not a regular file", t.t);
    return ERROR_FILE_NOT_FOUND;
  }
  // Only an attachment is held to its announced size. An avatar's source is still to be cropped
  // and scaled, so its size says nothing about what will be sent.
  if (op->type == IM_ATT_OP_UPLOAD && static_cast<uint64_t>(st.st_size) != op->expected_size) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "upload failed, path %s filesize mismatch %zu != %zu", t.t,
           static_cast<size_t>(st.st_size), static_cast<size_t>(op->expected_size));
    return ERROR_FILE_NOT_FOUND;
  }
  return ERROR_SUCCESS;
}

// Called when the client wants a connection. It works on a copy of the server's address with the
// storage port put in, so op->server keeps its own port.
error_code get_connection_cb(void *user, int) {
  auto *op = static_cast<im_attachment_op *>(user);
  OP_LOG(DEBUG_LEVEL_DEBUG, op, "get connection");
  qz_sock_addr addr = op->server;
  qz_sock_addr_set_port(&addr, static_cast<uint16_t>(op->storage_port));
  tunnel_queue_target target = {0, TRANSMIT_QUEUE};
  qzloop_luff *stream = nullptr;
  error_code err = net_create_luff_tls(op->loop, nullptr, &addr, nullptr, op->tunnelled ? &target : nullptr, op->tls,
                                       nullptr, &stream);
  if (err != ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "failed to create luff, err = %p{error}", &err);
    return err;
  }
  if ((err = qzurl_client_set_option(op->client, QZURL_OPT_CONNECTION, stream)) != ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "failed to set luff option, err = %p{error}", &err);
    // The client did not take the stream, so it is still ours to destroy.
    qzloop_luff_destroy(stream);
  }
  return err;
}

error_code create_client(im_attachment_op *op) {
  error_code err = qzurl_client_create_standalone(&op->client, op->loop);
  if (err != ERROR_SUCCESS) return err;
  qz_dur connect = qz_dur_from_secs(CONNECT_SECS), activity = qz_dur_from_secs(ACTIVITY_SECS),
         operation = qz_dur_from_secs(OPERATION_SECS);
  uint8_t off = 0, on = 1;
  int32_t protocol = 0;
  qzurl_client_set_option(op->client, QZURL_OPT_NAME, "im_attachment_worker");
  qzurl_client_set_option(op->client, QZURL_OPT_CONNECT_TIMEOUT, &connect);
  qzurl_client_set_option(op->client, QZURL_OPT_ACTIVITY_TIMEOUT, &activity);
  qzurl_client_set_option(op->client, QZURL_OPT_OPERATION_TIMEOUT, &operation);
  // Retries stay off. An encrypted body has its counter moved on by each read and offers no way
  // back to the start, so a second sending could not repeat the same bytes.
  qzurl_client_set_option(op->client, QZURL_OPT_RETRY_UNANSWERED, &off);
  qzurl_client_set_option(op->client, QZURL_OPT_RETRY_RECEIVING, &off);
  qzurl_client_set_option(op->client, QZURL_OPT_KEEP_QUEUED, &off);
  qzurl_client_set_option(op->client, QZURL_OPT_VERBOSE, &on);
  qzurl_client_set_option(op->client, QZURL_OPT_PROTOCOL, &protocol);
  return qzurl_client_set_callback(op->client, QZURL_EVENT_GET_CONNECTION, get_connection_cb, op);
}

error_code add_header(im_attachment_op *op, const char *name, const char *value, bool secret = false) {
  qzurl_header_option h{name, value, static_cast<uint8_t>(secret)};
  return qzurl_operation_set_option(op->request, QZURL_OPT_HEADER, &h);
}

error_code progress_cb(void *user, int event) {
  auto *op = static_cast<im_attachment_op *>(user);
  // Once a result is settled, or the request is gone, a late progress event must not be reported.
  if (op->state.err != ERROR_NO_DATA_YET || !op->request) return ERROR_SUCCESS;
  int64_t done = 0;
  qzurl_operation_get_result(op->request, event == QZURL_EVENT_SEND_PROGRESS ? QZURL_INFO_SENT : QZURL_INFO_RECEIVED,
                             &done);
  // The part already on disk counts as done: resuming at 4000 with 500 bytes received reports
  // 4500.
  op->state.progress = static_cast<uint64_t>(done > 0 ? done : 0) + op->resume_offset;
  report(op);
  return ERROR_SUCCESS;
}

// Chooses where the answer's body goes once its status is known: a file for a successful download,
// a small memory buffer for an error, which is later logged. For other successful operations no
// sink is set.
error_code get_recv_body(void *user, int) {
  auto *op = static_cast<im_attachment_op *>(user);
  int32_t status = 0;
  error_code err = qzurl_operation_get_result(op->request, QZURL_INFO_STATUS, &status);
  if (err != ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "failed to get status, %p{error}", &err);
    return err;
  }
  if (status == 200 || status == 202 || status == 204 || status == 206) {
    if (op->type != IM_ATT_OP_DOWNLOAD && op->type != IM_ATT_OP_DOWNLOAD_AVATAR) return ERROR_SUCCESS;
    bool append = false;
    // Only attachments resume; an avatar download starts from nothing each time, so append stays
    // false for it.
    if (op->type == IM_ATT_OP_DOWNLOAD && op->resume_offset > 0) {
      if (status == 206) {
        // Appending is right only when the part starts where the file ends.
        int64_t first = -1;
        if (qzurl_operation_get_result(op->request, QZURL_INFO_RANGE_FIRST, &first) != ERROR_SUCCESS ||
            static_cast<uint64_t>(first) != op->resume_offset) {
          OP_LOG(DEBUG_LEVEL_WARNING, op, "partial answer does not start at %llu",
                 static_cast<unsigned long long>(op->resume_offset));
          // Settled here, so that the failure or completion that follows keeps this result.
          op->state.err = ERROR_IO;
          return ERROR_IO;
        }
        append = true;
      } else {
        // The whole file again: it replaces the partial one.
        op->resume_offset = 0;
      }
    }
    err = open_download_sink(op, append);
    if (err == ERROR_SUCCESS) err = qzurl_operation_set_option(op->request, QZURL_OPT_RECEIVE_BODY, &op->body);
    if (err != ERROR_SUCCESS) OP_LOG(DEBUG_LEVEL_WARNING, op, "failed to create sink ds, %p{error}", &err);
    else op->body_open = true;
    return err;
  }
  op->error_buffer = static_cast<uint8_t *>(small_alloc(ERROR_BODY));
  if (!op->error_buffer) return ERROR_OUT_OF_MEMORY;
  memset(op->error_buffer, 0, ERROR_BODY);
  // The sink gets one byte less than the buffer. The buffer was zeroed, so its last byte stays NUL
  // and the body can be logged as a string.
  err = data_sors_create_memory(&op->error_body, op->error_buffer, ERROR_BODY - 1);
  if (err == ERROR_SUCCESS) err = qzurl_operation_set_option(op->request, QZURL_OPT_RECEIVE_BODY, &op->error_body);
  if (err != ERROR_SUCCESS) OP_LOG(DEBUG_LEVEL_WARNING, op, "failed to create error ds, %p{error}", &err);
  return err;
}

// Hashes the file as it lies on disk, block by block. For an attachment that is the plain content,
// unlike the SHA-256 header, which covers the encrypted bytes.
error_code md5_of(const im_attachment_op *op, const path *file, uint8_t out[16]) {
  data_sors ds;
  char t[TEXT_MAX];
  path_cstr(file, t, sizeof t);
  error_code err = data_sors_create_file(&ds, t, DATA_SORS_FILE_READ);
  if (err != ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "failed to create data sors (%s) to get md5 checksum, err = %p{error}", t, &err);
    return err;
  }
  auto *buf = static_cast<uint8_t *>(small_alloc(BLOCK));
  if (!buf) {
    data_sors_destroy(&ds);
    return ERROR_OUT_OF_MEMORY;
  }
  md5_state_t md5;
  md5_init(&md5);
  for (;;) {
    size_t n = 0;
    err = data_sors_read(&ds, buf, BLOCK, &n);
    if (err == ERROR_END_OF_FILE) {
      err = ERROR_SUCCESS;
      break;
    }
    if (err != ERROR_SUCCESS) break;
    md5_append(&md5, buf, n);
  }
  md5_finish(&md5, out);
  small_free(buf);
  data_sors_destroy(&ds);
  // A read error is no digest: a cut file must not pass as checked.
  if (err != ERROR_SUCCESS) memset(out, 0, 16);
  return err;
}

// Hashes exactly the bytes the request will send, so an attachment is read through the same
// encryption as its body. It uses a sors of its own: reading op->body here would move its position
// and counter on before the sending starts. The whole file is read once for this, before the
// request goes out.
error_code set_content_sha256(im_attachment_op *op) {
  if (op->type != IM_ATT_OP_UPLOAD && op->type != IM_ATT_OP_UPLOAD_AVATAR) return ERROR_INVALID_ARGUMENT;
  path_text t = text(&op->item);
  data_sors ds;
  error_code err = op->type == IM_ATT_OP_UPLOAD ? data_sors_create_aes(&ds, t.t, DATA_SORS_FILE_READ, op->key, &op->iv)
                                                 : data_sors_create_file(&ds, t.t, DATA_SORS_FILE_READ);
  if (err != ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "failed to create data sors (%s) to get sha256 checksum, err = %p{error}", t.t,
           &err);
    return err;
  }
  auto *buf = static_cast<uint8_t *>(small_alloc(BLOCK));
  if (!buf) {
    data_sors_destroy(&ds);
    return ERROR_OUT_OF_MEMORY;
  }
  sha2_sha256_ctx sha;
  sha2_SHA256_Init(&sha);
  for (;;) {
    size_t n = 0;
    err = data_sors_read(&ds, buf, BLOCK, &n);
    if (err != ERROR_SUCCESS) break;
    sha2_SHA256_Update(&sha, buf, n);
  }
  char hex[SHA256_HEX_SIZE];
  SHA256_End(&sha, hex);
  small_free(buf);
  data_sors_destroy(&ds);
  // The loop ends on an error of some kind, and end of file is the one that means the whole file
  // was hashed.
  if (err != ERROR_END_OF_FILE) return ERROR_IO;
  return add_header(op, "x-qz-content-sha256", hex);
}

error_code complete_cb(void *user, int);
error_code failed_cb(void *user, int);
error_code dispose_cb(void *user, int);

// Sets up the request but does not start it. On failure it returns with whatever it had built, a
// request or an open body, and leaves the clean-up to the caller's abandon_request.
error_code create_request(im_attachment_op *op) {
  error_code err = qzurl_operation_create(op->client, &op->request);
  if (err != ERROR_SUCCESS) return err;
  int32_t method = QZURL_METHOD_GET;
  if (op->type == IM_ATT_OP_UPLOAD || op->type == IM_ATT_OP_UPLOAD_AVATAR) {
    path_text t = text(&op->item);
    err = op->type == IM_ATT_OP_UPLOAD ? data_sors_create_aes(&op->body, t.t, DATA_SORS_FILE_READ, op->key, &op->iv)
                                       : data_sors_create_file(&op->body, t.t, DATA_SORS_FILE_READ);
    if (err != ERROR_SUCCESS) {
      OP_LOG(DEBUG_LEVEL_WARNING, op, "failed to create source ds, %p{error}", &err);
      return err;
    }
    op->body_open = true;
    if (!op->remote_path) {
      OP_LOG(DEBUG_LEVEL_WARNING, op, "failed to configure upload, null remote_path");
      return ERROR_UNKNOWN;
    }
    method = QZURL_METHOD_PUT;
    // The request is handed a pointer into the operation's record, which is why detach_request
    // must take it back before the record is freed.
    qzurl_operation_set_option(op->request, QZURL_OPT_SEND_BODY, &op->body);
    qzurl_operation_set_callback(op->request, QZURL_EVENT_SEND_PROGRESS, progress_cb, op);
  } else if (op->type == IM_ATT_OP_DOWNLOAD || op->type == IM_ATT_OP_DOWNLOAD_AVATAR ||
             op->type == IM_ATT_OP_DELETE_AVATAR) {
    if (!op->remote_path) {
      OP_LOG(DEBUG_LEVEL_WARNING, op, "failed to configure download, null remote_path");
      return ERROR_UNKNOWN;
    }
    if (op->type == IM_ATT_OP_DELETE_AVATAR) {
      method = QZURL_METHOD_DELETE;
    } else {
      qzurl_operation_set_callback(op->request, QZURL_EVENT_RECEIVE_PROGRESS, progress_cb, op);
    }
  } else {
    QZ_ASSERT(false, "attachment operation type %u makes no request", op->type);
  }
  if ((err = qzurl_operation_set_option(op->request, QZURL_OPT_URI, op->remote_path)) != ERROR_SUCCESS) return err;
  if ((err = qzurl_operation_set_option(op->request, QZURL_OPT_METHOD, &method)) != ERROR_SUCCESS) return err;
  // The user uid is optional and an odd length is merely logged; the SUID, host and path are set
  // for each request.
  if (op->user_uid[0]) {
    if (strlen(op->user_uid) != IM_ATT_USER_UID_TEXT)
      OP_LOG(DEBUG_LEVEL_WARNING, op, "user uid text of %zu characters", strlen(op->user_uid));
    if ((err = add_header(op, "x-qz-user-uid", op->user_uid)) != ERROR_SUCCESS) return err;
  }
  // The storage host takes the SUID as the user's credential: kept out of logs.
  if ((err = add_header(op, "x-qz-suid", op->suid, true)) != ERROR_SUCCESS) return err;
  if (!op->remote_host) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "failed to set host header, null remote_host");
    return ERROR_UNKNOWN;
  }
  if ((err = qzurl_operation_set_option(op->request, QZURL_OPT_HOST, op->remote_host)) != ERROR_SUCCESS) return err;
  qzurl_operation_set_callback(op->request, QZURL_EVENT_GET_RECEIVE_BODY, get_recv_body, op);
  qzurl_operation_set_callback(op->request, QZURL_EVENT_COMPLETE, complete_cb, op);
  qzurl_operation_set_callback(op->request, QZURL_EVENT_FAILED, failed_cb, op);
  qzurl_operation_set_callback(op->request, QZURL_EVENT_DISPOSE, dispose_cb, op);
  return ERROR_SUCCESS;
}

// Called while the outcome is being settled, so that no progress report comes between it and the
// final one.
void drop_progress(im_attachment_op *op) {
  qzurl_operation_set_callback(op->request, QZURL_EVENT_SEND_PROGRESS, nullptr, nullptr);
  qzurl_operation_set_callback(op->request, QZURL_EVENT_RECEIVE_PROGRESS, nullptr, nullptr);
}

void log_error_body(im_attachment_op *op) {
  if (op->error_buffer && op->error_buffer[0])
    OP_LOG(DEBUG_LEVEL_WARNING, op, "attachment error body:\n%.2048s", reinterpret_cast<char *>(op->error_buffer));
}

// Turns the received file into a plain one under a new name in the store and then checks it. On
// entry state.file is the encrypted file, and after the copy it is the plain one. Whichever it
// names when an error is returned, complete_cb removes that file, so the early returns clean up
// only what they made themselves.
error_code decrypt_download(im_attachment_op *op) {
  path plain;
  error_code err = op->filename && op->filename[0] ? im_attachment_store_reserve_any_filename(store(), op->filename, &plain)
                                                   : im_attachment_store_reserve_rand(store(), nullptr, &plain);
  if (err != ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "failed to reserve store path for decryption, err = %p{error}", &err);
    return ERROR_IO;
  }
  path_text out = text(&plain), in = text(&op->state.file);
  data_sors sink, source;
  // The sink does the decryption: counter mode is the same XOR both ways, so encrypted bytes
  // written to it come out plain.
  if ((err = data_sors_create_aes(&sink, out.t, DATA_SORS_FILE_WRITE, op->key, &op->iv)) != ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "failed to create aes data sors for decryption, err = %p{error}", &err);
    im_attachment_store_remove(store(), &plain);
    return ERROR_IO;
  }
  if ((err = data_sors_create_file(&source, in.t, DATA_SORS_FILE_READ)) != ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "failed to file data sors for decryption, err = %p{error}", &err);
    data_sors_destroy(&sink);
    im_attachment_store_remove(store(), &plain);
    return ERROR_IO;
  }
  auto *buf = static_cast<uint8_t *>(small_alloc(BLOCK));
  err = buf ? ERROR_SUCCESS : ERROR_OUT_OF_MEMORY;
  uint64_t total = 0;
  while (err == ERROR_SUCCESS) {
    size_t n = 0, put = 0;
    error_code r = data_sors_read(&source, buf, BLOCK, &n);
    if (r == ERROR_END_OF_FILE) break;
    // A read error is not the end of the file: a cut file must fail.
    if (r != ERROR_SUCCESS) err = ERROR_IO;
    else if (data_sors_write(&sink, buf, n, &put) != ERROR_SUCCESS || put != n) err = ERROR_IO;
    total += n;
  }
  small_free(buf);
  // Closed before md5_of opens the same file below, so that the digest covers everything written.
  data_sors_destroy(&sink);
  data_sors_destroy(&source);
  // The encrypted file goes whether or not decryption worked, and state.file moves on to the plain
  // one, so a failure from here on removes that.
  remove_in_store(&op->state.file);
  path_init_clone(&op->state.file, &plain);
  if (err != ERROR_SUCCESS) return ERROR_IO;
  // Catches a body that was cut short or runs into the slack that bounded_write allows. An
  // expected size of 0 skips the check.
  if (op->expected_size && total != op->expected_size) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "decrypted %llu bytes, expected %llu", static_cast<unsigned long long>(total),
           static_cast<unsigned long long>(op->expected_size));
    return ERROR_CHECKSUM;
  }
  static const uint8_t zero[16] = {};
  if (memcmp(op->expected_md5, zero, 16) == 0) {
    OP_LOG(DEBUG_LEVEL_DEBUG, op, "zero checksum, skipping check...");
    return ERROR_SUCCESS;
  }
  uint8_t md5[16];
  if (md5_of(op, &plain, md5) != ERROR_SUCCESS) return ERROR_IO;
  return memcmp(md5, op->expected_md5, 16) == 0 ? ERROR_SUCCESS : ERROR_CHECKSUM;
}

void upload_preview(im_attachment_op *op);
error_code read_change_id(im_attachment_op *op);

// Runs when the answer has been received, turns its status into a result and does the work that
// follows. It stores the result in state.err and does not report it; dispose_cb does that.
error_code complete_cb(void *user, int) {
  auto *op = static_cast<im_attachment_op *>(user);
  OP_LOG(DEBUG_LEVEL_DEBUG, op, "attachment: complete");
  // A result settled earlier, such as a partial answer with the wrong start, stands.
  if (op->state.err != ERROR_NO_DATA_YET) return ERROR_SUCCESS;
  drop_progress(op);
  int32_t status = 0;
  error_code err = qzurl_operation_get_result(op->request, QZURL_INFO_STATUS, &status);
  if (err != ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "failed to get status, %p{error}", &err);
    op->state.err = ERROR_UNKNOWN;
    return ERROR_SUCCESS;
  }
  log_error_body(op);
  error_code result = ERROR_IO;
  switch (op->type) {
    case IM_ATT_OP_UPLOAD:
      result = status == 200 ? ERROR_SUCCESS : status == 403 ? ERROR_NOT_ALLOWED : status == 404 ? ERROR_NOT_FOUND : ERROR_IO;
      // The server already has the file, so a digest that cannot be made does not fail the upload;
      // it is handed on as zeros.
      if (result == ERROR_SUCCESS && md5_of(op, &op->item, op->state.md5) != ERROR_SUCCESS)
        memset(op->state.md5, 0, sizeof op->state.md5);
      if (result == ERROR_SUCCESS && im_attachment_op_can_generate_preview(op->mime_type)) upload_preview(op);
      break;
    case IM_ATT_OP_DOWNLOAD:
    case IM_ATT_OP_DOWNLOAD_AVATAR:
      if (status == 200 || status == 206) {
        // Closes the received file first, because decrypt_download opens it again by name.
        data_sors_destroy(&op->body);
        result = op->type == IM_ATT_OP_DOWNLOAD ? decrypt_download(op) : ERROR_SUCCESS;
      } else {
        result = status == 403 ? ERROR_NOT_ALLOWED : status == 404 ? ERROR_NOT_FOUND : ERROR_IO;
      }
      break;
    case IM_ATT_OP_UPLOAD_AVATAR:
      // Only 500 and 503 count as a server fault here. Any other refusal, a 404 for example,
      // becomes ERROR_NOT_ALLOWED.
      result = status == 200 ? ERROR_SUCCESS : (status == 500 || status == 503) ? ERROR_IO : ERROR_NOT_ALLOWED;
      // The first of the two uploads has to bring back a change id, since the second must name it.
      // A 200 without a usable one is therefore a failure.
      if (result == ERROR_SUCCESS && op->header_index == 0) result = read_change_id(op);
      // By now item names the scaled copy made by start_upload_avatar, not the picture the caller
      // chose, so removing it is right after success and failure alike.
      remove_in_store(&op->item);
      break;
    case IM_ATT_OP_DELETE_AVATAR:
      result = (status == 200 || status == 202 || status == 204 || status == 206) ? ERROR_SUCCESS : ERROR_IO;
      break;
    default:
      break;
  }
  // A failed download leaves no file, and the emptied path keeps the report from naming one that
  // is gone.
  if (result != ERROR_SUCCESS && (op->type == IM_ATT_OP_DOWNLOAD || op->type == IM_ATT_OP_DOWNLOAD_AVATAR)) {
    data_sors_destroy(&op->body);
    remove_in_store(&op->state.file);
    path_init_empty(&op->state.file);
  }
  op->state.err = result;
  return ERROR_SUCCESS;
}

error_code failed_cb(void *user, int) {
  auto *op = static_cast<im_attachment_op *>(user);
  OP_LOG(DEBUG_LEVEL_WARNING, op, "failed");
  // get_recv_body may have settled the result already; then its error is kept.
  if (op->state.err == ERROR_NO_DATA_YET) {
    drop_progress(op);
    log_error_body(op);
    op->state.err = ERROR_IO;
  }
  // What a failed download received goes with it: a server that keeps
  // cutting or lying would otherwise leave a file in the store at every
  // try. Only a stopped download (a cancel, a kill) keeps its part to
  // resume. A body that ran past its bound is no part of an avatar either.
  if (op->type == IM_ATT_OP_DOWNLOAD || op->overrun) {
    data_sors_destroy(&op->body);
    remove_in_store(&op->state.file);
    path_init_empty(&op->state.file);
  }
  // The scaled avatar is made for this request only.
  if (op->type == IM_ATT_OP_UPLOAD_AVATAR) remove_in_store(&op->item);
  return ERROR_SUCCESS;
}

// Runs from the loop, after dispose_cb has returned, so the client is not destroyed inside its own
// callback.
void client_destroy_later(void *arg) { qzurl_client_destroy(static_cast<qzurl_client *>(arg)); }

error_code dispose_cb(void *user, int) {
  auto *op = static_cast<im_attachment_op *>(user);
  OP_LOG(DEBUG_LEVEL_TRACE, op, "dispose");
  if (op->client) qzloop_callback_schedule(op->loop, client_destroy_later, op->client);
  // Cleared because the scheduled call now owns the client; a later cancel would otherwise destroy
  // it a second time.
  op->client = nullptr;
  op->request = nullptr;
  op->body_open = false;
  // Neither complete nor failed settled anything, yet the receiver must get a final state.
  if (op->state.err == ERROR_NO_DATA_YET) op->state.err = ERROR_IO;
  // Comes last, with nothing in this function touching the operation after its receiver has been
  // told.
  report(op);
  return ERROR_SUCCESS;
}

// Builds the client and the request without starting them, so the caller can still add headers. If
// it fails, either may exist, and the caller must call abandon_request. The word in what serves
// the log alone.
error_code start_transfer(im_attachment_op *op, const char *what) {
  error_code err = create_client(op);
  if (err != ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "%s failed, couldn't create qzurl_client, err = %p{error}", what, &err);
    return err;
  }
  if ((err = create_request(op)) != ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "%s failed, couldn't create qzurl_op, err = %p{error}", what, &err);
  }
  return err;
}

}  // namespace

// The request says nothing more and lets go of the bodies, which live in
// the operation's record and go with it (the client may be freed later).
void detach_request(im_attachment_op *op) {
  // The callbacks go first, so nothing that happens while the bodies are taken away can call back
  // into the operation.
  for (int e : {QZURL_EVENT_COMPLETE, QZURL_EVENT_FAILED, QZURL_EVENT_DISPOSE, QZURL_EVENT_GET_RECEIVE_BODY,
                QZURL_EVENT_SEND_PROGRESS, QZURL_EVENT_RECEIVE_PROGRESS})
    qzurl_operation_set_callback(op->request, e, nullptr, nullptr);
  qzurl_operation_set_option(op->request, QZURL_OPT_SEND_BODY, nullptr);
  qzurl_operation_set_option(op->request, QZURL_OPT_RECEIVE_BODY, nullptr);
  // Closed only after the request has let go of both bodies.
  data_sors_destroy(&op->body);
  data_sors_destroy(&op->error_body);
}

namespace {

// The request never started: it and its client go now, unreported.
void abandon_request(im_attachment_op *op) {
  // start_transfer can fail before there is a request, or even a client, so each is tested. The
  // request goes before the client it was created on.
  if (op->request) {
    detach_request(op);
    qzurl_operation_destroy(op->request);
    op->request = nullptr;
  }
  if (op->client) qzurl_client_destroy(op->client);
  op->client = nullptr;
}

// A download's request goes out once its file is known; after any failure
// before, it and its client go unreported.
error_code launch_download(im_attachment_op *op, error_code err) {
  // Takes the result of the preparation, so both download starters share one way out on failure.
  if (err == ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_DEBUG, op, "downloading %s -> %s", op->remote_path, text(&op->state.file).t);
    err = qzurl_operation_start(op->request);
  }
  if (err != ERROR_SUCCESS) abandon_request(op);
  return err;
}

// The order matters: the source is checked first, the request must exist before the hash header
// can be added, and headers have to be in place before the start.
error_code start_upload(im_attachment_op *op) {
  if (verify_upload(op) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
  error_code err = start_transfer(op, "upload");
  if (err == ERROR_SUCCESS) err = set_content_sha256(op);
  if (err == ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_DEBUG, op, "uploading %s -> %s", text(&op->item).t, op->remote_path);
    err = qzurl_operation_start(op->request);
  }
  if (err != ERROR_SUCCESS) abandon_request(op);
  return err;
}

error_code start_download(im_attachment_op *op) {
  error_code err = start_transfer(op, "download");
  if (err == ERROR_SUCCESS) {
    bool resumed = false;
    // Only a regular file inside the store is continued; anything else
    // found in the message store is left alone.
    if (!path_empty(&op->item) && path_exists(&op->item) && store() &&
        im_attachment_store_contains(store(), &op->item)) {
      path_text t = text(&op->item);
      struct stat st;
      if (stat(t.t, &st) != 0) {
        int e = errno;
        OP_LOG(DEBUG_LEVEL_WARNING, op, "failed  to stat file (%s) to set range header, skipping...", t.t);
        OP_LOG(DEBUG_LEVEL_WARNING, op, "errno = %d[%s]", e, strerror(e));
      } else if (st.st_size > 0) {
        char range[48];
        // A partial file of 4000 bytes gives "bytes=4000-", everything from byte 4000 on. Even a
        // 20-digit size makes 27 characters and a NUL, well within the buffer.
        snprintf(range, sizeof range, "bytes=%zu-", static_cast<size_t>(st.st_size));
        OP_LOG(DEBUG_LEVEL_WARNING, op, "setting Range: %s", range);
        err = add_header(op, "Range", range);
        // Kept for two later uses: get_recv_body compares it with where the partial answer starts,
        // and progress_cb adds it to what was received.
        op->resume_offset = static_cast<uint64_t>(st.st_size);
      }
      // The download goes on in the same file. If it was empty or stat failed, the offset is still
      // 0 and the file is written from the start.
      path_init_clone(&op->state.file, &op->item);
      resumed = true;
    }
    if (err == ERROR_SUCCESS && !resumed) {
      err = store() ? im_attachment_store_reserve_rand(store(), nullptr, &op->state.file) : ERROR_NOT_INITIALISED;
      if (err != ERROR_SUCCESS) OP_LOG(DEBUG_LEVEL_WARNING, op, "download failed, couldn't reserve a path, err = %p{error}", &err);
    }
  }
  return launch_download(op, err);
}

error_code start_download_avatar(im_attachment_op *op) {
  error_code err = start_transfer(op, "download");
  if (err == ERROR_SUCCESS) {
    err = store() ? im_attachment_store_reserve_avatar(store(), op->avatar_name, &op->state.file) : ERROR_NOT_INITIALISED;
    // A file of this name from an earlier download is no obstacle: the sink opens it without
    // append and writes it anew.
    if (err == ERROR_ALREADY_EXISTS) err = ERROR_SUCCESS;
    if (err != ERROR_SUCCESS) OP_LOG(DEBUG_LEVEL_WARNING, op, "download failed, couldn't reserve a path, err = %p{error}", &err);
  }
  return launch_download(op, err);
}

error_code start_delete_avatar(im_attachment_op *op) {
  error_code err = start_transfer(op, "delete");
  char seq[16];
  snprintf(seq, sizeof seq, "%u", op->reference_seq);
  if (err == ERROR_SUCCESS) err = add_header(op, "x-qz-reference-seq", seq);
  if (err == ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_DEBUG, op, "deleting %s", op->remote_path);
    err = qzurl_operation_start(op->request);
  }
  if (err != ERROR_SUCCESS) abandon_request(op);
  return err;
}

// Copies as many bytes as the source had when it was opened. Bytes added meanwhile are left out,
// and a source that shrinks is an error. The target must exist already, as a reserved path does,
// because it is opened without O_CREAT.
error_code copy_file(const path *from, const path *to) {
  path_text src = text(from), dst = text(to);
  // Opened once and checked as opened: the path may have become a FIFO since
  // it was checked, and a FIFO's plain open would hold the worker for good.
  int in_fd = open(src.t, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in_fd < 0) {
    QZ_WARN(DEBUG_IM, "Unable to open input \"%s\": %s", src.t, strerror(errno));
    return ERROR_IO;
  }
  struct stat st;
  if (fstat(in_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    QZ_WARN(DEBUG_IM, "Input \"%s\" is not a regular file", src.t);
    close(in_fd);
    return ERROR_IO;
  }
  int flags = fcntl(in_fd, F_GETFL);
  // Non-blocking mode served the open alone and is taken off again for ordinary reads. From here
  // the FILE owns the descriptor, so later exits use fclose, and close is right only while fdopen
  // has not succeeded.
  FILE *in = flags >= 0 && fcntl(in_fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(in_fd, "rb") : nullptr;
  if (!in) {
    QZ_WARN(DEBUG_IM, "Unable to open input \"%s\"", src.t);
    close(in_fd);
    return ERROR_IO;
  }
  // The reserved file, never through a link put in its place.
  int fd = open(dst.t, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  FILE *out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!out) {
    if (fd >= 0) close(fd);
    fclose(in);
    return ERROR_IO;
  }
  auto *buf = static_cast<uint8_t *>(small_alloc(COPY_BLOCK));
  error_code err = ERROR_SUCCESS;
  if (!buf) {
    QZ_WARN(DEBUG_IM, "Unable to allocate memory for copy buffer");
    err = ERROR_OUT_OF_MEMORY;
  }
  // 10000 bytes go as 4096, 4096 and 1808. A short read is fine, since left falls by what was
  // really read.
  for (off_t left = st.st_size; err == ERROR_SUCCESS && left > 0;) {
    size_t want = left < static_cast<off_t>(COPY_BLOCK) ? static_cast<size_t>(left) : COPY_BLOCK;
    size_t got = fread(buf, 1, want, in);
    if (got == 0) {
      QZ_WARN(DEBUG_IM, "Unable to read from source file \"%s\"", src.t);
      err = ERROR_IO;
      break;
    }
    if (fwrite(buf, 1, got, out) != got) {
      QZ_WARN(DEBUG_IM, "Unable to write to target file \"%s\"", dst.t);
      err = ERROR_IO;
      break;
    }
    left -= static_cast<off_t>(got);
  }
  small_free(buf);
  fclose(in);
  // Closing writes out what stdio still holds, so a full disk may show up only here.
  if (fclose(out) != 0 && err == ERROR_SUCCESS) err = ERROR_IO;
  return err;
}

// Brings a file into the store under a reserved name, by renaming it when a move is wanted and
// possible, otherwise by copying. A move that cannot be completed is undone as far as it can be,
// so the caller does not end up with two files.
error_code copymove_into_store(im_attachment_op *op) {
  OP_LOG(DEBUG_LEVEL_INFO, op, "Copying into store: %s, move=%d", text(&op->item).t, op->move);
  if (!store()) return ERROR_NOT_INITIALISED;
  path reserved;
  error_code err = op->filename && op->filename[0] ? im_attachment_store_reserve_any_filename(store(), op->filename, &reserved)
                                                   : im_attachment_store_reserve_rand(store(), nullptr, &reserved);
  if (err != ERROR_SUCCESS) return err;
  path_init_clone(&op->state.file, &reserved);
  path_text from = text(&op->item), to = text(&reserved);
  OP_LOG(DEBUG_LEVEL_INFO, op, "Created store path \"%s\"", to.t);
  // The rename replaces the reserved file in one step. It fails between file systems, for example,
  // and then the copy below takes over.
  if (op->move && rename(from.t, to.t) == 0) {
    // What was moved is checked where it now lies, out of the sender's reach.
    struct stat st;
    // lstat, not stat: a symbolic link that was moved must be seen as a link and refused, not
    // judged by its target.
    if (lstat(to.t, &st) == 0 && S_ISREG(st.st_mode)) {
      OP_LOG(DEBUG_LEVEL_INFO, op, "Moved file rather than copying it: \"%s\" to \"%s\"", from.t, to.t);
      return ERROR_SUCCESS;
    }
    OP_LOG(DEBUG_LEVEL_WARNING, op, "Moved \"%s\" is not a regular file", from.t);
    // Puts the odd file back where it came from; if that fails, it is at least taken out of the
    // store.
    if (rename(to.t, from.t) != 0) unlink(to.t);
    return ERROR_IO;
  }
  err = copy_file(&op->item, &reserved);
  if (err != ERROR_SUCCESS) {
    if (im_attachment_store_remove(store(), &reserved) != ERROR_SUCCESS)
      OP_LOG(DEBUG_LEVEL_WARNING, op, "Unable to remove temporary file \"%s\" after failure to copy (disk leak)", to.t);
    return err;
  }
  if (!op->move) return ERROR_SUCCESS;
  OP_LOG(DEBUG_LEVEL_INFO, op, "Removing file after successful copy");
  // With the source still in place this was a copy and not a move, so the copy is withdrawn and
  // the operation fails.
  if (unlink(from.t) == 0) return ERROR_SUCCESS;
  OP_LOG(DEBUG_LEVEL_WARNING, op, "Unable to delete source file");
  im_attachment_store_remove(store(), &reserved);
  return ERROR_IO;
}

// The small preview of a JPEG photo sent: made after the upload succeeded,
// and a photo that cannot be read is sent without one.
void upload_preview(im_attachment_op *op) {
  // Zeroed, so freeing r.preview is harmless even when nothing was generated.
  preview_result r = {};
  error_code err = generate_preview(text(&op->item).t, &r);
  if (err != ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "generate_preview failed, err = %p{error}", &err);
    free(r.preview);
    return;
  }
  if (r.preview && r.length > 0) {
    // The generated preview is released with free, while im_attachment_op_free uses small_free, so
    // the bytes are copied across. If that allocation fails, the upload still succeeds and reports
    // the picture's size without a preview.
    op->state.preview = static_cast<uint8_t *>(small_alloc(static_cast<size_t>(r.length)));
    if (op->state.preview) {
      memcpy(op->state.preview, r.preview, static_cast<size_t>(r.length));
      op->state.preview_length = r.length;
    }
  }
  free(r.preview);
  op->state.width = r.display_width;
  op->state.height = r.display_height;
}

// Looks the header up by name and reads its value as a number. Whatever goes wrong, the caller
// gets ERROR_UNKNOWN; the finer cause, a missing header or bad text, goes to the log.
error_code read_change_id(im_attachment_op *op) {
  qzurl_header_option h{"x-qz-change-id", nullptr, 0};
  error_code err = qzurl_operation_get_result(op->request, QZURL_INFO_HEADER, &h);
  if (err == ERROR_SUCCESS && h.value) {
    char *end = nullptr;
    // strtoul leaves errno alone when it succeeds, so an old value would look like an overflow.
    errno = 0;
    unsigned long v = strtoul(h.value, &end, 10);
    // Only a whole decimal number that fits is an id; "12abc", "-1" or a
    // value past 32 bits would name another change.
    if (errno == 0 && end != h.value && *end == 0 && h.value[0] != '-' && v <= UINT32_MAX) {
      op->state.change_id = static_cast<uint32_t>(v);
      return ERROR_SUCCESS;
    }
    int e = errno;
    OP_LOG(DEBUG_LEVEL_WARNING, op, "failed to parse x-qz-change-id, strtoul -> %u, errno = %d[%s]",
           static_cast<unsigned>(v), e, strerror(e));
    err = ERROR_SYNTAX;
  } else if (err == ERROR_SUCCESS) {
    err = ERROR_NOT_FOUND;
  }
  OP_LOG(DEBUG_LEVEL_WARNING, op, "failed to find x-qz-change-id, err = %p{error}", &err);
  return ERROR_UNKNOWN;
}

// A local picture operation writes a JPEG under a fresh name in the store;
// what fails leaves nothing behind.
using picture_writer = error_code (*)(const im_attachment_op *op, const char *target);

// Reserves a .jpg name, lets the writer fill it and takes the file away if the writer fails. The
// writer is a plain function pointer, which a lambda can become only without captures, so the
// operation is passed to it as an argument.
error_code write_picture(im_attachment_op *op, const char *what, picture_writer write) {
  if (!store()) return ERROR_NOT_INITIALISED;
  error_code err = im_attachment_store_reserve_rand(store(), "jpg", &op->state.file);
  if (err != ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "%s failed, couldn't reserve path, err = %p{error}", what, &err);
    path_init_empty(&op->state.file);
    return err;
  }
  err = write(op, text(&op->state.file).t);
  if (err != ERROR_SUCCESS) {
    remove_in_store(&op->state.file);
    path_init_empty(&op->state.file);
  }
  return err;
}

error_code serialise_preview(im_attachment_op *op) {
  return write_picture(op, "serialise preview", [](const im_attachment_op *o, const char *target) {
    // Checked inside the writer, after the name was reserved, so that write_picture cleans up for
    // this error too.
    if (!o->preview_bytes || o->preview_length <= 0) return ERROR_INVALID_ARGUMENT;
    return expand_preview(target, o->preview_bytes, static_cast<size_t>(o->preview_length));
  });
}

error_code midres_preview(im_attachment_op *op) {
  return write_picture(op, "midres preview",
                       [](const im_attachment_op *o, const char *target) { return shrink_jpeg(text(&o->item).t, target); });
}

error_code add_sequence_header(im_attachment_op *op) {
  QZ_ASSERT(op->type == IM_ATT_OP_UPLOAD_AVATAR && op->header_index >= 0 && op->header_index <= 2,
            "sequence header of type %u, index %d", op->type, op->header_index);
  char seq[16];
  snprintf(seq, sizeof seq, "%u", op->sequence);
  // Index 0, the first upload, names the version it replaces; 1 and 2 name the change that the
  // first upload opened.
  return add_header(op, op->header_index == 0 ? "x-qz-reference-seq" : "x-qz-change-id", seq);
}

// Crops and scales the picture into a temporary file in the store and uploads that file. The crop
// is checked before anything is reserved.
error_code start_upload_avatar(im_attachment_op *op) {
  if (verify_upload(op) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
  if (op->crop_width != op->crop_height) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "avatar crop region is not square (x=%d,y=%d,w=%d,h=%d)", op->crop_x, op->crop_y,
           op->crop_width, op->crop_height);
    return ERROR_INVALID_ARGUMENT;
  }
  // The crop comes from the local API: a negative corner or an empty side
  // is no region of the picture.
  if (op->crop_x < 0 || op->crop_y < 0 || op->crop_width < 1) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "avatar crop region is outside the picture (x=%d,y=%d,w=%d,h=%d)", op->crop_x,
           op->crop_y, op->crop_width, op->crop_height);
    return ERROR_INVALID_ARGUMENT;
  }
  QZ_ASSERT(op->resolution == 0 || op->resolution == 1, "avatar resolution %d", op->resolution);
  path scaled;
  error_code err = store() ? im_attachment_store_reserve_rand(store(), nullptr, &scaled) : ERROR_NOT_INITIALISED;
  if (err != ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "failed to reserve store path, err = %p{error}", &err);
    return err;
  }
  // The source's path is taken as text here, before item is pointed at the scaled file.
  path_text source = text(&op->item), target = text(&scaled);
  const auto x = static_cast<uint32_t>(op->crop_x), y = static_cast<uint32_t>(op->crop_y),
             side = static_cast<uint32_t>(op->crop_width);
  // A region that does not fit the picture is refused by the scaler, and the reserved file is
  // removed again.
  err = op->resolution == 1 ? generate_avatar_high_res(source.t, x, y, side, side, target.t)
                            : generate_avatar_low_res(source.t, x, y, side, side, target.t);
  if (err != ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "failed to scale avatar, err = %p{error}", &err);
    im_attachment_store_remove(store(), &scaled);
    return err;
  }
  // What is sent, and removed at the end, is the scaled file.
  path_init_clone(&op->item, &scaled);
  // item must already name the scaled file: create_request opens it as the body and
  // set_content_sha256 hashes it. The two headers need the request, so they come after it.
  if ((err = create_client(op)) != ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "upload failed, couldn't create qzurl_client, err = %p{error}", &err);
  } else if ((err = create_request(op)) != ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "upload failed, couldn't create qzurl_op, err = %p{error}", &err);
  } else if ((err = set_content_sha256(op)) != ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "upload failed, couldn't set content sha256 header, err = %p{error}", &err);
  } else if ((err = add_sequence_header(op)) != ERROR_SUCCESS) {
    OP_LOG(DEBUG_LEVEL_WARNING, op, "upload failed, couldn't set sequence header, err = %p{error}", &err);
  } else {
    OP_LOG(DEBUG_LEVEL_DEBUG, op, "uploading %s -> %s", text(&op->item).t, op->remote_path);
    err = qzurl_operation_start(op->request);
  }
  // The request did not start, so no callback will come to remove the scaled file; it has to go
  // here.
  if (err != ERROR_SUCCESS) {
    abandon_request(op);
    remove_in_store(&op->item);
  }
  return err;
}

}  // namespace

// Zeroed memory gives null strings, no offset and empty bodies, so a caller sets only what its
// type needs. Returns null when memory runs out.
im_attachment_op *im_attachment_op_create(uint32_t type) {
  auto *op = static_cast<im_attachment_op *>(small_alloc(sizeof(im_attachment_op)));
  if (!op) return nullptr;
  memset(op, 0, sizeof *op);
  op->type = type;
  op->state.err = ERROR_NO_DATA_YET;
  return op;
}

// The strings and preview bytes set by a caller must come from small_alloc, as they are released
// here. The preview in the state goes too, so a receiver that wants to keep it needs its own copy.
// A request still under way is not stopped here; im_attachment_op_cancel does that.
void im_attachment_op_free(im_attachment_op *op) {
  if (!op) return;
  small_free(op->preview_bytes);
  small_free(op->mime_type);
  small_free(op->filename);
  small_free(op->remote_path);
  small_free(op->remote_host);
  small_free(op->error_buffer);
  small_free(op->state.preview);
  memset(op->key, 0, sizeof op->key);
  small_free(op);
}

// An exact match: "image/JPEG", or a type with parameters after it, gets no preview, and neither
// does a missing type.
bool im_attachment_op_can_generate_preview(const char *mime_type) {
  return mime_type && strcmp(mime_type, "image/jpeg") == 0;
}

error_code im_attachment_op_md5_sum_file(const im_attachment_op *op, const path *file, uint8_t out[16]) {
  return md5_of(op, file, out);
}

// There are three outcomes. An error returned means that nothing was started and no report will
// come. Success with state.err settled means local work is over, well or badly, and the caller
// reads the result there. Success with ERROR_NO_DATA_YET means a transfer is running and will
// report through state_cb.
error_code im_attachment_op_start(im_attachment_op *op) {
  OP_LOG(DEBUG_LEVEL_DEBUG, op, "starting...");
  // An operation runs once; a finished or cancelled one has a settled state and cannot be started
  // again.
  QZ_ASSERT(op->state.err == ERROR_NO_DATA_YET);
  error_code err = ERROR_SUCCESS;
  switch (op->type) {
    case IM_ATT_OP_NONE: op->state.err = ERROR_SUCCESS; break;
    case IM_ATT_OP_UPLOAD: err = start_upload(op); break;
    case IM_ATT_OP_DOWNLOAD: err = start_download(op); break;
    case IM_ATT_OP_CLEAR_STORE: op->state.err = store() ? im_attachment_store_clear(store()) : ERROR_NOT_INITIALISED; break;
    case IM_ATT_OP_COPYMOVE: op->state.err = copymove_into_store(op); break;
    case IM_ATT_OP_DOWNLOAD_AVATAR: err = start_download_avatar(op); break;
    case IM_ATT_OP_DELETE_AVATAR: err = start_delete_avatar(op); break;
    case IM_ATT_OP_SERIALISE_PREVIEW: op->state.err = serialise_preview(op); break;
    case IM_ATT_OP_MIDRES_PREVIEW: op->state.err = midres_preview(op); break;
    case IM_ATT_OP_UPLOAD_AVATAR: err = start_upload_avatar(op); break;
    default: err = ERROR_NOT_SUPPORTED; break;
  }
  OP_LOG(DEBUG_LEVEL_DEBUG, op, "started, err = %p{error}, state = %p{error}", &err, &op->state.err);
  return err;
}

// Stops the operation without a report: the callbacks are removed before the client is destroyed,
// so state_cb is not called and the caller must act on the cancellation itself. It also works when
// nothing is running. The result becomes ERROR_CANCELLED, even over an earlier one.
error_code im_attachment_op_cancel(im_attachment_op *op, bool discard) {
  OP_LOG(DEBUG_LEVEL_DEBUG, op, "cancel");
  if (op->request) {
    detach_request(op);
    op->request = nullptr;
  }
  if (op->client) {
    qzurl_client_set_callback(op->client, QZURL_EVENT_GET_CONNECTION, nullptr, nullptr);
    qzurl_client_destroy(op->client);
    op->client = nullptr;
  }
  // Comes after detach_request has closed the file. Without discard the partial file stays, and a
  // later download can name it as its item to continue.
  if (op->type == IM_ATT_OP_DOWNLOAD && discard && !path_empty(&op->state.file)) remove_in_store(&op->state.file);
  op->state.err = ERROR_CANCELLED;
  return ERROR_SUCCESS;
}
