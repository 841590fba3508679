// The cell picker's grid and its selection rules, clicked with the mouse.

#include "phone/hollin/desktop/app/view/customviews/MultiCellPicker.h"

#include <gtest/gtest.h>

#include <QTest>

#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_widget_app.h"

namespace {

// Gives each test its own picker, already shown. app is declared above picker and must stay there:
// members are built in that order and destroyed in reverse, and a widget needs the application
// object to exist first.
class Picker : public ::testing::Test {
 protected:
  void SetUp() override {
    picker.resize(200, 200);
    picker.show();
  }
  // Looks the cell up on each call, since reloadCells() replaces the cells, and at() throws on a
  // bad index instead of reading past the end.
  void click(int cell) {
    MultiCellPickerCell *c = picker.cellViews().at(cell);
    QTest::mouseClick(c, Qt::LeftButton, {}, QPoint(5, 5));
  }
  std::set<int> selected() const { return picker.selectedCells(); }
  UiWidgetApp app;
  MultiCellPicker picker;
};

TEST_F(Picker, AFreshPickerShowsThreeCells) {
  ASSERT_EQ(picker.cellViews().size(), 3u);
  EXPECT_EQ(picker.cellViews()[2]->value(), "3");
  EXPECT_TRUE(selected().empty());
}

TEST_F(Picker, CellsStepByOneLessThanTheirSize) {
  QStringList days;
  for (int i = 1; i <= 31; i++) days << QString::number(i);
  picker.cellValues = days;
  picker.reloadCells();
  ASSERT_EQ(picker.cellViews().size(), 31u);
  // With 7 columns and a step of 23, cell 6 ends the first row at 6 * 23 = 138, and cell 30 is in
  // column 2, row 4, at (46, 92).
  struct Case {
    int cell;
    QRect frame;
  } cases[] = {{0, {0, 0, 24, 24}}, {6, {138, 0, 24, 24}}, {8, {23, 23, 24, 24}}, {30, {46, 92, 24, 24}}};
  for (const Case &c : cases) EXPECT_EQ(picker.cellViews()[c.cell]->geometry(), c.frame) << c.cell;
  // Neighbours share their border line: the pixel column between cells 0
  // and 1 is the border colour, not white.
  QImage shot = picker.grab().toImage();
  // Column 23 is the last of cell 0 and the first of cell 1. The point (3, 26) below lies three
  // pixels inside cell 7, clear of its border and its centred text.
  EXPECT_EQ(QColor(shot.pixel(23, 10)), QColor(142, 142, 147));
  EXPECT_EQ(QColor(shot.pixel(3, 26)), QColor(Qt::white));
}

TEST_F(Picker, TheMinimumSelectionCannotBeClickedAway) {
  picker.cellValues = QStringList{"M", "T", "W", "T", "F", "S", "S"};
  picker.minimumSelected = 1;
  picker.reloadCells();
  // The reload itself selects cell 0 to meet the minimum.
  EXPECT_EQ(selected(), std::set<int>{0});
  // Pressing the one required cell shows no press.
  QTest::mousePress(picker.cellViews()[0], Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(picker.cellViews()[0]->background(), MultiCellPickerCell::selectedColour());
  QTest::mouseRelease(picker.cellViews()[0], Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(selected(), std::set<int>{0});
  click(3);
  EXPECT_EQ(selected(), (std::set<int>{0, 3}));
  EXPECT_EQ(picker.cellViews()[3]->background(), MultiCellPickerCell::selectedColour());
  EXPECT_EQ(picker.cellViews()[3]->textColour(), QColor(Qt::white));
  // Cell 3 is selected too by now, so cell 0 is no longer required and can be cleared; that makes
  // cell 3 the required one.
  click(0);
  EXPECT_EQ(selected(), std::set<int>{3});
  EXPECT_EQ(picker.cellViews()[0]->background(), QColor(Qt::white));
  click(3);
  EXPECT_EQ(selected(), std::set<int>{3});
  // A press let go far outside the cell still toggles it.
  QTest::mousePress(picker.cellViews()[5], Qt::LeftButton, {}, QPoint(5, 5));
  QTest::mouseRelease(picker.cellViews()[5], Qt::LeftButton, {}, QPoint(150, 150));
  EXPECT_EQ(selected(), (std::set<int>{3, 5}));

  // Calls from code skip the click rule. They turn {3, 5} into {2, 5, 6}, and trimming from the
  // end drops 6 and then 5, stopping at the minimum of 1.
  picker.cellViews()[2]->setSelected(true);
  picker.cellViews()[6]->setSelected(true);
  picker.cellViews()[3]->setSelected(false);
  picker.trimSelection();
  EXPECT_EQ(selected(), std::set<int>{2});

  // The click reads the minimum at that moment, so the new value counts without a reload.
  picker.minimumSelected = 0;
  click(2);
  EXPECT_TRUE(selected().empty());
}

TEST_F(Picker, ADisabledPickerIgnoresClicksAndFades) {
  picker.cellViews()[1]->setSelected(true);
  picker.setPickerEnabled(false);
  for (MultiCellPickerCell *cell : picker.cellViews()) EXPECT_DOUBLE_EQ(cell->opacity(), 0.3);
  click(0);
  click(1);
  // Neither click counted: cell 0 was not added and cell 1 was not cleared.
  EXPECT_EQ(selected(), std::set<int>{1});
  EXPECT_EQ(picker.cellViews()[1]->background(), MultiCellPickerCell::selectedColour());
  // Rebuilt cells take the picker's flag.
  picker.reloadCells();
  EXPECT_DOUBLE_EQ(picker.cellViews()[0]->opacity(), 0.3);
  EXPECT_TRUE(selected().empty());
}

TEST_F(Picker, NoColumnsLaysOutOneColumnAndSaysSo) {
  UiLogCapture log;
  picker.numColumns = 0;
  picker.reloadCells();
  ASSERT_EQ(picker.cellViews().size(), 3u);
  // In one column the third cell is in row 2, at 2 * 23 = 46.
  EXPECT_EQ(picker.cellViews()[2]->geometry(), QRect(0, 46, 24, 24));
  bool logged = false;
  for (const UiLogLine &l : log.lines()) logged |= l.tag == "VIEW" && l.message.find("numColumns 0") == 0;
  EXPECT_TRUE(logged) << log.text();
  // An empty list still removes the old cells.
  picker.cellValues.clear();
  picker.reloadCells();
  EXPECT_TRUE(picker.cellViews().empty());
}

}  // namespace
