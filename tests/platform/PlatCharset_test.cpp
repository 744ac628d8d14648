/*
 * Checks plat::DecodeToUtf16 and plat::EncodeFromUtf16 on round trips through GBK and UTF-8 and on
 * GBK-to-UTF-8 conversion by way of UTF-16. Bad input and characters the target cannot hold must
 * be replaced rather than make the call fail, while an unknown charset name must make both calls
 * return false.
 */
#include "platform/PlatCharset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "中文" in GBK and in UTF-8.
const std::string kGbkChinese("\xD6\xD0\xCE\xC4", 4);
const std::string kUtf8Chinese("\xE4\xB8\xAD\xE6\x96\x87", 6);

TEST(Charset, DecodesAndEncodesChineseInGbkAndUtf8) {
  struct Row {
    const char* name;
    const char* charset;
    std::string bytes;
  };
  const Row rows[] = {{"GBK", "GBK", kGbkChinese}, {"UTF-8", "UTF-8", kUtf8Chinese}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::u16string wide;
    ASSERT_TRUE(plat::DecodeToUtf16(row.charset, row.bytes.data(), row.bytes.size(), &wide));
    EXPECT_EQ(wide, u"中文");
    std::string back;
    std::vector<size_t> ends;
    ASSERT_TRUE(plat::EncodeFromUtf16(row.charset, wide.data(), wide.size(), &back, &ends));
    EXPECT_EQ(back, row.bytes);
    // `ends` holds the byte offset after each encoded character; both characters take equal space,
    // so a 4-byte encoding gives {2, 4} and a 6-byte one {3, 6}.
    const size_t per = row.bytes.size() / 2;
    EXPECT_EQ(ends, (std::vector<size_t>{per, 2 * per}));
  }
}

TEST(Charset, ConvertsGbkToUtf8ThroughUtf16) {
  std::u16string wide;
  ASSERT_TRUE(plat::DecodeToUtf16("GBK", kGbkChinese.data(), kGbkChinese.size(), &wide));
  std::string utf8;
  // Passing nullptr for the offsets is accepted when they are not needed.
  ASSERT_TRUE(plat::EncodeFromUtf16("UTF-8", wide.data(), wide.size(), &utf8, nullptr));
  EXPECT_EQ(utf8, kUtf8Chinese);
}

TEST(Charset, ReplacesBadInputInsteadOfFailing) {
  struct Row {
    const char* name;
    std::string bytes;
    std::u16string expected;
  };
  // Each cut-off byte gets its own replacement character, and a NUL survives because lengths are
  // passed explicitly instead of relying on terminators.
  const Row rows[] = {
      {"stray continuation byte", "a\x80z", u"a\uFFFDz"},
      {"sequence cut by the end", "a\xE4\xB8", u"a\uFFFD\uFFFD"},
      {"sequence cut by an ASCII byte", "\xE4\xB8" "A", u"\uFFFD\uFFFDA"},
      {"embedded NUL kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::u16string wide;
    ASSERT_TRUE(plat::DecodeToUtf16("UTF-8", row.bytes.data(), row.bytes.size(), &wide));
    EXPECT_EQ(wide, row.expected);
  }
}

TEST(Charset, ReplacesCharactersTheTargetCannotHold) {
  std::string out;
  // A high surrogate with nothing paired after it cannot be encoded as is.
  const std::u16string lone = u"a\xD800z";
  ASSERT_TRUE(plat::EncodeFromUtf16("UTF-8", lone.data(), lone.size(), &out, nullptr));
  EXPECT_EQ(out, "a\xEF\xBF\xBDz");
  const std::u16string emoji = u"x😀";  // not in GBK
  ASSERT_TRUE(plat::EncodeFromUtf16("GBK", emoji.data(), emoji.size(), &out, nullptr));
  // GBK's substitute is a plain question mark, unlike the UTF-8 case above.
  EXPECT_EQ(out, "x?");
}

TEST(Charset, RefusesAnUnknownCharset) {
  std::u16string wide;
  // An unknown name fails both directions instead of producing output.
  EXPECT_FALSE(plat::DecodeToUtf16("NO-SUCH-CHARSET", "a", 1, &wide));
  std::string out;
  EXPECT_FALSE(plat::EncodeFromUtf16("NO-SUCH-CHARSET", u"a", 1, &out, nullptr));
}

}  // namespace
