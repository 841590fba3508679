#pragma once
// The attachment action types: getting an upload slot, uploading,
// downloading, copying or moving a file into the store, and the preview
// files; with the attachment notifications they push. Phone loop only.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "phone/im/attach/im_attachment_worker.h"
#include "phone/im/im_action.h"
#include "phone/im/im_records.h"

struct im_attachment_op;

struct controller_message_t;
struct im_cloud_request;
using im_cloud_request_callback = void (*)(im_cloud_request *request);

// Request, upload, download, serialise and mid-resolution preview.
error_code im_action_attachment_create(int32_t type, uint64_t conversation_id, uint32_t message_index,
                                       im_action **out);
error_code im_action_request_attachment_create(uint64_t conversation_id, uint32_t message_index, im_action **out);
error_code im_action_dl_attachment_create(uint64_t conversation_id, uint32_t message_index, im_action **out);
error_code im_action_copymove_attachment_create(uint64_t conversation_id, uint32_t message_index, bool move,
                                                im_action **out);
// The small preview the message holds written as a file, and the
// mid-resolution picture of a JPEG attachment.
error_code im_action_serialise_preview_create(uint64_t conversation_id, uint32_t message_index, im_action **out);
error_code im_action_midres_preview_create(uint64_t conversation_id, uint32_t message_index, im_action **out);
// Created and submitted to the queue; 0, or what failed (logged).
error_code im_action_midres_preview_submit(uint64_t conversation_id, uint32_t message_index);
void im_action_serialise_preview_submit(uint64_t conversation_id, const im_message *message);

// Pushes 9001 (waiting), 9002 (moving, at most once a second per message)
// or 9003 (any other state).
void im_action_attachment_notify(const im_conversation *conversation, const im_message *message);
// The attachment state of a refusal by the service, notified.
void im_action_attachment_refused(const im_conversation *conversation, im_message *message, uint32_t code);

// The request-based helpers of the action types.
im_cloud_request *im_action_new_request(im_action *a, im_cloud_request_callback callback, uint32_t kind);
error_code im_action_wait_for_answer(im_action *a, im_cloud_request_callback callback, uint32_t kind);
error_code im_action_submit_request(im_action *a, controller_message_t *message, im_cloud_request_callback callback,
                                    uint32_t kind);

// What the attachment types share: the action an operation's result
// belongs to (none once it is gone), handing an operation to the worker
// (the action is then in progress; the operation is freed on failure), and
// cancelling the one outstanding.
im_action *im_action_attachment_of(void *user);
error_code im_action_attachment_submit(im_action *a, im_attachment_op *op, im_attachment_result_fn done);
void im_action_attachment_cancel_op(im_action *a, bool user);
// Gives a preview action (type 5 or 6) its operations.
void im_action_preview_setup(im_action *a);

// Back-off of failed transfers, per action.
constexpr int64_t IM_ATTACHMENT_RETRY_FIRST_MS = 1000;
constexpr int64_t IM_ATTACHMENT_RETRY_MAX_MS = 5 * 60 * 1000;
constexpr uint32_t IM_ATTACHMENT_CHECKSUM_TRIES = 3;
// Tries of a download that fails for another reason before it is given up
// as not downloaded; the user may ask for it again.
constexpr uint32_t IM_ATTACHMENT_DOWNLOAD_TRIES = 5;

// Where the storage service is and who asks: the signalling server (its
// port replaced by the operation's storage port), the shared TLS context,
// the tunnel unless a server was given directly, and the identity headers.
void im_attachment_op_fill_identity(im_attachment_op *op);
