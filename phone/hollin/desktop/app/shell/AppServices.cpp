#include "phone/hollin/desktop/app/shell/AppServices.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <chrono>
#include <memory>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/ecapi/EcapiAction.h"
#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"

#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "phone/hollin/desktop/app/states/VersionQuery.h"

#ifndef QZ_SUPPORT_HELP_URL
#error "the build sets QZ_SUPPORT_HELP_URL"
#endif
#ifndef QZ_SUPPORT_ADDRESS
#error "the build sets QZ_SUPPORT_ADDRESS"
#endif

namespace AppServices {

namespace {

using Clock = std::chrono::steady_clock;

// Attempts keep their times from the event (1, 3, 5, ... seconds): a slow
// refusal does not push the later ones back.
void attemptDial(const std::string &url, DialSchedule schedule, int attempt, Clock::time_point event) {
  const auto due = event + std::chrono::milliseconds(schedule.firstMs + (attempt - 1) * schedule.retryMs);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
  QTimer::singleShot(std::max<int64_t>(0, left), QCoreApplication::instance(), [url, schedule, attempt, event] {
    // The earlier attempts may meet a core not yet up and are kept quiet;
    // the last one's refusal is told as any dial's, since no call will show.
    if (attempt >= schedule.attempts && CallHelper::shared().viewModel) {
      CallHelper::shared().viewModel->startCall(DialURICommand(url));
      return;
    }
    globalQueue(DispatchQos::background).async([url, schedule, attempt, event] {
      bool sent = true;
      try {
        DialURICommand(url).thowingSend();
      } catch (...) {
        sent = false;
      }
      if (sent || attempt >= schedule.attempts) return;
      MainQueue::shared().async([url, schedule, attempt, event] { attemptDial(url, schedule, attempt + 1, event); });
    });
  });
}

}  // namespace

void handleGetURLEvent(const std::optional<std::string> &url, DialSchedule schedule) {
  const char *function = "handleGetURLEvent(event:replyEvent:)";
  if (!url || url->empty()) {
    logInfo("APP-DELEGATE", function, "Got URL event, but could not parse URL");
    return;
  }
  logInfo("APP-DELEGATE", function, "Attempting to dial " + uriSummary(*url) + " as URI...");
  attemptDial(*url, schedule, 1, Clock::now());
}

QString helpAddress() {
  if (std::optional<QString> address = l10n::localizedIfPresent("support_url_mac")) return *address;
  return QStringLiteral(QZ_SUPPORT_HELP_URL);
}

void showHelp(const UrlOpener &opener) {
  const QString address = helpAddress();
  // The opener hands the URL to the desktop, which is quick; the rule of
  // service URLs (https with a host, read strictly) decides.
  if (opener.openServiceUrl(address))
    logInfo("VIEW", "showHelp", "Successfully opened Quorvane support portal in browser");
}

QString feedbackMailUrl(const FeedbackValues &v) {
  auto q = [](const std::string &s) { return QString::fromStdString(s); };
  const QString subject = l10n::localizedFormat("feedback_mail_subject",
                                                {q(v.platform), q(v.version), q(v.user), q(v.time), q(v.uploadId)});
  const QString body = l10n::localized("feedback_mail_text");
  auto encode = [](const QString &s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); };
  return "mailto:" + QString(QZ_SUPPORT_ADDRESS) + "?subject=" + encode(subject) + "&body=" + encode(body);
}

void sendFeedback(UrlOpener opener, std::function<std::string()> user) {
  logInfo("VIEW", "sendFeedback()", "Uploading logs and sending feedback");
  // The upload can take long: the window stays responsive meanwhile.
  // The uploaded logs' id and the version, once the upload was taken.
  auto upload = []() -> std::optional<std::pair<std::string, std::string>> {
    std::optional<SendFeedbackResponse> reply = SendFeedbackRequest().send();
    if (!reply || reply->ocrID.empty()) return std::nullopt;
    return std::pair(reply->ocrID, fetchVersionState().versionString.value_or(""));
  };
  runOnWorkerThenMain(globalQueue(DispatchQos::userInitiated), upload, [opener = std::move(opener), user](const auto &uploaded) {
    if (!uploaded) return;
    const auto &[id, versionText] = *uploaded;
    const QDateTime now = QDateTime::currentDateTime();
    const QLocale locale;
    FeedbackValues values{"Linux", versionText, user ? user() : std::string(),
                          (locale.toString(now.time(), QLocale::ShortFormat) + " " +
                           locale.toString(now.date(), QLocale::ShortFormat))
                              .toStdString(),
                          id};
    opener.openLink(feedbackMailUrl(values));
  });
}

}  // namespace AppServices
