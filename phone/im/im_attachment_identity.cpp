/*
 * Stamps an attachment operation with the phone's service address, TLS context and identifiers,
 * leaving target and payload to the caller.
 */
#include <cstdio>

#include "base/cmdline/cmdline.h"
#include "base/qzc/os/qz_printf.h"
#include "phone/common/model/model.h"
#include "phone/common/phonetls/phone_tls.h"
#include "phone/im/attach/im_attachment_op.h"
#include "phone/im/im_action_attachment.h"

void im_attachment_op_fill_identity(im_attachment_op *op) {
  model_phone_t *phone = model_get_phone();
  op->server = phone->service_address;
  op->tls = phone_tls_context();
  op->tunnelled = !cmdline_option_specified("pbx_ip");
  // Without a valid uid, user_uid keeps what it held before.
  if (phone->owner.uid_valid) qz_user_uid_text(phone->owner.uid, op->user_uid);
  snprintf(op->suid, sizeof op->suid, "%s", phone->local.suid);
}
