/*
 * Tests the call-history functions that keep the dialog's recent addresses in the [History]
 * section of an ini file: SaveCallHistory, LoadCallHistory and OnHistorySelChange, each driven
 * through a fake combo. Each test writes an ini body into its own test directory, sets the combo's
 * edit text or selection, calls one function, then reads the file back with CZQIniFile and
 * compares His_1..His_Count and Count. It also inspects the combo's list, selection and edit text.
 * Table-driven suites cover saving and loading; single tests cover clearing, picking an address,
 * keeping other sections, an indented bracket key and a path that cannot be read.
 */
#include "app/CallHistory.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/ZQIniFile.h"
#include "base/ZQTestDir_test_helper.h"

namespace {

using Texts = std::vector<std::string>;

// The combo as a list and an edit field, behaving as the dialog's does.
class FakeCombo : public IAddressCombo {
 public:
  // Clears the edit text too, so the load tests can show that "stale" items and "typed" text are
  // gone afterwards.
  void ResetContent() override {
    items.clear();
    sel = -1;
    edit.clear();
  }
  void AddString(const std::string& text) override { items.push_back(text); }
  // An index in range selects the item and copies it into the edit field, as an editable combo
  // does; an index out of range only clears the selection and leaves the edit text as it was.
  void SetCurSel(int index) override {
    if (index >= 0 && index < static_cast<int>(items.size())) {
      sel = index;
      edit = items[index];
    } else {
      sel = -1;
    }
  }
  // Tests also set sel directly to stand for the user picking an item.
  int GetCurSel() const override { return sel; }
  std::string GetWindowText() const override { return edit; }

  Texts items;
  int sel = -1;
  std::string edit;
};

// Count is written apart from the entries, so a row can give a Count above, below or unrelated to
// the number of His_ keys. For example, entries {a, b} with count 5 give Count=5, His_1=a,
// His_2=b. The [Config] section comes first so tests can check that saving keeps it.
std::string HistoryBody(const Texts& entries, int count) {
  std::string body = "[Config]\r\nVideoBitrate=512\r\n[History]\r\nCount=" + std::to_string(count) + "\r\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    body += "His_" + std::to_string(i + 1) + "=" + entries[i] + "\r\n";
  }
  return body;
}

Texts Addresses(int from, int n) {
  Texts out;
  for (int i = 0; i < n; ++i) out.push_back("10.0.0." + std::to_string(from + i) + ":5000");
  return out;
}

Texts Concat(Texts a, const Texts& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The history the file now holds: His_1..His_Count, and Count.
Texts FileHistory(const std::string& path, int* count) {
  CZQIniFile ini;
  ini.Load(path.c_str());
  *count = ZQGetProfileInt(&ini, "History", "Count", -99);
  Texts out;
  for (int i = 1; i <= *count; ++i) {
    // The buffer starts zeroed, so an empty string is pushed when nothing is copied into it.
    char value[256] = {0};
    ZQGetProfileString(&ini, "History", ("His_" + std::to_string(i)).c_str(), value, sizeof value);
    out.push_back(value);
  }
  return out;
}

// Reads one His_N key whatever Count says, so tests can see entries beyond Count or entries that
// were blanked.
std::string Entry(const std::string& path, int index) {
  CZQIniFile ini;
  ini.Load(path.c_str());
  char value[256] = {0};
  ZQGetProfileString(&ini, "History", ("His_" + std::to_string(index)).c_str(), value, sizeof value);
  return value;
}

class CallHistoryTest : public ::testing::Test {
 protected:
  std::string Path() const { return m_dir.file("orvell.ini"); }
  void WriteFile(const std::string& body) { ZQTestDir::write(Path(), body); }

  ZQTestDir m_dir;
  FakeCombo m_combo;
};

struct SaveRow {
  const char* name;
  bool haveFile;
  Texts entries;  // His_1.. in the file
  int count;      // Count in the file
  std::string typed;
  // 1 when the address was accepted and written; 0 when it was rejected, and then the file must
  // stay byte for byte as it was.
  int saved;        // SaveCallHistory's result
  Texts expected;   // the history afterwards (the file unchanged when not saved)
};

// gtest prints a row by its name instead of dumping its bytes.
void PrintTo(const SaveRow& row, std::ostream* os) { *os << row.name; }

class CallHistorySave : public CallHistoryTest, public ::testing::WithParamInterface<SaveRow> {};

TEST_P(CallHistorySave, PutsTheNewAddressFirstAndKeepsTenOlderOnes) {
  const SaveRow& row = GetParam();
  if (row.haveFile) WriteFile(HistoryBody(row.entries, row.count));
  // The snapshot is compared only when the save is rejected.
  const std::string before = ZQTestDir::read(Path());
  m_combo.edit = row.typed;

  EXPECT_EQ(SaveCallHistory(&m_combo, Path().c_str()), row.saved);
  if (row.saved == 0) {
    EXPECT_EQ(ZQTestDir::read(Path()), before);
    return;
  }
  int count = 0;
  EXPECT_EQ(FileHistory(Path(), &count), row.expected);
  EXPECT_EQ(count, static_cast<int>(row.expected.size()));
  // The list is reloaded from the file, the new address selected.
  EXPECT_EQ(m_combo.items, Concat(row.expected, {kClearHistoryText}));
  EXPECT_EQ(m_combo.sel, 0);
  EXPECT_EQ(m_combo.edit, row.expected.front());
}

// kTwelve holds 10.0.0.101..10.0.0.112, none equal to kNew.
const Texts kTwelve = Addresses(101, 12);
const std::string kNew = "10.0.0.1:5000";

// Traced examples: with twelve entries the new address goes first, then only the first ten older
// ones, so Count is 11. Typing kTwelve[2] gives kTwelve[2], kTwelve[0], kTwelve[1], kTwelve[3..9],
// ten in all. The repeat counts among the ten looked at and is removed, so only nine older entries
// stay. Surrounding spaces are trimmed before the match. A count of 2147483647 over three entries
// yields four. Invalid text returns 0.
const SaveRow kSaveRows[] = {
    {"MovesARepeatedAddressToTheFront", true,
     {"10.0.0.2:5000", "10.0.0.3:5000", kNew, "10.0.0.4:5000"}, 4, kNew, 1,
     {kNew, "10.0.0.2:5000", "10.0.0.3:5000", "10.0.0.4:5000"}},
    {"KeepsTenOlderOfTwelve", true, kTwelve, 12, kNew, 1,
     Concat({kNew}, Texts(kTwelve.begin(), kTwelve.begin() + 10))},
    {"DropsTheRepeatAmongTheTenLookedAt", true, kTwelve, 12, kTwelve[2], 1,
     Concat(Concat({kTwelve[2]}, Texts(kTwelve.begin(), kTwelve.begin() + 2)),
            Texts(kTwelve.begin() + 3, kTwelve.begin() + 10))},
    {"ComparesCaseSensitivelyAfterTrimming", true, {"10.0.0.2:5000"}, 1, "  10.0.0.2:5000 ", 1,
     {"10.0.0.2:5000"}},
    {"CreatesAMissingFile", false, {}, 0, kNew, 1, {kNew}},
    {"EmptyHistory", true, {}, 0, kNew, 1, {kNew}},
    {"AHugeCountLooksAtTenEntriesOnly", true, Addresses(2, 3), 2147483647, kNew, 1,
     Concat({kNew}, Addresses(2, 3))},
    {"ANegativeCountCountsAsNone", true, Addresses(2, 3), -5, kNew, 1, {kNew}},
    {"OlderEntriesThatAreNoAddressesDropOut", true, {"10.0.0.2:5000", "garbage", "", "10.0.0.3:5000"}, 4,
     kNew, 1, {kNew, "10.0.0.2:5000", "10.0.0.3:5000"}},
    {"EmptyTextChangesNothing", true, Addresses(2, 2), 2, "", 0, {}},
    {"TextWithoutPortChangesNothing", true, Addresses(2, 2), 2, "10.0.0.9", 0, {}},
    {"HostNameChangesNothing", true, Addresses(2, 2), 2, "example.org:5000", 0, {}},
    {"PortOutOfRangeChangesNothing", true, Addresses(2, 2), 2, "10.0.0.9:70000", 0, {}},
    {"InvalidTextCreatesNoFile", false, {}, 0, "not an address", 0, {}},
};

// Row names become test names, so each must be unique and made of identifier characters.
INSTANTIATE_TEST_SUITE_P(Rows, CallHistorySave, ::testing::ValuesIn(kSaveRows),
                         [](const ::testing::TestParamInfo<SaveRow>& info) {
                           return std::string(info.param.name);
                         });

// After saving over twelve entries Count becomes 11, and the old His_12 stays in the file with
// nothing pointing at it.
TEST_F(CallHistoryTest, EntriesBeyondTheNewCountStayInTheFileUnreferenced) {
  WriteFile(HistoryBody(kTwelve, 12));
  m_combo.edit = kNew;
  ASSERT_EQ(SaveCallHistory(&m_combo, Path().c_str()), 1);
  EXPECT_EQ(Entry(Path(), 12), kTwelve[11]);
  int count = 0;
  EXPECT_EQ(FileHistory(Path(), &count).size(), 11u);
}

TEST_F(CallHistoryTest, SavingKeepsTheOtherSections) {
  WriteFile(HistoryBody({}, 0));
  m_combo.edit = kNew;
  ASSERT_EQ(SaveCallHistory(&m_combo, Path().c_str()), 1);
  EXPECT_NE(ZQTestDir::read(Path()).find("VideoBitrate=512"), std::string::npos);
}

// The line " [note]=kept" must be read as a key inside [History] and not as a new section header.
// The two-section check proves only [Config] and [History] exist.
TEST_F(CallHistoryTest, AnIndentedBracketEntryDoesNotTakeTheHistoryIntoASectionOfItsOwn) {
  // An entry someone indented under [History], whose key starts with "[".
  WriteFile("[Config]\r\nVideoBitrate=512\r\n[History]\r\n [note]=kept\r\nCount=2\r\n"
            "His_1=10.0.0.7:5000\r\nHis_2=10.0.0.8:5000\r\n");
  m_combo.edit = kNew;
  ASSERT_EQ(SaveCallHistory(&m_combo, Path().c_str()), 1);
  int count = 0;
  EXPECT_EQ(FileHistory(Path(), &count), (Texts{kNew, "10.0.0.7:5000", "10.0.0.8:5000"}));
  EXPECT_EQ(m_combo.items, (Texts{kNew, "10.0.0.7:5000", "10.0.0.8:5000", kClearHistoryText}));

  CZQIniFile ini;
  ASSERT_EQ(ini.Load(Path().c_str()), 0);
  char note[16] = {0};
  // The return value is the length of the text copied: "kept" gives 4.
  EXPECT_EQ(ZQGetProfileString(&ini, "History", "[note]", note, sizeof note), 4);
  EXPECT_STREQ(note, "kept");
  ASSERT_EQ(ini.sections.size(), 2u);
}

struct LoadRow {
  const char* name;
  bool haveFile;
  Texts entries;
  int count;
  Texts items;  // the list afterwards
};

void PrintTo(const LoadRow& row, std::ostream* os) { *os << row.name; }

class CallHistoryLoad : public CallHistoryTest, public ::testing::WithParamInterface<LoadRow> {};

TEST_P(CallHistoryLoad, ListsCountEntriesAndTheClearItemAndSelectsTheFirst) {
  const LoadRow& row = GetParam();
  if (row.haveFile) WriteFile(HistoryBody(row.entries, row.count));
  // Stale content set beforehand shows that loading replaces the list and the edit text.
  m_combo.items = {"stale"};
  m_combo.edit = "typed";
  LoadCallHistory(&m_combo, Path().c_str());
  EXPECT_EQ(m_combo.items, row.items);
  // With nothing listed there is no selection and the edit field is empty.
  if (row.items.empty()) {
    EXPECT_EQ(m_combo.sel, -1);
    EXPECT_EQ(m_combo.edit, "");
  } else {
    EXPECT_EQ(m_combo.sel, 0);
    EXPECT_EQ(m_combo.edit, row.items.front());
  }
}

// Pads with empty strings: Padded(Addresses(2, 2), 100) gives two addresses and 98 empty texts.
Texts Padded(Texts entries, size_t n) {
  entries.resize(n);
  return entries;
}

// Traced examples: Count 1 over three entries lists only His_1. Count 3 with one entry lists two
// empty items. A count of 2000000000 lists exactly 100 items, and a negative count lists none, not
// even the clear item.
const LoadRow kLoadRows[] = {
    {"NoFile", false, {}, 0, {}},
    {"CountZero", true, Addresses(2, 2), 0, {}},
    {"TwoEntries", true, Addresses(2, 2), 2, Concat(Addresses(2, 2), {kClearHistoryText})},
    {"CountBelowTheEntries", true, Addresses(2, 3), 1, {"10.0.0.2:5000", kClearHistoryText}},
    {"AbsentEntriesShowEmpty", true, Addresses(2, 1), 3, {"10.0.0.2:5000", "", "", kClearHistoryText}},
    {"AHugeCountListsAHundred", true, Addresses(2, 2), 2000000000,
     Concat(Padded(Addresses(2, 2), 100), {kClearHistoryText})},
    {"ANegativeCountListsNothing", true, Addresses(2, 2), -1, {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, CallHistoryLoad, ::testing::ValuesIn(kLoadRows),
                         [](const ::testing::TestParamInfo<LoadRow>& info) {
                           return std::string(info.param.name);
                         });

// Four addresses plus the clear item make five items, so index 4 is the clear item. Clearing sets
// Count to 0, blanks His_1..His_4 and keeps [Config].
TEST_F(CallHistoryTest, SelectingTheClearItemEmptiesTheListAndEveryEntry) {
  WriteFile(HistoryBody(Addresses(2, 4), 4));
  LoadCallHistory(&m_combo, Path().c_str());
  ASSERT_EQ(m_combo.items.size(), 5u);
  m_combo.sel = 4;  // the user picked the last item
  OnHistorySelChange(&m_combo, Path().c_str());

  EXPECT_TRUE(m_combo.items.empty());
  EXPECT_EQ(m_combo.edit, "");
  int count = -1;
  EXPECT_TRUE(FileHistory(Path(), &count).empty());
  EXPECT_EQ(count, 0);
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Entry(Path(), i), "");
  }
  EXPECT_NE(ZQTestDir::read(Path()).find("VideoBitrate=512"), std::string::npos);
}

// With Count at 2147483647, clearing blanks His_1..His_100 and writes no His_101.
TEST_F(CallHistoryTest, ClearingWithAHugeCountWritesAtMostAHundredEntries) {
  WriteFile(HistoryBody(Addresses(2, 2), 2147483647));
  m_combo.items = {kClearHistoryText};
  m_combo.sel = 0;
  OnHistorySelChange(&m_combo, Path().c_str());
  int count = -1;
  FileHistory(Path(), &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Entry(Path(), 1), "");
  const std::string body = ZQTestDir::read(Path());
  EXPECT_NE(body.find("His_100="), std::string::npos);
  EXPECT_EQ(body.find("His_101="), std::string::npos);
}

TEST_F(CallHistoryTest, SelectingAnAddressMakesItTheEditTextAndWritesNothing) {
  WriteFile(HistoryBody(Addresses(2, 3), 3));
  const std::string before = ZQTestDir::read(Path());
  LoadCallHistory(&m_combo, Path().c_str());
  m_combo.edit = "half-typed";
  m_combo.sel = 2;
  OnHistorySelChange(&m_combo, Path().c_str());
  EXPECT_EQ(m_combo.edit, "10.0.0.4:5000");
  EXPECT_EQ(m_combo.items.size(), 4u);
  EXPECT_EQ(ZQTestDir::read(Path()), before);
}

// The path is a directory, so saving returns 0, and clearing must leave the directory in place.
TEST_F(CallHistoryTest, AnUnreadableFileIsNeitherReplacedNorCleared) {
  // A directory where the file should be cannot be read.
  std::filesystem::create_directory(Path());
  m_combo.edit = kNew;
  EXPECT_EQ(SaveCallHistory(&m_combo, Path().c_str()), 0);
  m_combo.items = {kClearHistoryText};
  m_combo.sel = 0;
  OnHistorySelChange(&m_combo, Path().c_str());
  EXPECT_TRUE(std::filesystem::is_directory(Path()));
}

}  // namespace
