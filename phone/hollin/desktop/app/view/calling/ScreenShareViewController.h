#pragma once
// The sheet from which the user picks what to share in a call: the
// screens under one heading, the shareable windows under another; a click
// on an entry hands its capture source to the video engine, then asks the
// core to start sharing, and closes the sheet. Under Wayland without an X
// server to list, the one entry opens the desktop portal's own chooser and
// the picture comes over PipeWire. Stopping a share is the call toolbar's.

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <memory>
#include <vector>

#include "phone/hollin/desktop/app/view/calling/ShareInfo.h"

class CallViewModel;
class ScreenCastPortal;

class ScreenShareViewController : public QDialog {
  Q_OBJECT
 public:
  static constexpr int headingHeight = 30;
  static constexpr int entryHeight = 48;

  explicit ScreenShareViewController(QWidget *parent = nullptr);
  ~ScreenShareViewController() override;

  std::weak_ptr<CallViewModel> viewModel;

  const std::vector<ShareInfo> &screens() const { return screens_; }
  const std::vector<ShareInfo> &windows() const { return windows_; }
  QTableWidget *screenShareTable() const { return table_; }
  QPushButton *closeButton() const { return closeButton_; }
  // The portal's failure, shown until the next try; hidden otherwise.
  QLabel *failureText() const { return failure_; }

  // Lists anew and reloads the table (also at every appearance).
  void reload();
  // Dismisses the sheet without sharing anything.
  void cancelPressed();

 protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;

 private:
  void reloadTable();
  void rowClicked(int row);
  void shareEntry(const ShareInfo &entry);
  void startPortal();
  QWidget *headingRow(const QString &text);
  QWidget *entryRow(const ShareInfo &entry, bool divider);

  QTableWidget *table_;
  QPushButton *closeButton_;
  QLabel *failure_;
  std::vector<ShareInfo> screens_;
  std::vector<ShareInfo> windows_;
  ScreenCastPortal *portal_ = nullptr;
};
