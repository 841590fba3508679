/*
 * Turns typed text into a search for callable contacts and a picked result into a consultation
 * call on the main call's view model. Asking for a contact's info lays the detail widget over the
 * results and subscribes to the conversation; once that completes, a detail view model is built
 * from the chat model and bound to the widget. From then on the chat model's changes reach the
 * widget through the view model's `view` callback. The sidebar holds the main call weakly and
 * locks it when it is needed, while the detail view model keeps it alive until the detail is
 * closed. Dismissing clears the field, unsubscribes and closes the detail, so the same panel can
 * be presented again.
 */
#include "phone/hollin/desktop/app/view/calling/AddParticipant.h"

#include <QKeyEvent>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/images/NamedImages.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/Avatar.h"
#include "phone/hollin/desktop/app/models/callviews/CallViewModel.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/models/chatviews/ChatViewModel.h"
#include "phone/hollin/desktop/app/models/chatviews/SubscriptionsViewModel.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultsViewController.h"
#include "phone/hollin/desktop/app/replies/IMDetail.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "phone/hollin/desktop/app/view/calling/CallButtons.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"

namespace {
constexpr const char *viewTag = "VIEW", *modelTag = "VIEWMODEL";

// Follows two weak links, call to switchboard to subscriptions, and gives null as soon as one of
// them is gone. A null `vm` is accepted too, so callers can pass the result of `lock()` unchecked.
std::shared_ptr<SubscriptionsViewModel> subscriptionsOf(const std::shared_ptr<CallViewModel> &vm) {
  std::shared_ptr<SwitchboardViewModel> board = vm ? vm->switchboard.lock() : nullptr;
  return board ? board->subscriptionsViewModel.lock() : nullptr;
}
}  // namespace

// Registering the handler takes a shared pointer to the view model, which does not exist yet
// inside the constructor; hence this factory and the private constructor. `model` must not be
// null. `view` is still unset here, so the first filling of the numbers refreshes nothing.
std::shared_ptr<AddParticipantDetailViewModel> AddParticipantDetailViewModel::create(
    std::shared_ptr<ChatModel> model, std::shared_ptr<CallViewModel> callViewModel) {
  // Plain `new`, because `std::make_shared` cannot reach a private constructor.
  std::shared_ptr<AddParticipantDetailViewModel> vm(
      new AddParticipantDetailViewModel(std::move(model), std::move(callViewModel)));
  vm->model->propertyChanged.addHandler(vm, &AddParticipantDetailViewModel::modelChanged);
  vm->updateContactOptions();
  return vm;
}

// `convid` is read from the member `model`, not from the parameter, which has been moved from by
// then. That works because `model` is declared above `convid` in the class; keep that order.
AddParticipantDetailViewModel::AddParticipantDetailViewModel(std::shared_ptr<ChatModel> m,
                                                             std::shared_ptr<CallViewModel> call)
    : model(std::move(m)), callViewModel(std::move(call)), convid(model->convid) {
  const bool partner = model->detail && model->detail->other;
  name = partner ? model->detail->other->name.full : std::string();
  const std::optional<std::string> uid = partner ? model->detail->other->userUid : std::nullopt;
  // The id handed over with the name is the partner's user id, or the conversation id when there
  // is no partner or the partner has no user id.
  avatar = Avatar::orIdentity(partner ? model->detail->other->avatar : nullptr, uid ? *uid : convid, name);
}

AddParticipantDetailViewModel::~AddParticipantDetailViewModel() {
  logInfo(modelTag, "deinit", "AddParticipantDetailViewModel deinit");
}

// A new title refreshes name and avatar, each only if the model has a value for it, so the old one
// stays otherwise. The other branch needs no `view` call of its own, as updateContactOptions makes
// it.
void AddParticipantDetailViewModel::modelChanged(ChatModel::ChatProperties property) {
  if (property == ChatModel::ChatProperties::Title) {
    if (model->detail && model->detail->other) name = model->detail->other->name.full;
    if (model->detail && model->detail->avatar) avatar = shownAvatar(convid, model->detail);
    if (view) view();
  } else if (property == ChatModel::ChatProperties::DuologuePartnerDetails) {
    updateContactOptions();
  }
}

// Rebuilds the list from empty, so repeated changes never add a number twice. Without a partner
// the list stays empty.
void AddParticipantDetailViewModel::updateContactOptions() {
  contactOptions.clear();
  if (!model->detail || !model->detail->other) return;
  for (const UserNumber &n : model->detail->other->numbers)
    contactOptions.push_back({l10n::contactNumberLabel(n.type), QString::fromStdString(n.displayNumber), n, std::nullopt});
  if (view) view();
}

// Shared by the voice and video buttons; the three texts serve only the log. The partner is looked
// up at the press, not remembered from creation, since the model's detail can be absent or change
// in between.
void AddParticipantDetailViewModel::dialPartner(bool audioOnly, const char *function, const char *clicked,
                                                const char *failed) {
  logInfo(modelTag, function, clicked);
  if (!model->detail || !model->detail->other) {
    logError(modelTag, function, failed);
    return;
  }
  // The partner is addressed by conversation id and member index, so this works even when no
  // number is listed. `callViewModel` is not checked here: whoever calls `create` must pass a live
  // call.
  callViewModel->initiateConsultationCall(DialMemberCommand(convid, model->detail->other->index, audioOnly), name);
}

void AddParticipantDetailViewModel::voiceButtonPressed() {
  dialPartner(true, "voiceButtonPressed()", "User clicked voice button to start consultation call",
              "Couldn't place voice call");
}

void AddParticipantDetailViewModel::videoButtonPressed() {
  dialPartner(false, "videoButtonPressed()", "User clicked video button to start consultation call",
              "Couldn't place video call");
}

AddParticipantDetailController::AddParticipantDetailController(QWidget *parent)
    : QWidget(parent),
      duologueTitle(new QLabel(this)),
      avatarBox(new AvatarView(this)),
      contactOptions(new ContactOptionStackView(this)),
      videoButton(textBoxButton(l10n::localized("calls_contact_video"), QColor(60, 120, 200), "videoButton", this)),
      voiceButton(textBoxButton(l10n::localized("calls_contact_voice"), QColor(60, 120, 200), "voiceButton", this)) {
  setObjectName("addParticipantDetail");
  // A QWidget subclass paints its style sheet background only with this attribute set.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet("AddParticipantDetailController { background: white; }");
  // Names come from contacts; as plain text, a name holding something like <b> is shown as typed
  // instead of being formatted.
  duologueTitle->setTextFormat(Qt::PlainText);
  avatarBox->setFixedSize(64, 64);
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(voiceButton);
  buttons->addWidget(videoButton);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(avatarBox, 0, Qt::AlignHCenter);
  layout->addWidget(duologueTitle, 0, Qt::AlignHCenter);
  layout->addLayout(buttons);
  layout->addWidget(contactOptions);
  layout->addStretch(1);
  contactOptions->setContactOptionDelegate(this);
  voiceButton->action = weakAction(this, &AddParticipantDetailController::voicePressed);
  videoButton->action = weakAction(this, &AddParticipantDetailController::videoPressed);
}

// Registers itself as the view model's refresh, so a later change of the model runs the whole
// binding again. The callback holds the widget through a QPointer because the view model is shared
// and may outlive it.
void AddParticipantDetailController::bind() {
  if (!viewModel) return;
  QPointer<AddParticipantDetailController> self(this);
  viewModel->view = [self] {
    if (self) self->bind();
  };
  duologueTitle->setText(QString::fromStdString(viewModel->name));
  avatarBox->setAvatar(viewModel->avatar);
  // Undoes the hiding done by `clear`.
  avatarBox->show();
  contactOptions->numbers = viewModel->contactOptions;
  contactOptions->reloadOptions();
}

// Detaches the callback before blanking the widgets, so a model change cannot fill them again. The
// view model itself is kept; only `close` drops it.
void AddParticipantDetailController::clear() {
  if (viewModel) viewModel->view = nullptr;
  duologueTitle->clear();
  avatarBox->setAvatar(Avatar::create(0, 0, std::string(), std::nullopt));
  avatarBox->hide();
  contactOptions->numbers.clear();
  contactOptions->reloadOptions();
}

// `clear` has to run before the reset, as it needs the view model to detach the callback. Taking
// the widget out of its parent leaves it to the sidebar, which reuses it for the next contact or
// deletes it in its destructor. A second call finds neither view model nor parent and merely
// blanks the widget again.
void AddParticipantDetailController::close() {
  clear();
  viewModel.reset();
  if (parentWidget()) {
    hide();
    setParent(nullptr);
  }
}

// A row offers no choice between voice and video, so the call takes the main call's kind: audio
// only if the main call is. Rows without a number are ignored.
void AddParticipantDetailController::contactOptionClicked(ContactOption *row, QMouseEvent *) {
  if (!row || !row->data() || !row->data()->number || !viewModel) return;
  viewModel->callViewModel->initiateConsultationCall(
      CallCommand::toNumber(*row->data()->number, viewModel->callViewModel->callInfo->audioOnly), viewModel->name);
}

// The call must be started before `close`, which drops the view model it goes through. The sidebar
// is checked after that, and its `dismiss` may be unset when no screen presents it.
void AddParticipantDetailController::voicePressed() {
  if (viewModel) viewModel->voiceButtonPressed();
  QPointer<AddParticipantSidebarController> sidebar = sidebarController;
  close();
  if (sidebar && sidebar->dismiss) sidebar->dismiss();
}

// Keeps the order of voicePressed for the same reason: call, close, dismiss.
void AddParticipantDetailController::videoPressed() {
  if (viewModel) viewModel->videoButtonPressed();
  QPointer<AddParticipantSidebarController> sidebar = sidebarController;
  close();
  if (sidebar && sidebar->dismiss) sidebar->dismiss();
}

// Stands between the subscriptions and the panel. The subscriptions take a shared pointer, but the
// panel is a widget whose lifetime Qt's parent tree may decide, so this small object is shared in
// its place and points back weakly.
class AddParticipantSidebarController::Subscriber : public SubscriptionDelegate {
 public:
  explicit Subscriber(AddParticipantSidebarController *owner) : owner_(owner) {}
  // The object's own address is the id: no two living subscribers can have the same one, and it
  // stays fixed for the panel's whole life.
  int64_t subId() const override { return static_cast<int64_t>(reinterpret_cast<intptr_t>(this)); }
  std::string subName() const override { return "AddParticipantSidebarController"; }
  void subscriptionCompleted(const std::string &convid) override {
    // Null once the panel is destroyed; a completion arriving after that is dropped.
    if (owner_) owner_->subscriptionCompleted(convid);
  }

 private:
  QPointer<AddParticipantSidebarController> owner_;
};

namespace {
// Keeps two outcomes apart: no value means that no reply came, an empty list means that nothing
// matched. performOmnisearch shows a connection error only for the first.
std::optional<std::vector<SearchResults::Result>> coreCallableSearch(const std::string &text) {
  std::optional<SearchResults> reply = CallableSearchRequest(text).send();
  if (!reply) return std::nullopt;
  return reply->results;
}
}  // namespace

// The results controller is built on `searchResultsView`, so that member must stay declared before
// it. The detail controller starts without a parent and joins the widget tree only while a
// contact's info is open. An empty `search` is replaced here, so `search_` can be called without a
// check.
AddParticipantSidebarController::AddParticipantSidebarController(CallableSearch search, QWidget *parent,
                                                                 std::function<void()> inviteSheet)
    : QWidget(parent),
      cancelButton(new QPushButton(l10n::localized("dialog_cancel"), this)),
      sidebarTitle(new QLabel(this)),
      searchField(new QLineEdit(this)),
      searchResultsView(new QWidget(this)),
      backButton(new QPushButton(namedIcon("back"), QString(), this)),
      omnisearchResultsController(new OmnisearchResultsViewController(searchResultsView, std::move(inviteSheet))),
      detailController(new AddParticipantDetailController),
      search_(search ? std::move(search) : CallableSearch(coreCallableSearch)),
      subscriber_(std::make_shared<Subscriber>(this)) {
  setObjectName("addParticipantSidebar");
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet("AddParticipantSidebarController { background: white; }");
  resize(320, 400);
  searchField->setObjectName("searchField");
  backButton->setObjectName("backButton");
  markImageName(backButton, "back");
  backButton->setFlat(true);
  backButton->setToolTip(l10n::localized("dialog_back"));
  backButton->setAccessibleName(backButton->toolTip());
  // Lets eventFilter see the field's keys before the field does.
  searchField->installEventFilter(this);
  auto *header = new QHBoxLayout;
  header->addWidget(backButton);
  header->addWidget(sidebarTitle, 1);
  cancelButton->setObjectName("cancelButton");
  header->addWidget(cancelButton);
  auto *results = new QVBoxLayout(searchResultsView);
  results->setContentsMargins(0, 0, 0, 0);
  results->addWidget(omnisearchResultsController);
  auto *layout = new QVBoxLayout(this);
  layout->addLayout(header);
  layout->addWidget(searchField);
  layout->addWidget(searchResultsView, 1);
  backButton->hide();
  omnisearchResultsController->delegate = this;
  omnisearchResultsController->showInfoButtonOnResults = true;
  omnisearchResultsController->hide();
  detailController->sidebarController = this;
  // This signal also fires when code changes the text, which is why didDismiss blocks it while
  // clearing.
  connect(searchField, &QLineEdit::textChanged, this, [this] { controlTextDidChange(); });
  connect(cancelButton, &QPushButton::clicked, this, [this] {
    if (dismiss) dismiss();
  });
  connect(backButton, &QPushButton::clicked, this, [this] { backToResultsClicked(); });
}

// While the detail is open it is a child of the results view and Qt deletes it with the tree.
// Closed, it has no parent and would leak without this delete.
AddParticipantSidebarController::~AddParticipantSidebarController() {
  if (!detailController->parentWidget()) delete detailController;
}

// The title is chosen at each presentation because the same panel serves both adding and
// transferring. With the call gone it falls back to adding. Cancel stays disabled until
// didPresent, so a click cannot dismiss the panel while it is still coming in.
void AddParticipantSidebarController::willPresent() {
  std::shared_ptr<CallViewModel> vm = viewModel.lock();
  const bool transfer = vm && vm->consultationType == CallViewModel::ConsultationType::transfer;
  sidebarTitle->setText(l10n::localized(transfer ? "call_transferCall_button" : "call_addParticipant_title"));
  cancelButton->setEnabled(false);
}

void AddParticipantSidebarController::didPresent() {
  if (window()) searchField->setFocus();
  cancelButton->setEnabled(true);
}

// Brings back the state the constructor left: empty visible field, hidden back button and results,
// detail without a parent.
void AddParticipantSidebarController::didDismiss() {
  // Without this, clearing the field would run controlTextDidChange in the middle of the teardown.
  // The results list is hidden directly below instead.
  const QSignalBlocker quiet(searchField);
  searchField->clear();
  backButton->hide();
  searchField->show();
  omnisearchResultsController->hide();
  if (std::shared_ptr<SubscriptionsViewModel> subscriptions = subscriptionsOf(viewModel.lock()))
    subscriptions->unsubscribe(subscriber_);
  detailController->close();
}

// Each change of the text starts a search, with no delay and no minimum length: typing "an" starts
// one for "a" and one for "an", and the second makes the first one's reply stale. The list is
// shown without waiting for the reply.
void AddParticipantSidebarController::controlTextDidChange() {
  if (searchField->text().isEmpty()) {
    // The old rows stay for the next search; nothing is asked.
    omnisearchResultsController->hide();
    return;
  }
  performOmnisearch();
  omnisearchResultsController->show();
}

// Also the way back in from the list's "try again", where the text may have been emptied
// meanwhile; hence its own check.
void AddParticipantSidebarController::performOmnisearch() {
  const std::string text = searchField->text().toStdString();
  if (text.empty()) return;
  QPointer<AddParticipantSidebarController> self(this);
  // The search carries its own copies of the text and the search function, so it needs nothing
  // from the panel while it runs. The panel can be gone when the reply arrives, so the callback
  // checks it first.
  searches_.start(Search{text, search_}, [self](std::optional<std::vector<SearchResults::Result>> results) {
    if (!self) return;
    if (!results) {
      self->omnisearchResultsController->showNoConnectionError();
      return;
    }
    self->omnisearchResultsController->results = std::move(*results);
    self->omnisearchResultsController->reloadResults();
  });
}

// Lets the user move through the results and pick one while the focus stays in the search field.
// Returning true keeps the key from the field; other keys go on to it as usual.
bool AddParticipantSidebarController::eventFilter(QObject *watched, QEvent *event) {
  if (watched == searchField && event->type() == QEvent::KeyPress) {
    switch (static_cast<QKeyEvent *>(event)->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
        omnisearchResultsController->selectHighlightedRow();
        return true;
      case Qt::Key_Up:
        omnisearchResultsController->moveHighlight(OmnisearchResultsViewController::Direction::up);
        return true;
      case Qt::Key_Down:
        omnisearchResultsController->moveHighlight(OmnisearchResultsViewController::Direction::down);
        return true;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Does nothing when the main call is gone. `picked` is the contact's display name or the dialled
// number.
void AddParticipantSidebarController::startConsultation(const EcapiCommand &command, std::string picked) {
  if (std::shared_ptr<CallViewModel> vm = viewModel.lock()) vm->initiateConsultationCall(command, std::move(picked));
}

// Answers false when the call or its info is missing. With the call gone that has no effect, as
// startConsultation then places no call.
bool AddParticipantSidebarController::mainCallAudioOnly() const {
  std::shared_ptr<CallViewModel> vm = viewModel.lock();
  return vm && vm->callInfo && vm->callInfo->audioOnly;
}

// Calls by user id, so an entry without one is ignored.
void AddParticipantSidebarController::omnisearchGlobalClicked(const SearchResults::Global &entry) {
  if (!entry.userUid) return;
  logInfo(viewTag, "omnisearchGlobalClicked(with:)", "AddParticipantSidebar: Attempting to call member");
  // Whoever joins a voice call joins by voice: a camera would only show
  // them to the user, never to the main call's party.
  startConsultation(CallCommand::toUser(*entry.userUid, mainCallAudioOnly()), entry.displayName);
}

// The delegate interface requires this handler; a conversation row starts no call here and is only
// logged.
void AddParticipantSidebarController::omnisearchConversationClicked(const std::string &) {
  logError(viewTag, "omnisearchConversationClicked(convid:)", "AddParticipantSidebar: Got conversation- unhandled");
}

void AddParticipantSidebarController::omnisearchDialClicked(const UserNumber &dialstring, bool audioOnly) {
  logInfo(viewTag, "omnisearchDialClicked(dialstring:)", "AddParticipantSidebar: Attempting to call dialstring");
  // Video needs both sides to allow it: a video dial (false) during a voice call (true) gives
  // true, so voice. A voice dial stays voice even during a video call.
  startConsultation(CallCommand::toNumber(dialstring, audioOnly || mainCallAudioOnly()), dialstring.displayNumber);
}

// Opens the detail at once, before the contact is known; subscriptionCompleted fills it later. The
// widget belongs to no layout, so it is sized by hand to cover the results and raised above the
// list. `show` has to follow `setParent`, which hides a widget.
void AddParticipantSidebarController::omnisearchInfoClicked(const std::string &convid) {
  detailController->setParent(searchResultsView);
  detailController->setGeometry(searchResultsView->rect());
  detailController->raise();
  detailController->show();
  backButton->show();
  searchField->hide();
  if (std::shared_ptr<SubscriptionsViewModel> subscriptions = subscriptionsOf(viewModel.lock()))
    subscriptions->subscribe(convid, subscriber_);
}

// Builds a fresh view model each time it succeeds, replacing the one shown before. If the call,
// the subscriptions or the conversation's view model is missing, it logs and gives up the
// subscription where it still can.
void AddParticipantSidebarController::subscriptionCompleted(const std::string &convid) {
  std::shared_ptr<CallViewModel> vm = viewModel.lock();
  std::shared_ptr<SubscriptionsViewModel> subscriptions = subscriptionsOf(vm);
  auto found = subscriptions ? subscriptions->chatViewModels.find(convid) : std::map<std::string, std::shared_ptr<ChatViewModel>>::iterator();
  // The order of the tests matters: without subscriptions `found` is an empty iterator that must
  // not be compared, and the first test stops before that.
  if (!subscriptions || found == subscriptions->chatViewModels.end() || !vm) {
    logError(viewTag, "subscriptionCompleted(for:)", "Couldn't get ChatViewModel for add participant detail!");
    if (subscriptions) subscriptions->unsubscribe(subscriber_);
    return;
  }
  detailController->viewModel = AddParticipantDetailViewModel::create(found->second->model, vm);
  detailController->bind();
}

// The search text and the rows are left alone, so the user returns to the same results.
void AddParticipantSidebarController::backToResultsClicked() {
  detailController->close();
  backButton->hide();
  searchField->show();
}
