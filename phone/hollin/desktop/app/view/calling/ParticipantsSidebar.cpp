/*
 * Builds the list of call participants and carries a removal from the row's button to a
 * confirmation. refresh() copies the call's participants into the list model, then puts a cell
 * widget on each row and fills it from the view model. A press on a cell's remove button goes to
 * the controller through ParticipantCellDelegate, which opens a popover anchored at that cell.
 * Only the popover's own button reports hangupConfirmed, so nothing is removed by the first click.
 * Cells and popover carry the participant's id, not just a row number, so a list that changes
 * meanwhile does not change whom they mean.
 */
#include "phone/hollin/desktop/app/view/calling/ParticipantsSidebar.h"

#include <QHBoxLayout>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/IsolatedName.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/CallViewModel.h"
#include "phone/hollin/desktop/app/view/calling/CallButtons.h"
#include "phone/hollin/desktop/app/view/calling/CallImages.h"
#include "phone/hollin/desktop/app/view/calling/PopoverWindow.h"
#include "phone/hollin/desktop/app/view/lists/ListAdapter.h"

namespace {
constexpr const char *tag = "VIEW";
constexpr int rowHeight = 32;

// The rows are widgets: the list only gives each its place.
class ParticipantRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter *, const QStyleOptionViewItem &, const QModelIndex &) const override {}
  // The width follows the view and the height is fixed, whatever the row holds. The table's
  // uniform item sizes rely on this: a height that varied by row would be ignored.
  QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override {
    return QSize(option.rect.width(), rowHeight);
  }
};

std::string idName(uint32_t id, const QString &name) {
  return std::to_string(id) + " (" + name.toStdString() + ")";
}
}  // namespace

// A new cell has no id, row or delegate, and a press on its button does nothing but log until
// fill() has set them.
ParticipantMemberCell::ParticipantMemberCell(QWidget *parent)
    : QWidget(parent),
      name(new QLabel(this)),
      hangupButton(imageBoxButton("hangup", QColor(200, 60, 60), "hangupButton",
                                  l10n::localized("call_participants_kick_tooltip"), this)),
      muteButtonImage(new QLabel(this)) {
  // Names come from the service: never read as markup.
  name->setTextFormat(Qt::PlainText);
  name->setObjectName("name");
  muteButtonImage->setFixedSize(24, 24);
  auto *layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 2, 8, 2);
  layout->addWidget(name, 1);
  layout->addWidget(muteButtonImage);
  layout->addWidget(hangupButton);
}

void ParticipantMemberCell::setPermittedActions(uint32_t bits) {
  hangupButton->action = weakAction(this, &ParticipantMemberCell::hangupPressed);
  pressFeedback(hangupButton);
  // One bit of the mask decides: without kickParticipants the button is hidden, whatever other
  // bits are set.
  hangupButton->setVisible((bits & CallPermittedActions::kickParticipants) != 0);
}

void ParticipantMemberCell::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // The text is looked up again at each showing, so the cell does not stay with the one it was
  // built with.
  hangupButton->setToolTip(l10n::localized("call_participants_kick_tooltip"));
}

void ParticipantMemberCell::hangupPressed() {
  // A cell without an id is logged as 0; the line below still refuses to act on it.
  logInfo(tag, "hangupPressed()", "Participants: user clicked kick participant " + idName(id.value_or(0), name->text()));
  if (delegate && id) delegate->hangupRequested(*id, name->text(), this);
}

ParticipantHangupPopover::ParticipantHangupPopover(QWidget *parent)
    : QWidget(parent),
      removeNameText(new QLabel(this)),
      removeButton(textBoxButton(l10n::localized("call_kickParticipant_button"), QColor(200, 60, 60), "removeButton",
                                 this)) {
  removeNameText->setTextFormat(Qt::PlainText);
  removeNameText->setWordWrap(true);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(removeNameText);
  layout->addWidget(removeButton);
  removeButton->action = weakAction(this, &ParticipantHangupPopover::removePressed);
  setMinimumWidth(200);
}

void ParticipantHangupPopover::open(QPointer<ParticipantHangupPopover> &slot, QWidget *anchor, uint32_t id,
                                    const QString &name, ParticipantConfirmHangupDelegate *delegate,
                                    const QRect &at) {
  // The slot holds one popover at a time. It is a QPointer, so it turns null by itself once the
  // old content is destroyed, and both checks are needed: content may exist before it has a
  // window.
  if (slot && slot->popover) slot->popover->close();
  slot = new ParticipantHangupPopover;
  slot->delegate = delegate;
  slot->id = id;
  slot->name = name;
  // The id, name and delegate must be set before this, because present() writes the name into the
  // question at once.
  slot->present(anchor, at);
}

PopoverWindow *ParticipantHangupPopover::present(QWidget *anchor, const QRect &at) {
  popover = new PopoverWindow(this, anchor->window());
  // The popover's layout makes this widget a child of the window, so closing the window also
  // destroys this content, and the owner's slot becomes null.
  popover->setAttribute(Qt::WA_DeleteOnClose);
  // The question is set before the window is shown, since showRelativeTo() sizes the window to its
  // content and a later text could be cut off.
  viewDidAppear();
  popover->showRelativeTo(anchor, at.isNull() ? anchor->rect() : at, PopoverWindow::Edge::below);
  return popover;
}

void ParticipantHangupPopover::viewDidAppear() {
  removeNameText->setText(l10n::localizedFormat("call_kickParticipant_title", {name.value_or(QString())}));
}

void ParticipantHangupPopover::removePressed() {
  if (delegate && id) delegate->hangupConfirmed(*id);
  // The window is checked after the delegate has run, as the QPointer is null if the window has
  // gone by then. Closing comes last because it leads to this object's deletion.
  if (popover) popover->close();
}

ParticipantsSidebarViewController::ParticipantsSidebarViewController(QWidget *parent)
    : MeetingSidebar(parent), table(new QListView(this)), rows(new ListAdapter(this)) {
  setObjectName("participantsSidebar");
  table->setModel(rows);
  table->setItemDelegate(new ParticipantRowDelegate(table));
  table->setSelectionMode(QAbstractItemView::NoSelection);
  table->setFocusPolicy(Qt::NoFocus);
  // Lets the view measure one row and use that size for the others.
  table->setUniformItemSizes(true);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(header());
  layout->addWidget(table, 1);
}

int ParticipantsSidebarViewController::numberOfRows() const {
  // Without a view model the list counts as empty, which also keeps the loop in refresh() from
  // calling fill().
  return viewModel ? static_cast<int>(viewModel->callInfo->participants.size()) : 0;
}

ParticipantMemberCell *ParticipantsSidebarViewController::cell(int row) const {
  // Null when the row has no widget yet or the index is not valid; refresh() takes null as the
  // sign to create a cell.
  return qobject_cast<ParticipantMemberCell *>(table->indexWidget(rows->index(row)));
}

void ParticipantsSidebarViewController::refresh() {
  std::vector<ListAdapter::Row> list;
  if (const CallInfo *c = call())
    for (const auto &p : c->participants) list.push_back({p.id, isolatedName(QString::fromStdString(p.name)), {}, {}, 0});
  // The model gets its rows first, because a widget can only be set on an index that exists.
  rows->setRows(std::move(list));
  for (int i = 0; i < numberOfRows(); i++) {
    ParticipantMemberCell *c = cell(i);
    if (!c) {
      c = new ParticipantMemberCell;
      // The view takes ownership of the cell, which is why it is created without a parent.
      table->setIndexWidget(rows->index(i), c);
    }
    fill(c, i);
  }
  const CallInfo *c = call();
  // With no call the button is disabled, just as when the permission bit is missing.
  addParticipantButton->setEnabled(c && (c->permittedActions & CallPermittedActions::addParticipant));
  refreshLock();
}

void ParticipantsSidebarViewController::fill(ParticipantMemberCell *cell, int row) {
  // The row must be within numberOfRows() and the view model set; nothing is checked here, and the
  // loop in refresh() ensures both.
  const CallInfo::Participant &p = viewModel->callInfo->participants[static_cast<size_t>(row)];
  // A recycled row is overwritten in full.
  // A participant names themselves: an override could reorder the row.
  cell->name->setText(isolatedName(QString::fromStdString(p.name.empty() ? p.number : p.name)));
  cell->id = p.id;
  cell->row = row;
  cell->delegate = this;
  if (p.audioMuted) showCallImage(cell->muteButtonImage, "micOffIndicator");
  else showCallImage(cell->muteButtonImage, QString());
  cell->setPermittedActions(viewModel->callInfo->permittedActions);
}

void ParticipantsSidebarViewController::hangupRequested(uint32_t id, const QString &name, QWidget *sender) {
  // The sender is the cell itself, so the popover opens at the whole row and not at the button.
  ParticipantHangupPopover::open(hangupPopover, sender, id, name, this);
}
