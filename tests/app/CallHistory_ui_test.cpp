/*
 * Runs the call-history functions against a real editable QComboBox through CQtAddressCombo, and
 * needs a display. The single test chains the steps on one file: loading two entries plus the
 * clear item, saving a typed address that moves to the front, picking an address over typed text,
 * and picking the clear item, which empties the box and sets Count to 0.
 */
#include "app/CallHistory.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <string>

#include "app/UiTestApp_test_helper.h"
#include "base/ZQIniFile.h"
#include "base/ZQTestDir_test_helper.h"

namespace {

TEST(CallHistoryCombo, TheDialogsComboShowsSavesAndClearsTheHistory) {
  ZQ_NEED_DISPLAY();
  ZQTestDir dir;
  const std::string path = dir.file("orvell.ini");
  ZQTestDir::write(path, "[History]\r\nCount=2\r\nHis_1=10.0.0.2:5000\r\nHis_2=10.0.0.3:5000\r\n");
  QComboBox box;
  box.setEditable(true);
  CQtAddressCombo combo(&box);

  // After loading, the box holds two addresses and the clear item, and the first address is
  // selected.
  LoadCallHistory(&combo, path.c_str());
  ASSERT_EQ(box.count(), 3);
  EXPECT_EQ(box.itemText(2).toStdString(), kClearHistoryText);
  EXPECT_EQ(box.currentText().toStdString(), "10.0.0.2:5000");

  // Typed text, then a connect saves it first.
  box.setEditText("10.0.0.3:5000");
  EXPECT_EQ(combo.GetWindowText(), "10.0.0.3:5000");
  // The typed address is already in the history, so it moves to the front and the count stays at
  // three.
  ASSERT_EQ(SaveCallHistory(&combo, path.c_str()), 1);
  ASSERT_EQ(box.count(), 3);
  EXPECT_EQ(box.itemText(0).toStdString(), "10.0.0.3:5000");
  EXPECT_EQ(box.itemText(1).toStdString(), "10.0.0.2:5000");

  // Picking an address puts it in the edit field even over typed text.
  box.setCurrentIndex(1);
  box.setEditText("half");
  OnHistorySelChange(&combo, path.c_str());
  EXPECT_EQ(box.currentText().toStdString(), "10.0.0.2:5000");

  // Index 2 is the clear item.
  box.setCurrentIndex(2);
  OnHistorySelChange(&combo, path.c_str());
  EXPECT_EQ(box.count(), 0);
  EXPECT_EQ(box.currentText().toStdString(), "");
  CZQIniFile ini;
  ini.Load(path.c_str());
  EXPECT_EQ(ZQGetProfileInt(&ini, "History", "Count", -1), 0);
}

}  // namespace
