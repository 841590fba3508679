#pragma once
// Which files the chat page may reach. Pages name files by paths the core
// wrote; a path counts only when it is the file the core's store holds for
// that message: canonical, a regular file, inside a store folder, and not
// something that would run when opened. A value: the page's profile is
// made with one, and the page, its view and its bridge read that one.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

class ChatFiles {
 public:
  // The path the core's store holds for the attachment of (convId, index),
  // "file://" stripped; none when the core names no file.
  using AttachmentLookup = std::function<std::optional<QString>(const QString &convId, uint32_t index)>;

  // The core's store: the data folder's store and avatar folders, the
  // attachment's path asked of the core.
  ChatFiles() = default;
  // Tests point the checks at folders of their own (none: the core's), and
  // answer for a core without the attachment server (empty: the core).
  ChatFiles(QStringList storeFolders, AttachmentLookup lookup);

  // The folders the core keeps downloaded attachments and avatars in.
  QStringList storeFolders() const;

  // The canonical path of a store file the page may show (images, avatars);
  // none, with the reason in *why, for anything else.
  std::optional<QString> readableStoreFile(const QString &path, QString *why) const;

  std::optional<QString> attachmentPath(const QString &convId, uint32_t index) const;

  // The file to hand to the desktop for the page's (path, convId, index):
  // the page's path must be the store's file of that message and safe to
  // open. None, with the reason, otherwise.
  std::optional<QString> openableAttachment(const QString &pagePath, const QString &convId, uint32_t index,
                                            QString *why) const;

  // A store file the context menu may open or copy: as above, without the
  // message it belongs to.
  std::optional<QString> openableStoreFile(const QString &path, QString *why) const;

 private:
  QStringList folders_;
  AttachmentLookup lookup_;
};
