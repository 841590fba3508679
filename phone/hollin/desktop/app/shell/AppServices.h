#pragma once
// The process-wide services the application offers its screens and menus
// beside the windows: a dial URL handed to the program goes to the core
// (again, a bounded number of times, while the core refuses it), the help
// page, and the feedback mail composed once the core has uploaded the logs.

#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "phone/hollin/desktop/app/helpers/UrlOpener.h"

namespace AppServices {

// The first attempt after this long, the next ones this far apart, and
// this many in all.
struct DialSchedule {
  int firstMs = 1000;
  int retryMs = 2000;
  int attempts = 5;
};
// Sends "dial_uri" with the whole text from a background queue; the URL is
// logged as scheme and host only (meeting links carry passcodes).
void handleGetURLEvent(const std::optional<std::string> &url, DialSchedule schedule = {});

// The support page: the table's "support_url_mac" when there is one, else
// the built-in help page; opened only as https with a host.
QString helpAddress();
void showHelp(const UrlOpener &opener);

// The feedback mail: the five values of its subject, in their order.
struct FeedbackValues {
  std::string platform, version, user, time, uploadId;
};
// The mailto: URL with the subject and the body percent-encoded.
QString feedbackMailUrl(const FeedbackValues &values);
// Asks the core to upload the logs off the main thread; with the upload id
// it composes the mail in the user's mail program. `user` is read on the
// main thread when the answer is there.
void sendFeedback(UrlOpener opener, std::function<std::string()> user);

}  // namespace AppServices
