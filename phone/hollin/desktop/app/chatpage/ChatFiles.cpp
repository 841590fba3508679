/*
 * Decides which local files the chat page may reach. A path is first resolved to its canonical
 * form and must be a regular file inside a store folder; an attachment must also be the file its
 * message holds, as told by the lookup or else by the core. Files a desktop would run are refused
 * last. On success callers get the canonical path and should use that one, on refusal the reason
 * is in *why.
 */
#include "phone/hollin/desktop/app/chatpage/ChatFiles.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include "phone/common/datafolder/data_folder.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "phone/hollin/desktop/app/replies/Requests.h"

namespace {

QString baseFolder() {
  path base;
  if (!path_init_base_dir(&base)) return {};
  char text[PATH_CHARS * 4];
  path_cstr(&base, text, sizeof text);
  return QString::fromUtf8(text);
}

// The slash keeps a neighbour out: with root /a/store, /a/store2/x doesn't match. A folder that
// doesn't exist has an empty canonical path and must be refused, or the bare "/" would match every
// absolute path.
bool inside(const QString &canonical, const QString &folder) {
  const QString root = QFileInfo(folder).canonicalFilePath();
  return !root.isEmpty() && canonical.startsWith(root + "/");
}

// Files a desktop would run rather than show.
bool runsWhenOpened(const QString &canonical) {
  struct stat st {};
  // A file that can't be examined counts as one that runs, here and when opening it fails below.
  if (stat(QFile::encodeName(canonical).constData(), &st) != 0) return true;
  if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
  static const QStringList risky = {"desktop", "sh",  "bash", "zsh", "csh", "py",  "pl",       "rb",  "php",
                                    "js",      "jar", "exe",  "bat", "cmd", "com", "appimage", "run", "bin",
                                    "deb",     "rpm", "msi",  "ps1", "vbs", "command", "tool",  "lnk", "url"};
  if (risky.contains(QFileInfo(canonical).suffix().toLower())) return true;
  QFile f(canonical);
  if (!f.open(QIODevice::ReadOnly)) return true;
  const QByteArray head = f.read(2);
  return head == "#!";
}

// Asks for a single message starting at the index, yet still compares index and type, so a reply
// holding something else yields no path.
std::optional<QString> coreAttachmentPath(const QString &convId, uint32_t index) {
  std::optional<std::string> reply = IMMessagesRequest(convId.toStdString(), index, 1).getRawResponseString();
  if (!reply) return std::nullopt;
  std::optional<JsonDocument> read = jsonDataToDocument(*reply, "im_messages");
  if (!read) return std::nullopt;
  for (JsonView m : read->root().object().find("results").array()) {
    JsonObjectView o = m.object();
    if (!o || jsonInt64(o.find("index")) != int64_t{index} || jsonUInt32(o.find("type")) != 14u) continue;
    if (std::optional<std::string_view> p = o.find("payload").object().find("path").string())
      return QString::fromUtf8(p->data(), static_cast<qsizetype>(p->size())).remove("file://");
  }
  return std::nullopt;
}

}  // namespace

ChatFiles::ChatFiles(QStringList storeFolders, AttachmentLookup lookup)
    : folders_(std::move(storeFolders)), lookup_(std::move(lookup)) {}

QStringList ChatFiles::storeFolders() const {
  // Folders given to the constructor replace the default ones instead of adding to them.
  if (!folders_.isEmpty()) return folders_;
  const QString base = baseFolder();
  if (base.isEmpty()) return {};
  return {base + "/store", base + "/avatars"};
}

std::optional<QString> ChatFiles::readableStoreFile(const QString &path, QString *why) const {
  const QFileInfo info(path);
  const QString canonical = info.canonicalFilePath();
  // canonicalFilePath() is empty for a missing file or a dangling link; a folder has one, so
  // isFile() is needed too.
  if (canonical.isEmpty() || !QFileInfo(canonical).isFile()) {
    *why = "not a file";
    return std::nullopt;
  }
  for (const QString &folder : storeFolders())
    if (inside(canonical, folder)) return canonical;
  *why = "outside the store";
  return std::nullopt;
}

std::optional<QString> ChatFiles::attachmentPath(const QString &convId, uint32_t index) const {
  return lookup_ ? lookup_(convId, index) : coreAttachmentPath(convId, index);
}

std::optional<QString> ChatFiles::openableAttachment(const QString &pagePath, const QString &convId, uint32_t index,
                                                     QString *why) const {
  std::optional<QString> file = readableStoreFile(pagePath, why);
  if (!file) return std::nullopt;
  std::optional<QString> held = attachmentPath(convId, index);
  // Both sides are compared in canonical form, so different spellings of one file match. If the
  // held file is gone its path is empty and can't equal *file.
  if (!held || QFileInfo(*held).canonicalFilePath() != *file) {
    *why = "not the file of this message";
    return std::nullopt;
  }
  if (runsWhenOpened(*file)) {
    *why = "a program or script";
    return std::nullopt;
  }
  return file;
}

std::optional<QString> ChatFiles::openableStoreFile(const QString &path, QString *why) const {
  std::optional<QString> file = readableStoreFile(path, why);
  if (file && runsWhenOpened(*file)) {
    *why = "a program or script";
    return std::nullopt;
  }
  return file;
}
