#pragma once
// What the user sees of the core's notifications: a grown change sequence
// is announced to the main window, which asks for the new notifications
// either as broadcasts it turns into desktop notifications (chat messages,
// meetings, upload errors) or, while the user looks at the application,
// as alerts for upload errors whose buttons retry or delete the upload.

#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "phone/hollin/desktop/app/models/events/Event.h"
#include "phone/hollin/desktop/app/models/notifications/NotificationsModel.h"
#include "phone/hollin/desktop/app/replies/EcapiNotifications.h"

struct UploadErrorAlert {
  QString title, text;
  QString buttons[3];
  enum Response { retry = 1000, remove = 1001, cancel = 1002 };
};
// Shows the alert modally and answers 1000 plus the clicked button's index.
using UploadErrorAlertRunner = std::function<int(const UploadErrorAlert &)>;

class NotificationsViewModel : public std::enable_shared_from_this<NotificationsViewModel> {
 public:
  explicit NotificationsViewModel(std::shared_ptr<NotificationsModel> model) : model(std::move(model)) {}

  std::shared_ptr<NotificationsModel> model;
  bool initialised = false;
  int64_t changeSeqToFetch = 0;
  // Set by the screen's edge; tests answer the alert themselves.
  UploadErrorAlertRunner runAlert;

  void modelChanged(NotificationsModel::NotificationsProperties property, const EventData &data);
  void getNotifications(int64_t since);
  void getAlertFromNotifications(int64_t since);

  // The main-queue halves, given a fetched batch.
  void showNotifications(const std::vector<EcapiNotifications::Notification> &results);
  void showAlerts(const std::vector<EcapiNotifications::Notification> &results);
};
