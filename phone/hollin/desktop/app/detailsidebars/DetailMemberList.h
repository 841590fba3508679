#pragma once
// A group's members as one painted list sized to all its rows (the pane
// around it scrolls: it is the list's scroll delegate). A press of either button on a row is handed to the
// delegate with the row's member and goes no further; the row is
// highlighted until the delegate returns. Rows are redrawn when a shown
// avatar's picture arrives.

#include <QListView>
#include <memory>
#include <optional>
#include <vector>

#include "phone/hollin/desktop/app/detailsidebars/DetailMemberCell.h"
#include "phone/hollin/desktop/app/view/customviews/ScrollViews.h"

class ListAdapter;

class DetailMemberList : public QZListView {
 public:
  explicit DetailMemberList(QWidget *parent = nullptr);
  ~DetailMemberList() override;

  DetailMemberCellDelegate *delegate = nullptr;

  void setMembers(std::vector<GroupDetailSidebarViewModel::Member> members);
  const std::vector<GroupDetailSidebarViewModel::Member> &members() const { return members_; }
  // The row the delegate is being told of, -1 otherwise.
  int highlightedRow() const { return highlighted_; }
  // Where a row lies in the viewport.
  QRect rowRect(size_t row) const;

 protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseDoubleClickEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;

 private:
  class AvatarWatch;
  void watchAvatars(bool on);
  std::vector<GroupDetailSidebarViewModel::Member> members_;
  ListAdapter *adapter_;
  std::shared_ptr<AvatarWatch> avatarWatch_;
  int highlighted_ = -1;
};
