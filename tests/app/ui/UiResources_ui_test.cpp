/*
 * Checks the images found by numeric id and the skin files and images found by name. Each listed
 * id must give an image whose size equals ResourceSize, plus a non-null icon. Unknown ids and
 * names give null or empty results.
 */
#include "app/ui/UiResources.h"

#include <gtest/gtest.h>

#include "app/UiTestApp_test_helper.h"

namespace {

TEST(UiResources, EveryPictureTheWindowsNameIsThere) {
  ZQ_NEED_DISPLAY();
  const int ids[] = {128, 141, 142, 145, 146, 147, 148, 150, 151, 152, 153, 154,
                     155, 156, 157, 158, 159, 164, 167, 168, 169, 170, 171, 172};
  for (int id : ids) {
    SCOPED_TRACE(id);
    const QImage image = ui::ResourceImage(id);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), ui::ResourceSize(id));
    EXPECT_FALSE(ui::ResourceIcon(id).isNull());
  }
  // 4242 is not one of the ids, so both lookups come back null or empty.
  EXPECT_TRUE(ui::ResourceImage(4242).isNull());
  EXPECT_TRUE(ui::ResourceSize(4242).isEmpty());
  EXPECT_EQ(ui::ResourceSize(155), QSize(64, 64));
  EXPECT_EQ(ui::ResourceSize(170), QSize(492, 312));
}

TEST(UiResources, TheSkinAndItsMicrophonePicturesAreThere) {
  ZQ_NEED_DISPLAY();
  EXPECT_TRUE(ui::SkinFile(QStringLiteral("main.xml")).contains("btnMicStatus"));
  EXPECT_TRUE(ui::SkinFile(QStringLiteral("none.xml")).isEmpty());
  for (const char* name : {"mic.png", "mic_dis.png", "mic_disabled.png"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ui::SkinImage(QString::fromUtf8(name), QSize(20, 20)).isNull());
  }
  // Without a size argument, an unknown skin image still comes back null.
  EXPECT_TRUE(ui::SkinImage(QStringLiteral("nothing.png")).isNull());
}

}  // namespace
