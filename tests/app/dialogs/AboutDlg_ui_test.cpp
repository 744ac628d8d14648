/*
 * Opens the About dialog modally. Its check runs in the OnNextModal callback while DoModal is
 * still inside: Escape and Return must leave the dialog open, and only the close button's click
 * ends DoModal. The size, the version text, the fixed child geometry and a mask that excludes the
 * corner but covers the centre are then checked.
 */
#include "app/dialogs/AboutDlg.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "app/UiTestApp_test_helper.h"

namespace {

TEST(AboutDialog, ShowsTheVersionAndClosesOnlyByItsButton) {
  ZQ_NEED_DISPLAY();
  bool seen = false;
  QSize size;
  QString version;
  bool openAfterKeys = false;
  OnNextModal(
      [&](QWidget* w) {
        auto* dlg = qobject_cast<CAboutDlg*>(w);
        ASSERT_NE(dlg, nullptr);
        size = dlg->size();
        version = dlg->VersionLabel()->text();
        QTest::keyClick(dlg, Qt::Key_Escape);
        QTest::keyClick(dlg, Qt::Key_Return);
        QTest::keyClick(dlg->CloseButton(), Qt::Key_Escape);
        openAfterKeys = dlg->isVisible();
        QTest::mouseClick(dlg->CloseButton(), Qt::LeftButton);
      },
      &seen);
  CAboutDlg dlg;
  dlg.DoModal();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(openAfterKeys);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(size, QSize(492, 312));
  EXPECT_EQ(version, QStringLiteral("版本号：v1, 0, 1, 0"));
  EXPECT_EQ(dlg.CloseButton()->geometry(), QRect(462, 10, 18, 18));
  EXPECT_EQ(dlg.ProductLabel()->geometry(), QRect(100, 220, 290, 30));
  EXPECT_EQ(dlg.VersionLabel()->geometry(), QRect(100, 255, 290, 30));
  EXPECT_FALSE(dlg.mask().contains(QPoint(0, 0)));
  EXPECT_TRUE(dlg.mask().contains(QPoint(246, 156)));
}

}  // namespace
