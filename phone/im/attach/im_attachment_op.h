#pragma once
// One unit of attachment work run on the attachment worker's thread: an
// encrypted upload, a download with its decryption and checksum, a copy or
// move into the store, clearing the store, and the avatar transfers. The
// submitter fills the record; after submission only the worker touches it.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/dlist.h"
#include "base/qzc/os/path.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzloop/qzloop.h"
#include "base/qzurl/data_sors.h"
#include "phone/common/imcrypt/im_crypt_iv.h"

struct qzurl_client;
struct qzurl_operation;
struct qzloop_luff;
struct qz_tls_context;

enum : uint32_t {
  IM_ATT_OP_NONE = 0,
  IM_ATT_OP_UPLOAD = 1,
  IM_ATT_OP_DOWNLOAD = 2,
  IM_ATT_OP_SERIALISE_PREVIEW = 3,
  IM_ATT_OP_MIDRES_PREVIEW = 4,
  IM_ATT_OP_CLEAR_STORE = 5,
  IM_ATT_OP_COPYMOVE = 6,
  IM_ATT_OP_UPLOAD_AVATAR = 7,
  IM_ATT_OP_DOWNLOAD_AVATAR = 8,
  IM_ATT_OP_DELETE_AVATAR = 9,
};

// A download's body may pass its expected size by this much (framing
// slack); more is an endless body and ends the download.
constexpr uint64_t IM_ATT_DOWNLOAD_SLACK = 64 * 1024;

struct im_attachment_op_state {
  error_code err;     // 15 while running
  uint64_t progress;  // bytes, a resumed download's offset included
  path file;
  uint8_t md5[16];
  uint8_t *preview;  // heap, owned by the state
  int32_t preview_length;
  int32_t width;
  int32_t height;
  uint32_t change_id;
};

struct im_attachment_op;
using im_attachment_op_state_fn = void (*)(im_attachment_op *op, void *arg);

struct im_attachment_op {
  dlist_node link;
  uint32_t id;
  uint32_t type;
  im_attachment_op_state state;
  qzloop *loop;

  // The item.
  path item;                // upload, download (a partial file to resume), copy/move
  uint8_t *preview_bytes;   // serialise preview (owned)
  int32_t preview_length;
  char avatar_name[129];    // avatar download
  uint32_t reference_seq;   // avatar deletion
  // Avatar upload: the square crop of the upright picture, the size made
  // (0 low, 1 high), which header carries the sequence value (0
  // x-qz-reference-seq, 1 or 2 x-qz-change-id) and that value.
  int32_t crop_x, crop_y, crop_width, crop_height;
  int32_t resolution;
  int32_t header_index;
  uint32_t sequence;

  // The type's parameters.
  uint64_t expected_size;  // upload: must match; download: the body's bound (0: max_size)
  uint64_t max_size;       // download: bound when the size is unknown (0: none)
  char *mime_type;         // owned
  uint8_t key[16];
  im_crypt_iv iv;
  char *filename;  // owned; download and copy/move
  uint8_t expected_md5[16];
  uint8_t move;

  char *remote_path;  // owned
  char *remote_host;  // owned
  uint32_t storage_port;
  uint64_t resume_offset;

  // Where and as whom: the signalling server's address (its port is
  // replaced by the storage port), the TLS context, the tunnel when one
  // runs, and the identity headers (empty: left out).
  qz_sock_addr server;
  qz_tls_context *tls;
  bool tunnelled;
  char user_uid[32];
  char suid[64];

  qzloop_luff *luff;
  qzurl_client *client;
  qzurl_operation *request;
  data_sors body;       // what the request sends or receives into
  data_sors body_file;  // a download's file below its bounded sink
  uint64_t body_limit;  // bytes the download's file may reach (0: none)
  data_sors error_body;
  uint8_t *error_buffer;  // 2048 bytes, owned
  bool body_open;
  bool overrun;  // the download's body passed its bound

  uint8_t in_progress;
  im_attachment_op_state_fn state_cb;
  void *state_arg;
};

// A zeroed operation with err 15; null without memory.
im_attachment_op *im_attachment_op_create(uint32_t type);
// Frees what the operation owns and the record (worker only).
void im_attachment_op_free(im_attachment_op *op);
// Worker thread: 0 when started or finished, else the error.
error_code im_attachment_op_start(im_attachment_op *op);
// Worker thread: err becomes 24; nothing is reported.
error_code im_attachment_op_cancel(im_attachment_op *op, bool discard);
bool im_attachment_op_can_generate_preview(const char *mime_type);
error_code im_attachment_op_md5_sum_file(const im_attachment_op *op, const path *file, uint8_t out[16]);
// The text form of a user uid header value must be this long; another is
// sent as it is after a warning.
constexpr size_t IM_ATT_USER_UID_TEXT = 31;
