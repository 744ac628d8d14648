/*
 * Tests the text conversion layer: bounded conversions between UTF-8, the ANSI code page and
 * 16-bit wide text into caller buffers, allocating forms freed with std::free, Temp forms that
 * hand out pointers into a ring of eight results, std::string targets, the lenient UTF-8 checker
 * and the string helpers. A source length of -1 means up to the NUL, and a null or zero-size
 * target only asks for the length. The Chinese samples are UTF-8 as compiled, and the tests assume
 * the ANSI code page is UTF-8 too.
 */
#include "base/ZQTextConv.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// "中文字" as the compiler encodes it, in both forms.
const char kChinese8[] = "中文字";  // 9 bytes
// Three 16-bit units, one per character.
const char16_t kChinese16[] = u"中文字";

// ---- Bounded converters ------------------------------------------------

TEST(BoundedConversion, RoundTripsChineseText) {
  char16_t wide[16];
  // A filling call returns the characters written without the terminator: 3 here.
  EXPECT_EQ(Utf8ToWide(kChinese8, 16, wide, -1), 3);
  EXPECT_EQ(std::u16string(wide), kChinese16);
  char narrow[16];
  EXPECT_EQ(WideToUtf8(16, narrow, wide, -1), 9);
  EXPECT_STREQ(narrow, kChinese8);
  // The ANSI code page is UTF-8 here.
  EXPECT_EQ(AnsiToWide(kChinese8, 16, wide, -1), 3);
  EXPECT_EQ(std::u16string(wide), kChinese16);
  EXPECT_EQ(WideToAnsi(16, narrow, kChinese16, 3), 9);
  EXPECT_STREQ(narrow, kChinese8);
}

TEST(BoundedConversion, SizingCallsReportTheFullLength) {
  // Sizing with length -1 counts the NUL (3 + 1 = 4); sizing with an explicit length counts only
  // the characters.
  EXPECT_EQ(Utf8ToWide(kChinese8, 0, nullptr, -1), 4);  // with the NUL
  EXPECT_EQ(Utf8ToWide(kChinese8, 0, nullptr, 9), 3);
  EXPECT_EQ(WideToUtf8(0, nullptr, kChinese16, -1), 10);
  EXPECT_EQ(WideToUtf8(0, nullptr, kChinese16, 3), 9);
  // A null buffer means sizing even when n is 5.
  EXPECT_EQ(WideToUtf8(5, nullptr, kChinese16, 3), 9);  // no buffer
  EXPECT_EQ(Utf8ToWide(kChinese8, 0, nullptr, 0), 0);   // empty source
}

TEST(BoundedConversion, TerminatesATextGivenByLength) {
  char16_t wide[8];
  std::fill(std::begin(wide), std::end(wide), u'#');
  // Only "abc" is read, and a terminator is written right after it over the '#' fill.
  EXPECT_EQ(Utf8ToWide("abcdef", 8, wide, 3), 3);
  EXPECT_EQ(std::u16string(wide), u"abc");
}

TEST(BoundedConversion, ABufferOfOneHoldsOnlyTheTerminator) {
  char16_t wide[2] = {u'x', u'y'};
  // n = 1 leaves room only for the terminator, so nothing is converted and 0 comes back.
  EXPECT_EQ(Utf8ToWide("abc", 1, wide, -1), 0);
  EXPECT_EQ(wide[0], 0);
  char narrow[2] = {'x', 'y'};
  EXPECT_EQ(WideToUtf8(1, narrow, u"abc", -1), 0);
  EXPECT_EQ(narrow[0], '\0');
}

TEST(BoundedConversion, NarrowTargetsCutOnAWholeCharacter) {
  struct Row {
    int n;
    int expected;
    const char* text;
  };
  // Each character takes 3 UTF-8 bytes and one byte is kept for the NUL, so n bytes hold (n-1)/3
  // whole characters: n = 9 leaves 8 bytes, 2 characters, 6 bytes; n = 3 leaves 2, none.
  const Row rows[] = {
      {10, 9, "中文字"}, {9, 6, "中文"}, {8, 6, "中文"}, {7, 6, "中文"},
      {6, 3, "中"},      {4, 3, "中"},   {3, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.n);
    std::vector<char> out(static_cast<size_t>(row.n), '#');
    EXPECT_EQ(WideToUtf8(row.n, out.data(), kChinese16, -1), row.expected);
    EXPECT_STREQ(out.data(), row.text);
  }
}

TEST(BoundedConversion, WideTargetsKeepSurrogatePairsWhole) {
  const char* text = "a\xF0\x9F\x98\x80" "b";  // a, U+1F600, b
  struct Row {
    int n;
    std::u16string expected;
  };
  // U+1F600 takes two UTF-16 units and is never split: with n = 3, 2 units remain after the NUL,
  // 'a' uses one, the pair needs two, so only "a" fits; n = 4 fits "a" and the pair.
  const Row rows[] = {
      {2, u"a"}, {3, u"a"}, {4, u"a\xD83D\xDE00"}, {5, u"a\xD83D\xDE00" u"b"}, {6, u"a\xD83D\xDE00" u"b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.n);
    std::vector<char16_t> out(static_cast<size_t>(row.n), u'#');
    EXPECT_EQ(Utf8ToWide(text, row.n, out.data(), -1), static_cast<int>(row.expected.size()));
    EXPECT_EQ(std::u16string(out.data()), row.expected);
  }
}

TEST(BoundedConversion, ReplacesMalformedInput) {
  char16_t wide[8];
  // The bad byte becomes one U+FFFD, so 3 units come back.
  EXPECT_EQ(Utf8ToWide("a\xFFz", 8, wide, -1), 3);
  EXPECT_EQ(std::u16string(wide), u"a\uFFFDz");
  char narrow[8];
  const char16_t lone[] = {u'a', 0xDC00, 0};
  // The lone low surrogate becomes U+FFFD, 3 UTF-8 bytes, so 1 + 3 = 4.
  EXPECT_EQ(WideToUtf8(8, narrow, lone, -1), 4);
  EXPECT_STREQ(narrow, "a\xEF\xBF\xBD");
}

// ---- Allocating converters --------------------------------------------------

TEST(AllocatingConversion, ConvertsChineseBothWaysAndThroughUtf16) {
  char16_t* wide = Utf8ToWideNew(kChinese8, -1);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::u16string(wide), kChinese16);
  char* narrow = WideToUtf8New(wide, -1);
  ASSERT_NE(narrow, nullptr);
  EXPECT_STREQ(narrow, kChinese8);
  std::free(narrow);
  // Length 2 converts only the first two wide characters.
  narrow = WideToAnsiNew(wide, 2);
  EXPECT_STREQ(narrow, "中文");
  std::free(narrow);
  std::free(wide);

  // Six source bytes cover the first two 3-byte characters.
  wide = AnsiToWideNew(kChinese8, 6);
  EXPECT_EQ(std::u16string(wide), u"中文");
  std::free(wide);
  char* utf8 = AnsiToUtf8New(kChinese8, -1);
  EXPECT_STREQ(utf8, kChinese8);
  std::free(utf8);
  char* ansi = Utf8ToAnsiNew("x\xE4\xB8", -1);  // a cut character becomes U+FFFD
  EXPECT_STREQ(ansi, "x\xEF\xBF\xBD\xEF\xBF\xBD");
  std::free(ansi);
}

TEST(AllocatingConversion, GivesAnEmptyTextForAnEmptySourceAndNullForNone) {
  // An empty source still gets an allocated terminator; only a null source gives nullptr.
  char16_t* wide = Utf8ToWideNew("", 0);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide[0], 0);
  std::free(wide);
  EXPECT_EQ(Utf8ToWideNew(nullptr, -1), nullptr);
  EXPECT_EQ(WideToUtf8New(nullptr, -1), nullptr);
}

TEST(AllocatingConversion, TempResultsLiveForEightMoreCalls) {
  std::vector<char16_t*> results;
  // These pointers refer to shared storage and are not freed by the caller.
  for (int i = 0; i < 9; ++i) results.push_back(Utf8ToWideTemp(std::to_string(i).c_str(), -1));
  // The ninth call took the first slot again; the second..ninth stay valid.
  for (int i = 1; i < 9; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(results[i], nullptr);
    EXPECT_EQ(std::u16string(results[i]), std::u16string(1, static_cast<char16_t>(u'0' + i)));
  }
  EXPECT_STREQ(WideToUtf8Temp(kChinese16, -1), kChinese8);
  EXPECT_STREQ(WideToAnsiTemp(kChinese16, 1), "中");
  EXPECT_EQ(std::u16string(AnsiToWideTemp("ab", -1)), u"ab");
  EXPECT_STREQ(AnsiToUtf8Temp(kChinese8, -1), kChinese8);
  EXPECT_STREQ(Utf8ToAnsiTemp(kChinese8, -1), kChinese8);
}

TEST(AllocatingConversion, WideCopyTempCopiesByLengthOrUpToTheNul) {
  // -1 copies through the NUL, a count copies that many units and terminates, and 0 gives an empty
  // text.
  EXPECT_EQ(std::u16string(WideCopyTemp(kChinese16, -1)), kChinese16);
  EXPECT_EQ(std::u16string(WideCopyTemp(kChinese16, 2)), u"中文");
  EXPECT_EQ(std::u16string(WideCopyTemp(kChinese16, 0)), u"");
}

TEST(StringConversion, SizesTheTargetToTheConvertedText) {
  std::u16string wide = u"old text that is longer";
  // The target is cut from its longer old content to exactly the converted text.
  EXPECT_TRUE(AnsiToWideString(wide, kChinese8));
  EXPECT_EQ(wide, kChinese16);
  std::string narrow = "x";
  EXPECT_TRUE(WideToAnsiString(narrow, kChinese16));
  EXPECT_EQ(narrow, kChinese8);
  EXPECT_TRUE(WideToAnsiString(narrow, u""));
  EXPECT_EQ(narrow, "");
}

// ---- UTF-8 checks -------------------------------------------------------

TEST(Utf8Check, JudgesSequencesByTheirLeadBytes) {
  struct Row {
    const char* name;
    const char* text;
    int valid;
    int badPos;
  };
  // Only lead bytes and the count of continuation bytes are checked, so overlong forms, surrogates
  // and five- and six-byte forms pass; badPos is the offset of the lead byte of the bad sequence,
  // e.g. 3 for the cut character after the 3-byte "中".
  const Row rows[] = {
      {"empty", "", 1, -1},
      {"ascii", "hello", 1, -1},
      {"chinese", "中文", 1, -1},
      {"overlong NUL passes", "\xC0\x80", 1, -1},
      {"surrogate passes", "\xED\xA0\x80", 1, -1},
      {"five-byte form passes", "\xF8\x88\x80\x80\x80", 1, -1},
      {"six-byte form passes", "\xFC\x84\x80\x80\x80\x80", 1, -1},
      {"ASCII inside a sequence", "\xE4\xB8\x41", 0, 0},
      {"bad byte after text", "ab\xFF", 0, 2},
      {"FE", "\xFE", 0, 0},
      {"cut by the end", "中\xE6\x96", 0, 3},
      {"stray continuation starts a pair", "\x80\x80", 1, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int pos = -1;
    EXPECT_EQ(IsValidUtf8(row.text, &pos), row.valid);
    EXPECT_EQ(pos, row.badPos);
    std::string copy(row.text);
    // CutAtInvalidUtf8 writes a NUL where the bad sequence starts and returns 1, or returns 0 when
    // it finds nothing to cut; the length afterwards shows where it cut.
    EXPECT_EQ(CutAtInvalidUtf8(&copy[0]), row.valid ? 0 : 1);
    EXPECT_EQ(std::strlen(copy.c_str()), row.valid ? std::strlen(row.text) : static_cast<size_t>(row.badPos));
  }
  // A null position pointer is allowed.
  EXPECT_EQ(IsValidUtf8("\xE4", nullptr), 0);
}

TEST(Utf8Check, CountsWholeCharactersWithinTheBudget) {
  struct Row {
    const char* text;
    int budget;
    int count;
  };
  // The budget is in bytes and -1 means no limit; only characters wholly inside it count, e.g.
  // "a中" with 3 bytes counts 1. Malformed text gives -1 only when the bad byte lies inside the
  // budget, so "ab\xFF" with 2 counts 2.
  const Row rows[] = {
      {"abc", -1, 3},  {"abc", 0, 0},    {"", -1, 0},      {"中文字", -1, 3}, {"中文字", 8, 2},
      {"中文字", 9, 3}, {"a中", 3, 1},    {"\xFF", -1, -1}, {"a\xE4\x41", -1, -1},
      {"ab\xFF", 2, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text) + " budget " + std::to_string(row.budget));
    EXPECT_EQ(Utf8CharCount(row.text, row.budget), row.count);
  }
}

// ---- String helpers ---------------------------------------------------------

TEST(StringHelpers, NextTokenSkipsRunsOfSeparators) {
  char text[] = ",,a,,b";
  char* save = nullptr;
  // Leading and repeated separators are skipped, and save keeps the position between calls.
  EXPECT_STREQ(NextToken(text, &save, ','), "a");
  EXPECT_STREQ(NextToken(nullptr, &save, ','), "b");
  EXPECT_EQ(NextToken(nullptr, &save, ','), nullptr);
  // Keeps giving null once the text is used up.
  EXPECT_EQ(NextToken(nullptr, &save, ','), nullptr);
  char other[] = "x y";
  EXPECT_STREQ(NextToken(other, &save, ' '), "x");  // a new text restarts
  char none[] = ",,,";
  EXPECT_EQ(NextToken(none, &save, ','), nullptr);
}

TEST(StringHelpers, CopyBoundedTerminatesWithinTheSize) {
  char out[4] = {'#', '#', '#', '#'};
  // Returns the bytes copied, at most size − 1; size 0 writes nothing and leaves out unchanged.
  EXPECT_EQ(CopyBounded(out, 4, "abcdef"), 3);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(CopyBounded(out, 4, "a"), 1);
  EXPECT_STREQ(out, "a");
  EXPECT_EQ(CopyBounded(out, 0, "a"), 0);
  EXPECT_STREQ(out, "a");
}

TEST(StringHelpers, DigitTestsAndValues) {
  EXPECT_TRUE(IsAllDigits("0123"));
  // The empty text counts as all digits, but null does not.
  EXPECT_TRUE(IsAllDigits(""));
  EXPECT_FALSE(IsAllDigits("12a"));
  EXPECT_FALSE(IsAllDigits("-1"));
  EXPECT_FALSE(IsAllDigits(nullptr));
  EXPECT_EQ(DigitsToInt("0042"), 42);
  // Any non-digit gives 0 rather than a partial value, and values too large are clamped to
  // INT_MAX.
  EXPECT_EQ(DigitsToInt("12 "), 0);
  EXPECT_EQ(DigitsToInt(nullptr), 0);
  EXPECT_EQ(DigitsToInt("2147483647"), INT_MAX);
  EXPECT_EQ(DigitsToInt("99999999999999999999"), INT_MAX);
  EXPECT_EQ(WideDigitsToInt(u"1234"), 1234);
  EXPECT_EQ(WideDigitsToInt(u"１２"), 0);  // full-width digits are not digits
  EXPECT_EQ(WideDigitsToInt(nullptr), 0);
}

TEST(StringHelpers, CopyAsAnsiCopiesWellFormedAndOtherTextWithinTheSize) {
  char out[8];
  // Returns out; invalid UTF-8 is copied as it is, and a long text is cut to 7 bytes plus the NUL.
  EXPECT_EQ(CopyAsAnsi(out, sizeof out, "中文"), out);
  EXPECT_STREQ(out, "中文");
  EXPECT_STREQ(CopyAsAnsi(out, sizeof out, "a\xFF" "b"), "a\xFF" "b");
  EXPECT_STREQ(CopyAsAnsi(out, sizeof out, "0123456789"), "0123456");
  EXPECT_EQ(CopyAsAnsi(out, sizeof out, nullptr), nullptr);
}

TEST(StringHelpers, ReplaceAllReplacesUntilNoOccurrenceIsLeft) {
  struct Row {
    const char* name;
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* expected;  // null: no result
  };
  // The result is a new buffer freed with std::free, or null when there is no occurrence or the
  // pattern is empty. Occurrences newly formed across the edge of a replacement are replaced too,
  // but a pattern lying wholly inside the inserted text is not matched again; when new occurrences
  // would keep forming without end, the result is null.
  const Row rows[] = {
      {"each occurrence", "aXbXc", "X", "YY", "aYYbYYc"},
      {"occurrences formed by a removal", "aabb", "ab", "", ""},
      {"chinese", "中文中", "中", "文", "文文文"},
      {"no occurrence", "abc", "X", "Y", nullptr},
      {"empty pattern", "abc", "", "Y", nullptr},
      {"replacement holds the pattern", "aXbX", "X", "XX", "aXXbXX"},
      {"replacement is the pattern", "aXb", "X", "X", "aXb"},
      {"overlapping growth", "aaa", "a", "ba", "bababa"},
      {"occurrences formed by a growing replacement", "aaab", "ab", "bba", "bbbbbbbbaaa"},
      {"replacement that forms the pattern again without end", "aab", "ab", "bbaa", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    char* out = ReplaceAll(row.text, row.pattern, row.replacement);
    if (row.expected == nullptr) {
      EXPECT_EQ(out, nullptr);
    } else {
      ASSERT_NE(out, nullptr);
      EXPECT_STREQ(out, row.expected);
    }
    std::free(out);
  }
}

TEST(StringHelpers, ReplaceIntoAppendsWholePiecesWhileTheyFit) {
  struct Row {
    const char* name;
    const char* start;
    int n;
    const char* expected;
  };
  // Pieces are appended after the text already in out, each only if it fits whole with the NUL:
  // with n = 6, "aYYb" takes 5 bytes, and the next "YY" would need 7.
  const Row rows[] = {
      {"all fits", "", 32, "aYYbYYc"},
      {"appends to existing text", ">", 32, ">aYYbYYc"},
      {"stops before a replacement that does not fit", "", 3, "a"},
      {"stops at the last byte that fits", "", 6, "aYYb"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<char> out(64, '\0');
    std::strcpy(out.data(), row.start);
    EXPECT_EQ(ReplaceInto("aXbXc", "X", "YY", out.data(), row.n), out.data());
    EXPECT_STREQ(out.data(), row.expected);
  }
  char out[8] = "";
  // An empty text, an empty pattern, a zero size or a null replacement gives nullptr.
  EXPECT_EQ(ReplaceInto("", "X", "Y", out, 8), nullptr);
  EXPECT_EQ(ReplaceInto("a", "", "Y", out, 8), nullptr);
  EXPECT_EQ(ReplaceInto("a", "X", "Y", out, 0), nullptr);
  EXPECT_EQ(ReplaceInto("a", "X", nullptr, out, 8), nullptr);
}

}  // namespace
