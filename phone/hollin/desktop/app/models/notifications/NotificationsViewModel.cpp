/*
 * Fetches the core's notifications since a given sequence and words them as notices or alerts. A
 * model event first becomes a broadcast that names the sequence to fetch from. getNotifications
 * and getAlertFromNotifications then send the request away from the main queue or on the caller's
 * thread, and hand the results to showNotifications or showAlerts on the main queue. The view
 * model is held weakly on the way, so a reply that comes after its end is dropped. Both showing
 * methods take their upload error texts from uploadError, while chatText serves the chat notices.
 */
#include "phone/hollin/desktop/app/models/notifications/NotificationsViewModel.h"

#include <QDateTime>
#include <QLocale>

#include "phone/hollin/desktop/app/chatpage/InterstitialRenderer.h"
#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "phone/hollin/desktop/app/ecapi/commands/AttachmentCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "phone/hollin/desktop/app/states/CallEnumerations.h"
#include "phone/hollin/desktop/app/states/ImEnumerations.h"

namespace {
constexpr const char *tag = "VIEWMODEL";
using Attachment = EcapiNotifications::AttachmentNotification;
using Conference = EcapiNotifications::ConferenceNotification;
using Im = EcapiNotifications::ImNotification;

QString localized(const char *key) { return l10n::localized(QString::fromLatin1(key)); }
QString format(const char *key, const L10nArgs &args) { return l10n::format(localized(key), args); }

// The title and text of an upload error; nothing for another state.
bool uploadError(const Attachment &a, QString *title, QString *text) {
  const QString size = l10n::fileSize(a.message.metadata.fileSize);
  switch (a.message.state) {
    case AttachmentState::quotaExceeded:
      *title = localized("attachments_notEnoughCloudStorage_title");
      *text = format("attachments_notEnoughCloudStorage_text", {size});
      return true;
    case AttachmentState::refused:
      *title = localized("attachments_uploadForbidden_title");
      *text = localized("attachments_uploadForbidden_text");
      return true;
    case AttachmentState::tooLarge:
      *title = localized("attachments_fileTooLarge_title");
      *text = format("attachments_fileTooLarge_text", {size, l10n::fileSize(a.message.maxFileSize)});
      return true;
    case AttachmentState::fileNotFound:
      *title = localized("attachments_fileNotFound_title");
      *text = localized("attachments_fileNotFound_text");
      return true;
    // title and text stay untouched here, so callers must look at the result before using them.
    default:
      return false;
  }
}

QString shortTime(int64_t seconds) {
  return QLocale().toString(QDateTime::fromSecsSinceEpoch(seconds).time(), QLocale::ShortFormat);
}

// A missing payload gives an empty text, which chatText takes as a sign to use the file name.
QString oneLine(const std::optional<Im::Message::StringPayload> &payload) {
  if (!payload) return QString();
  return QString::fromStdString(payload->content).replace(QLatin1Char('\n'), QLatin1Char(' ')).trimmed();
}

// Words a message in one of two ways: text and attachments from their payloads, with the sender's
// name in a group, everything else through the interstitial renderer. fn is only the caller's name
// for the log.
QString chatText(const Im &n, const std::string &fn) {
  const Im::Message &m = n.message;
  QString text;
  if (m.type == MessageType::text || m.type == MessageType::attachment) {
    text = oneLine(m.stringPayload);
    if (m.type == MessageType::attachment) {
      // The message's own text comes first, then the file name, and with neither the argument is
      // empty.
      const QString argument = !text.isEmpty() ? text
                               : m.attachmentPayload ? QString::fromStdString(m.attachmentPayload->fileName)
                                                     : QString();
      const std::string mime = m.attachmentPayload ? m.attachmentPayload->mimeType : std::string();
      // image/png gives image. Without a mime type the list is empty and value(0) returns an empty
      // string instead of failing, so the attachment counts as a file.
      const QString top = QString::fromStdString(mime).split(QLatin1Char('/'), Qt::SkipEmptyParts).value(0);
      text = format(top == QLatin1String("image") ? "messages_interst_attachment_image_short"
                                                  : "messages_interst_attachment_file_short",
                    {argument});
    }
    // Without a string payload, as can happen for an attachment, -1 is looked up as the sender.
    const int64_t origin = m.stringPayload ? m.stringPayload->origin : -1;
    auto member = n.memberList.find(origin);
    // The sender is named only in a group and only when the member list knows the index; otherwise
    // the bare text is returned.
    if (n.conversation.type == ConversationType::group && member != n.memberList.end())
      text = format("notification_duologue_with_message", {QString::fromStdString(member->second), text});
    return text;
  }
  if (!m.intersticePayload) {
    logError(tag, fn, "No payload given for message.");
    return localized("messages_interst_unsupportedMessage");
  }
  std::map<int64_t, std::pair<QString, QString>> members;
  for (const auto &[index, name] : n.memberList) {
    const QString full = QString::fromStdString(name);
    // Full name and first word: "Ann Lee" gives Ann Lee and Ann. Skipping empty parts keeps a
    // leading space from giving an empty first name.
    members[index] = {full, full.section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty)};
  }
  return InterstitialRenderer::renderShort(m.intersticePayload.get(), members, n.selfIndex);
}
}  // namespace

void NotificationsViewModel::modelChanged(NotificationsModel::NotificationsProperties property, const EventData &) {
  if (property != NotificationsModel::NotificationsProperties::couldRetrieveNotifications) return;
  // The broadcast carries the old start, and only then does the start move up. With 5 kept and the
  // model at 9, listeners are told 5, and the next event will carry 9.
  broadcastFrom(this, Broadcasts::couldRetrieveNotification(), NotificationFetch{changeSeqToFetch});
  changeSeqToFetch = model->changeSeq;
}

void NotificationsViewModel::getNotifications(int64_t since) {
  std::weak_ptr<NotificationsViewModel> weak = weak_from_this();
  globalQueue(DispatchQos::defaultQos).async([weak, since] {
    std::optional<EcapiNotifications> reply = NotificationsRequest(since).send();
    if (!reply) return;
    // Shared, so that the queued lambda can be copied without copying the results.
    auto results = std::make_shared<std::vector<EcapiNotifications::Notification>>(std::move(reply->results));
    MainQueue::shared().async([weak, results] {
      if (std::shared_ptr<NotificationsViewModel> self = weak.lock()) self->showNotifications(*results);
    });
  });
}

// The request is sent on the calling thread, which waits for the reply; only the showing moves to
// the main queue.
void NotificationsViewModel::getAlertFromNotifications(int64_t since) {
  std::optional<EcapiNotifications> reply = NotificationsRequest(since).send();
  if (!reply) return;
  auto results = std::make_shared<std::vector<EcapiNotifications::Notification>>(std::move(reply->results));
  std::weak_ptr<NotificationsViewModel> weak = weak_from_this();
  MainQueue::shared().async([weak, results] {
    if (std::shared_ptr<NotificationsViewModel> self = weak.lock()) self->showAlerts(*results);
  });
}

void NotificationsViewModel::showNotifications(const std::vector<EcapiNotifications::Notification> &results) {
  const std::string fn = "getNotifications(since:)";
  for (const EcapiNotifications::Notification &n : results) {
    if (const auto *a = std::get_if<Attachment>(&n)) {
      QString title, text;
      if (!uploadError(*a, &title, &text)) {
        logInfo(tag, fn, "Unhandled attachment error state: " + std::to_string(a->message.state));
        return;
      }
      logInfo(tag, fn, "Showing attachment error for state: " + std::to_string(a->message.state));
      // This notice takes its title from the error, where a chat message's notice below takes it
      // from the conversation.
      broadcastFrom(this, Broadcasts::imNotification(),
                    ChatNotice{.title = title.toStdString(),
                               .convid = a->conversation.id,
                               .message = text.toStdString(),
                               .type = MessageType::attachment});
    } else if (const auto *c = std::get_if<Conference>(&n)) {
      QString message;
      // A meeting about to start shows its start time only, a running one both start and end.
      if (c->state == SCHEDULED_CONF_SOON) {
        message = format("notification_meeting_soon_time", {shortTime(c->startTime)});
      } else if (c->state == SCHEDULED_CONF_NOW) {
        message = format("notification_meeting_started_times", {shortTime(c->startTime), shortTime(c->endTime)});
      } else {
        logError(tag, fn, "We do not display this conference state (" + std::to_string(c->state));
        return;
      }
      broadcastFrom(this, Broadcasts::conferenceNotification(), MeetingNotice{c->label, message.toStdString()});
    } else if (const auto *im = std::get_if<Im>(&n)) {
      broadcastFrom(this, Broadcasts::imNotification(),
                    ChatNotice{.title = im->conversation.title,
                               .convid = im->conversation.id,
                               .message = chatText(*im, fn).toStdString(),
                               .type = im->message.type,
                               .msgid = im->message.index});
    }
  }
}

void NotificationsViewModel::showAlerts(const std::vector<EcapiNotifications::Notification> &results) {
  const std::string fn = "getAlertFromNotifications(since:)";
  for (const EcapiNotifications::Notification &n : results) {
    const auto *a = std::get_if<Attachment>(&n);
    // Only upload errors ask the user something here; other kinds are passed over.
    if (!a) continue;
    UploadErrorAlert alert;
    if (!uploadError(*a, &alert.title, &alert.text)) return;
    alert.buttons[0] = localized("dialog_retry");
    alert.buttons[1] = localized("dialog_delete_button");
    alert.buttons[2] = localized("dialog_cancel");
    // Without a runAlert no command is sent, so the upload is neither retried nor cancelled.
    if (!runAlert) {
      logError(tag, fn, "No one shows the upload error alert; leaving the upload as it is");
      continue;
    }
    logInfo(tag, fn, "Showing attachment error for state: " + std::to_string(a->message.state));
    // The loop waits for the answer, so the alerts come one after another. Any answer but retry or
    // remove sends nothing, which leaves the upload as it was.
    const int response = runAlert(alert);
    const std::string where = std::to_string(a->message.index) + " in " + a->conversation.id;
    if (response == UploadErrorAlert::retry) {
      logInfo(tag, fn, "User attempting to retry uploading message " + where);
      AttachmentUploadRetryCommand(a->conversation.id, a->message.index).send();
    } else if (response == UploadErrorAlert::remove) {
      logInfo(tag, fn, "User attempting to cancel uploading message " + where);
      AttachmentUploadCancelCommand(a->conversation.id, a->message.index).send();
    }
  }
}
