#pragma once
// Attachments of messages and the avatars of the user and of others.

#include <cstdint>
#include <string>

#include "phone/hollin/desktop/app/ecapi/commands/CommandShapes.h"

// A file sent into a conversation with its description as the chat's
// attachment sender built it ("mimetype", "filename", "filesize", "image").
class AttachmentSendCommand : public EcapiCommandRecord<AttachmentSendCommand> {
 public:
  AttachmentSendCommand(std::string convid, std::string path, JsonBuilder attachmentMeta, std::string message,
                        std::string action = "im_send_attachment")
      : actionName(std::move(action)), convid(std::move(convid)), path(std::move(path)),
        attachmentMeta(std::move(attachmentMeta)), message(std::move(message)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::string convid;
  std::string path;
  JsonBuilder attachmentMeta;
  std::string message;
};

// The transfer records: one message of a conversation; each fixes its own
// action.
template <class Self>
class AttachmentTransferCommand : public EcapiCommandRecord<Self> {
 public:
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override {
    JsonBuilder dict = actionDict(actionName, "convid", convid);
    dict.set("message_index", messageIndex);
    return dict;
  }
  std::string actionName;
  std::string convid;
  uint32_t messageIndex;

 protected:
  AttachmentTransferCommand(const char *action, std::string convid, uint32_t messageIndex)
      : actionName(action), convid(std::move(convid)), messageIndex(messageIndex) {}
};

class AttachmentDownloadCommand : public AttachmentTransferCommand<AttachmentDownloadCommand> {
 public:
  AttachmentDownloadCommand(std::string convid, uint32_t messageIndex)
      : AttachmentTransferCommand("im_attachment_download", std::move(convid), messageIndex) {}
};

class AttachmentDownloadCancelCommand : public AttachmentTransferCommand<AttachmentDownloadCancelCommand> {
 public:
  AttachmentDownloadCancelCommand(std::string convid, uint32_t messageIndex)
      : AttachmentTransferCommand("im_attachment_download_cancel", std::move(convid), messageIndex) {}
};

class AttachmentUploadCancelCommand : public AttachmentTransferCommand<AttachmentUploadCancelCommand> {
 public:
  AttachmentUploadCancelCommand(std::string convid, uint32_t messageIndex)
      : AttachmentTransferCommand("im_attachment_upload_cancel", std::move(convid), messageIndex) {}
};

class AttachmentUploadRetryCommand : public AttachmentTransferCommand<AttachmentUploadRetryCommand> {
 public:
  AttachmentUploadRetryCommand(std::string convid, uint32_t messageIndex)
      : AttachmentTransferCommand("im_attachment_upload_retry", std::move(convid), messageIndex) {}
};

class AttachmentFileNotFoundCommand : public AttachmentTransferCommand<AttachmentFileNotFoundCommand> {
 public:
  AttachmentFileNotFoundCommand(std::string convid, uint32_t messageIndex)
      : AttachmentTransferCommand("im_attachment_file_not_found", std::move(convid), messageIndex) {}
};

// The part of a picture the avatar editor chose.
struct CropRect {
  double x = 0, y = 0, width = 0, height = 0;
  // {"x", "y", "w", "h"}, each rounded to a whole number with halves away
  // from zero and written as a JSON integer, which is what the core reads.
  JsonBuilder toDict() const;
};

class AccountSetAvatarCommand : public EcapiCommandRecord<AccountSetAvatarCommand> {
 public:
  AccountSetAvatarCommand(std::string path, CropRect crop, std::string action = "account_set_avatar")
      : actionName(std::move(action)), path(std::move(path)), crop(crop) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::string path;
  CropRect crop;
};

class AccountUnsetAvatarCommand : public ActionOnlyCommand<AccountUnsetAvatarCommand> {
 public:
  explicit AccountUnsetAvatarCommand(std::string action = "account_unset_avatar")
      : ActionOnlyCommand(std::move(action)) {}
};

// An avatar file the core named and the screens could not load: "UID-" and
// a user id, or "ImConvId-" and a conversation id.
class AvatarNotFoundCommand : public EcapiCommandRecord<AvatarNotFoundCommand> {
 public:
  explicit AvatarNotFoundCommand(std::string target) : actionName("im_avatar_file_not_found"), target(std::move(target)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override { return actionDict(actionName, "target", target); }
  std::string actionName;
  std::string target;
};
