// Access to the microphone and camera: what a request does for each status
// (the desktop's own answer is "allow"), with the status and the alert
// replaced so that the other answers can be reached without a dialog.
#include "phone/hollin/desktop/app/signin/QZPermissions.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_permissions.h"

namespace {

TEST(QZPermissions, TheDesktopAllowsBothDevicesAndAnswersAtOnce) {
  UiLogCapture log;
  QZPermissions desktop;
  for (auto type : {QZPermissions::MediaType::audio, QZPermissions::MediaType::video}) {
    EXPECT_EQ(desktop.permissionStatus(type), "allow");
    std::optional<bool> answer;
    desktop.getPermission(type, [&](bool granted) { answer = granted; });
    EXPECT_EQ(answer, std::optional<bool>(true));
  }
  std::string text = log.text();
  EXPECT_NE(text.find("Asked for audio permission, but already granted"), std::string::npos) << text;
  EXPECT_NE(text.find("Asked for video permission, but already granted"), std::string::npos) << text;
}

TEST(QZPermissions, ARequestFollowsTheStatus) {
  struct Row {
    const char *status;
    std::optional<bool> answer;
    size_t alerts;
  } rows[] = {
      {"allow", true, 0},
      {"deny", false, 1},       // the settings alert first, then false
      {"restrict", std::nullopt, 0},  // no alert and no answer
  };
  for (const Row &row : rows) {
    ScriptedPermissions permissions(row.status);
    std::optional<bool> answer;
    size_t alertsAtAnswer = 0;
    permissions.getPermission(QZPermissions::MediaType::audio, [&](bool granted) {
      answer = granted;
      alertsAtAnswer = permissions.alerts.size();
    });
    EXPECT_EQ(answer, row.answer) << row.status;
    EXPECT_EQ(permissions.alerts.size(), row.alerts) << row.status;
    if (answer) {
      EXPECT_EQ(alertsAtAnswer, row.alerts) << row.status << ": answered before the alert";
    }
  }
}

// The alerts reach the runner the object was made with, with their words,
// icon and buttons; made without one, it takes the second button.
TEST(QZPermissions, AlertsGoToTheRunnerItWasMadeWith) {
  UiLogCapture log;
  QZPermissions silent;
  silent.showSysPrefAlert(QZPermissions::MediaType::audio);
  EXPECT_NE(log.text().find("No one shows the alert; taking its second button"), std::string::npos) << log.text();

  std::vector<PermissionAlert> shown;
  QZPermissions permissions([&](const PermissionAlert &alert) {
    shown.push_back(alert);
    return true;
  });
  permissions.showSysPrefAlert(QZPermissions::MediaType::video);
  permissions.showCallRejectedAlert("Ann");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].iconName, "privacy-cameraservices");
  EXPECT_TRUE(shown[1].iconName.isEmpty());
  for (const PermissionAlert &alert : shown) {
    EXPECT_FALSE(alert.title.isEmpty() || alert.text.isEmpty() || alert.first.isEmpty() || alert.second.isEmpty());
    EXPECT_FALSE(alert.title.contains("macos_permissions")) << alert.title.toStdString();
  }
  EXPECT_TRUE(shown[1].title.contains("Ann")) << shown[1].title.toStdString();
  EXPECT_NE(log.text().find("User clicked to open system preferences"), std::string::npos) << log.text();
}

}  // namespace
