// Contact options off screen: the rows a person's details give, the rows a
// stack builds from them, and a click of either button reaching the owner
// with its row while the row is grey.

#include <gtest/gtest.h>

#include <QTest>

#include "phone/hollin/desktop/app/contactoptions/ContactOption.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_widget_app.h"

namespace {

// Both number fields get the same text, so a check on the text does not depend on which of them a
// row shows.
UserNumber number(uint32_t type, const char *shown) {
  UserNumber n;
  n.type = type;
  n.number = shown;
  n.displayNumber = shown;
  return n;
}

// Flattens each record to one string for easy comparison: " @" marks an e-mail record and " #" one
// that carries a number, as in "Mobile: n3 #".
std::vector<std::string> shown(const std::vector<ContactOptionDataCell> &rows) {
  std::vector<std::string> out;
  for (const auto &r : rows)
    out.push_back(r.method.toStdString() + ": " + r.content.toStdString() + (r.isEmail.value_or(false) ? " @" : "") +
                  (r.number ? " #" : ""));
  return out;
}

TEST(ContactOptionRecords, EmailFirstThenNumbersByTypeAndAMeetingByItsFirstNumber) {
  ui_widget_app();
  std::vector<UserNumber> all;
  // Each number is named after its type, so "n5" is the one of type 5. Types 1, 3, 4 and 5 have
  // labels of their own, while 0, 2 and 6 are all expected as "External".
  for (uint32_t type : {1u, 3u, 4u, 5u, 0u, 2u, 6u}) all.push_back(number(type, ("n" + std::to_string(type)).c_str()));
  auto person = Avatar::create(0, 0, std::nullopt, std::nullopt);
  // Differs from the person only in the first argument, which is what makes the last case expect a
  // meeting's single row.
  auto meeting = Avatar::create(10, 0, std::nullopt, std::nullopt);
  struct Case {
    const char *what;
    std::optional<std::string> email;
    std::optional<std::vector<UserNumber>> numbers;
    std::shared_ptr<Avatar> avatar;
    std::vector<std::string> rows;
  };
  // An empty e-mail gives no row, just like a missing one, and a null avatar is treated like a
  // person. The meeting drops its e-mail and all numbers but the first.
  const Case cases[] = {
      {"person", "ann@example.org", all, person,
       {"Email: ann@example.org @", "Extension: n1 #", "Mobile: n3 #", "Work: n4 #", "Home: n5 #", "External: n0 #",
        "External: n2 #", "External: n6 #"}},
      {"no avatar, empty e-mail", "", std::vector<UserNumber>{number(4, "w")}, nullptr, {"Work: w #"}},
      {"nothing", std::nullopt, std::nullopt, person, {}},
      {"meeting", "room@example.org", all, meeting, {"Meeting ID: n1 #"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(contactOptionRecords(c.email, c.numbers, c.avatar)), c.rows);
  }
  // A meeting whose number list is empty must give no rows and also log the complaint, so the log
  // is captured from here on.
  UiLogCapture log;
  EXPECT_TRUE(contactOptionRecords(std::nullopt, std::vector<UserNumber>{}, meeting).empty());
  EXPECT_NE(log.text().find("2 VIEWMODEL reloadContactOptions() | Expected conference to have at least one number!"),
            std::string::npos)
      << log.text();
}

class Owner : public QObject, public ContactOptionDelegate {
 public:
  void contactOptionClicked(ContactOption *row, QMouseEvent *event) override {
    // The selected state is copied during the call, because the row turns back as soon as the
    // handler returns.
    clicks.push_back({row, event->button(), row->isSelected()});
  }
  struct Click {
    ContactOption *row;
    Qt::MouseButton button;
    bool grey;
  };
  std::vector<Click> clicks;
};

TEST(ContactOptionStack, RowsFollowTheRecordsAndClicksReachTheOwner) {
  ui_widget_app();
  ContactOptionStackView stack;
  stack.resize(300, 200);
  stack.reloadOptions();
  EXPECT_TRUE(stack.rows().empty());
  stack.numbers = contactOptionRecords("ann@example.org", std::vector<UserNumber>{number(3, "m"), number(4, "w")},
                                       nullptr);
  for (bool hideLast : {true, false}) {
    stack.hideLastSeparator = hideLast;
    stack.reloadOptions();
    // A second reload must replace the rows rather than add to them: the count stays at 3, not 6.
    stack.reloadOptions();
    std::vector<ContactOption *> rows = stack.rows();
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(rows[i]->mode()->text(), stack.numbers[i].method);
      EXPECT_EQ(rows[i]->address()->text(), stack.numbers[i].content);
      // isHidden reports an explicit hide, so it can be checked although the stack itself has not
      // been shown yet.
      EXPECT_EQ(rows[i]->separator()->isHidden(), hideLast && i == 2) << i;
    }
  }
  stack.show();
  QCoreApplication::processEvents();
  // Fetched after the last reload, so these pointers hold for the rest of the test.
  std::vector<ContactOption *> rows = stack.rows();
  // Without an owner a click only greys the row for its moment.
  QTest::mouseClick(rows[1], Qt::LeftButton);
  EXPECT_FALSE(rows[1]->isSelected());
  Owner owner;
  stack.setContactOptionDelegate(&owner);
  QTest::mouseClick(rows[1], Qt::LeftButton);
  QTest::mouseClick(rows[2], Qt::RightButton);
  ASSERT_EQ(owner.clicks.size(), 2u);
  EXPECT_EQ(owner.clicks[0].row, rows[1]);
  EXPECT_EQ(owner.clicks[0].button, Qt::LeftButton);
  EXPECT_EQ(owner.clicks[1].row, rows[2]);
  EXPECT_EQ(owner.clicks[1].button, Qt::RightButton);
  EXPECT_TRUE(owner.clicks[0].grey && owner.clicks[1].grey);
  EXPECT_FALSE(rows[2]->isSelected());
  // The e-mail takes row 0 and "m" row 1, so the right click on row 2 must bring the record for
  // "w".
  EXPECT_EQ(owner.clicks[1].row->data()->number->displayNumber, "w");
}

}  // namespace
