/*
 * Tests CZQIniFile and the profile functions that read and change it. Load parses a file into
 * sections, each holding entries and comments, and remembers the path. The get functions read the
 * first matching entry. The write and delete functions change it and set `dirty` only when
 * something really changes. Save rewrites the file as headers and entries with CRLF line ends,
 * dropping comments, and writes nothing while the object is clean. Most checks compare `dump` of
 * the parsed object, or the bytes on disk, with the expected text. The last test covers the module
 * ini file named after the executable.
 */
#include "base/ZQIniFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "LogCapture_test_helper.h"
#include "ZQTestDir_test_helper.h"
#include "base/ZQPath.h"

namespace {

// One line per section: "[name] key|value ... #comment ...".
std::string dump(const CZQIniFile& ini) {
  // Entries come before comments within a section, whatever their order in the file.
  std::string out;
  for (const ZQIniSection& s : ini.sections) {
    out += "[" + s.name + "]";
    for (const ZQIniEntry& e : s.entries) out += " " + e.key + "|" + e.value;
    for (const std::string& c : s.comments) out += " #" + c;
    out += "\n";
  }
  return out;
}

class ZQIniFileTest : public ::testing::Test {
 protected:
  // Loads `bytes` from a fresh file into `ini`.
  void loadText(CZQIniFile& ini, const std::string& bytes) {
    ZQTestDir::write(m_path, bytes);
    // Load returns 0 on success.
    ASSERT_EQ(ini.Load(m_path.c_str()), 0);
  }

  ZQTestDir m_dir;
  // Initialised from `m_dir`, so `m_dir` must stay declared first.
  const std::string m_path = m_dir.file("test.ini");
};

TEST_F(ZQIniFileTest, LoadSplitsSectionsEntriesAndCommentsAsWritten) {
  const std::string longValue(5000, 'x');
  struct Row {
    const char* name;
    std::string bytes;
    std::string sections;
  };
  const Row rows[] = {
      {"indented header is an invalid entry", "[s]\r\n  [t]\r\nk=v\r\n", "[s] k|v\n"},
      {"blanks around the equals sign stay", "[s]\na = b\n", "[s] a | b\n"},
      {"duplicate sections and keys are kept", "[s]\nk=1\nk=2\n[s]\nk=3\n", "[s] k|1 k|2\n[s] k|3\n"},
      {"comment before any section is dropped", ";top\n[s]\n;under\nk=v\n", "[s] k|v #under\n"},
      {"entry before any section is dropped", "k=v\n[s]\n", "[s]\n"},
      {"very long line does not end the load", "[s]\nk=" + longValue + "\nafter=1\n",
       "[s] k|" + longValue + " after|1\n"},
      {"CR LF and LF line ends", "[s]\r\nk=v\r\n[t]\nx=y\n", "[s] k|v\n[t] x|y\n"},
      {"header cut at semicolon then bracket", "[a] ;c\n[b;x]\n[ c ]junk\n", "[a]\n[ c ]\n"},
      {"outer blanks and tabs trimmed", "[s]\n \t k=v \t \r\n\t\n   \n", "[s] k|v\n"},
      {"last line without a line end", "[s]\nk=v", "[s] k|v\n"},
      {"empty key and empty value", "[s]\n=v\nk=\n", "[s] |v k|\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CZQIniFile ini;
    loadText(ini, row.bytes);
    EXPECT_EQ(dump(ini), row.sections);
    // A fresh load is clean and records the path it read.
    EXPECT_FALSE(ini.dirty);
    EXPECT_EQ(ini.fileName, m_path);
  }
}

TEST_F(ZQIniFileTest, SaveWritesHeadersAndEntriesWithCrLfAndNothingElse) {
  CZQIniFile ini;
  // Both comments and the blank line disappear in the saved file, while the blanks in "a = b"
  // stay.
  loadText(ini, ";gone\n[Config]\r\n;gone too\r\na = b\r\n\r\n[Empty]\n");
  ZQWriteProfileString(&ini, "Config", "IsSendAudio", "1");
  ZQWriteProfileString(&ini, "History", "His_1", "10.0.0.1");
  ASSERT_EQ(ini.Save(), 0);
  EXPECT_FALSE(ini.dirty);
  // The new key is appended to its existing section, and the new section is appended after the
  // last one.
  EXPECT_EQ(ZQTestDir::read(m_path),
            "[Config]\r\na = b\r\nIsSendAudio=1\r\n[Empty]\r\n[History]\r\nHis_1=10.0.0.1\r\n");

  CZQIniFile again;
  ASSERT_EQ(again.Load(m_path.c_str()), 0);
  EXPECT_EQ(dump(again), "[Config] a | b IsSendAudio|1\n[Empty]\n[History] His_1|10.0.0.1\n");
  ZQWriteProfileString(&again, "Config", "IsSendAudio", "0");
  ASSERT_EQ(again.Save(), 0);
  CZQIniFile third;
  ASSERT_EQ(third.Load(m_path.c_str()), 0);
  EXPECT_EQ(dump(third), "[Config] a | b IsSendAudio|0\n[Empty]\n[History] His_1|10.0.0.1\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(m_path));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(m_dir.path())) files += entry.is_regular_file();
  // Only test.ini may remain in the directory after three saves.
  EXPECT_EQ(files, 1);  // no temporary file left behind
}

TEST_F(ZQIniFileTest, AnIndentedEntryWhoseKeyStartsWithABracketStaysAnEntryAcrossASave) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string sections;  // after the load, after the save and after the reload
  };
  const Row rows[] = {
      {"bracketed key", "[a]\r\n [x]=y\r\nk=v\r\n[b]\r\nm=n\r\n", "[a] [x]|y k|v\n[b] m|n\n"},
      {"key with an open bracket only", "[a]\n\t[x=y\nk=v\n", "[a] [x|y k|v\n"},
      {"bracket key before the history", "[History]\n  [old]=1\nCount=1\nHis_1=10.0.0.1:5000\n",
       "[History] [old]|1 Count|1 His_1|10.0.0.1:5000\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      CZQIniFile ini;
      loadText(ini, row.bytes);
      EXPECT_EQ(dump(ini), row.sections);
      // Save on a clean object writes nothing, so dirty is set to force a rewrite.
      ini.dirty = true;  // as any write would
      ASSERT_EQ(ini.Save(), 0);
    }
    CZQIniFile again;
    ASSERT_EQ(again.Load(m_path.c_str()), 0);
    EXPECT_EQ(dump(again), row.sections) << ZQTestDir::read(m_path);
    again.dirty = true;
    ASSERT_EQ(again.Save(), 0);
    CZQIniFile third;
    ASSERT_EQ(third.Load(m_path.c_str()), 0);
    EXPECT_EQ(dump(third), row.sections);
  }
}

TEST_F(ZQIniFileTest, ALongLineSurvivesTheNextSave) {
  const std::string longValue(3000, 'y');
  CZQIniFile ini;
  loadText(ini, "[a]\nlong=" + longValue + "\n[b]\nk=v\n");
  ZQWriteProfileString(&ini, "b", "k", "w");
  ASSERT_EQ(ini.Save(), 0);
  // The 3000-byte value is written back whole, not cut at any buffer size.
  EXPECT_EQ(ZQTestDir::read(m_path), "[a]\r\nlong=" + longValue + "\r\n[b]\r\nk=w\r\n");
}

TEST_F(ZQIniFileTest, SavingAnUnchangedObjectLeavesTheFileAlone) {
  const std::string original = ";comment\n[s]\nk=v\n";
  CZQIniFile ini;
  loadText(ini, original);
  // Writing the value already there leaves the object clean; adding n makes it dirty.
  ZQWriteProfileString(&ini, "s", "k", "v");  // same value: still clean
  ZQWriteProfileInt(&ini, "s", "n", 5);
  ASSERT_EQ(ini.Save(), 0);
  const std::string saved = ZQTestDir::read(m_path);
  ZQWriteProfileInt(&ini, "s", "n", 5);
  EXPECT_FALSE(ini.dirty);
  // The file is replaced behind the object's back; a clean Save must leave those bytes alone.
  ZQTestDir::write(m_path, original);
  EXPECT_EQ(ini.Save(), 0);
  EXPECT_EQ(ZQTestDir::read(m_path), original);
  EXPECT_EQ(saved, "[s]\r\nk=v\r\nn=5\r\n");
}

TEST_F(ZQIniFileTest, SaveKeepsThePermissionBitsOfTheFileItReplaces) {
  namespace fs = std::filesystem;
  CZQIniFile ini;
  loadText(ini, "[s]\nk=v\n");
  fs::permissions(m_path, fs::perms::owner_read | fs::perms::owner_write);
  ZQWriteProfileString(&ini, "s", "k", "changed");
  ASSERT_EQ(ini.Save(), 0);
  // Save must leave owner read and write as the only permission bits.
  EXPECT_EQ(fs::status(m_path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ZQTestDir::read(m_path), "[s]\r\nk=changed\r\n");
}

TEST_F(ZQIniFileTest, SaveThroughASymbolicLinkWritesTheFileBehindIt) {
  namespace fs = std::filesystem;
  const std::string link = m_dir.file("link.ini");
  ZQTestDir::write(m_path, "[s]\nk=v\n");
  fs::create_symlink(m_path, link);
  CZQIniFile ini;
  ASSERT_EQ(ini.Load(link.c_str()), 0);
  ZQWriteProfileString(&ini, "s", "k", "changed");
  ASSERT_EQ(ini.Save(), 0);
  // The link remains a link, and the new bytes land in the file it points to.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ZQTestDir::read(m_path), "[s]\r\nk=changed\r\n");
}

TEST_F(ZQIniFileTest, SaveToAFullDeviceFailsAndKeepsTheFileAndTheChanges) {
  const std::string original = "[s]\r\nk=v\r\n";
  CZQIniFile ini;
  loadText(ini, original);
  ZQWriteProfileString(&ini, "s", "k", "new");
  // Writes to /dev/full fail, so the rewrite fails before it replaces anything. Save returns 1,
  // dirty stays set and the file is untouched.
  ini.m_pfnOpenTemp = [](const char*) { return std::fopen("/dev/full", "wb"); };
  EXPECT_EQ(ini.Save(), 1);
  EXPECT_TRUE(ini.dirty);
  EXPECT_EQ(ZQTestDir::read(m_path), original);

  CZQIniFile fresh;
  // With the default opener back, the same pending change saves.
  ini.m_pfnOpenTemp = fresh.m_pfnOpenTemp;
  EXPECT_EQ(ini.Save(), 0);
  EXPECT_FALSE(ini.dirty);
  EXPECT_EQ(ZQTestDir::read(m_path), "[s]\r\nk=new\r\n");
}

TEST_F(ZQIniFileTest, SaveFailsWhereNoFileCanBeCreated) {
  ZQTestDir::write(m_dir.file("blocker"), "a file where a directory should be");
  CZQIniFile ini;
  ZQWriteProfileString(&ini, "s", "k", "v");
  // No path was ever loaded, so a bare Save fails.
  EXPECT_EQ(ini.Save(), 1);  // never loaded, no path
  // The path runs through a regular file used as a directory, so nothing can be created there.
  EXPECT_EQ(ini.Save(m_dir.file("blocker/x.ini").c_str()), 1);
  EXPECT_TRUE(ini.dirty);
  EXPECT_EQ(ini.Save(m_path.c_str()), 0);
  EXPECT_EQ(ZQTestDir::read(m_path), "[s]\r\nk=v\r\n");
}

TEST_F(ZQIniFileTest, AMissingFileIsCreatedAtItsPathByTheFirstSave) {
  CZQIniFile ini;
  EXPECT_EQ(ini.Load(nullptr), 1);
  // The load fails, but the path is remembered: the bare Save below writes there.
  EXPECT_EQ(ini.Load(m_path.c_str()), 1);  // not there yet
  EXPECT_TRUE(ini.sections.empty());
  ZQWriteProfileInt(&ini, "Config", "Count", 2);
  ASSERT_EQ(ini.Save(), 0);
  EXPECT_EQ(ZQTestDir::read(m_path), "[Config]\r\nCount=2\r\n");

  CZQIniFile loaded;
  ASSERT_EQ(loaded.Load(m_path.c_str()), 0);
  // A loaded object refuses a second Load until Reset.
  EXPECT_EQ(loaded.Load(m_path.c_str()), 1);  // loaded once only
  loaded.Reset();
  EXPECT_EQ(loaded.Load(m_path.c_str()), 0);
  EXPECT_EQ(ZQGetProfileInt(&loaded, "Config", "Count", 0), 2);
}

TEST_F(ZQIniFileTest, AFileThatFailsWhileReadingIsUnreadableAndChangesNothing) {
  CZQIniFile ini;
  ZQWriteProfileString(&ini, "s", "k", "v");
  // On a directory the open succeeds but the read fails. The path is not kept, and the pending
  // entry and dirty flag survive.
  EXPECT_EQ(ini.Load(m_dir.path().c_str()), 1);  // opens, but reading a directory fails
  EXPECT_TRUE(ini.fileName.empty());
  EXPECT_TRUE(ini.dirty);
  EXPECT_EQ(dump(ini), "[s] k|v\n");

  ZQTestDir::write(m_path, "[t]\nx=y\n");
  ASSERT_EQ(ini.Load(m_path.c_str()), 0);  // still loadable
  // A later load adds the file's sections after the existing ones.
  EXPECT_EQ(dump(ini), "[s] k|v\n[t] x|y\n");
}

TEST_F(ZQIniFileTest, GetProfileStringCopiesWhatFitsAndLeavesTheBufferOtherwise) {
  CZQIniFile ini;
  loadText(ini, "[s]\nten=0123456789\nempty=\nk=first\nk=second\n");
  struct Row {
    const char* name;
    const char* section;
    const char* key;
    int size;
    int result;
    const char* buffer;
  };
  const Row rows[] = {
      {"cut to size minus one", "s", "ten", 8, 7, "0123456"},
      {"fits", "s", "ten", 11, 10, "0123456789"},
      {"empty value keeps the caller's text", "s", "empty", 16, 3, "old"},
      {"no such key", "s", "none", 16, 0, "old"},
      {"no such section", "S", "ten", 16, 0, "old"},
      {"first duplicate wins", "s", "k", 16, 5, "first"},
      {"size zero writes nothing", "s", "ten", 0, 0, "old"},
      {"negative size writes nothing", "s", "ten", -4, 0, "old"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    char buffer[32] = "old";
    EXPECT_EQ(ZQGetProfileString(&ini, row.section, row.key, buffer, row.size), row.result);
    EXPECT_STREQ(buffer, row.buffer);
  }
}

TEST_F(ZQIniFileTest, NumbersReadLeadingDigitsAndFallBackToTheDefault) {
  CZQIniFile ini;
  loadText(ini, "[s]\nn=42abc\nneg=-7\nnone=abc\nempty=\nf=2.5\n");
  EXPECT_EQ(ZQGetProfileInt(&ini, "s", "n", 9), 42);
  EXPECT_EQ(ZQGetProfileInt(&ini, "s", "neg", 9), -7);
  // A present value with no leading digits reads as 0, not the default; only a missing key gives
  // 9.
  EXPECT_EQ(ZQGetProfileInt(&ini, "s", "none", 9), 0);
  EXPECT_EQ(ZQGetProfileInt(&ini, "s", "empty", 9), 0);
  EXPECT_EQ(ZQGetProfileInt(&ini, "s", "missing", 9), 9);
  EXPECT_FLOAT_EQ(ZQGetProfileFloat(&ini, "s", "f", 1.0f), 2.5f);
  EXPECT_FLOAT_EQ(ZQGetProfileFloat(&ini, "t", "f", 1.0f), 1.0f);
}

TEST_F(ZQIniFileTest, WritesChangeTheFirstMatchAndAppendWhatIsMissing) {
  CZQIniFile ini;
  loadText(ini, "[s]\nk=1\nk=2\n[t]\n[s]\nk=3\n");
  ZQWriteProfileString(&ini, "s", "k", "1");
  EXPECT_FALSE(ini.dirty);
  ZQWriteProfileInt(&ini, "s", "k", 5);
  EXPECT_TRUE(ini.dirty);
  ZQWriteProfileFloat(&ini, "t", "f", 1.5f);
  ZQWriteProfileString(&ini, "u", "new", "x");
  // The int write changed only the first k in the first [s]. The float was written with six
  // decimals. The new section [u] went at the end.
  EXPECT_EQ(dump(ini), "[s] k|5 k|2\n[t] f|1.500000\n[s] k|3\n[u] new|x\n");

  ini.dirty = false;
  ZQDeleteProfileKey(&ini, "s", "missing");
  ZQDeleteProfileSection(&ini, "missing");
  EXPECT_FALSE(ini.dirty);
  ZQDeleteProfileKey(&ini, "s", "k");
  EXPECT_TRUE(ini.dirty);
  ZQDeleteProfileSection(&ini, "s");
  // The section delete removed only the first [s]; the second [s] with k|3 remains.
  EXPECT_EQ(dump(ini), "[t] f|1.500000\n[s] k|3\n[u] new|x\n");
}

TEST_F(ZQIniFileTest, EachProblemWritesItsLineAtItsLevel) {
  LogCapture log;
  CZQIniFile ini;
  EXPECT_EQ(ini.Load(nullptr), 1);
  loadText(ini, "[s]\n  no equals sign \nten=0123456789\n");
  char buffer[8];
  EXPECT_EQ(ZQGetProfileString(&ini, "s", "ten", buffer, sizeof buffer), 7);
  ZQWriteProfileString(&ini, "s", "k", "v");
  const std::string unwritable = m_dir.file("none/x.ini");
  EXPECT_EQ(ini.Save(unwritable.c_str()), 1);
  const std::string lines[] = {
      "[LOG_ERROR] Point is NULL!",
      "[LOG_WARN] entry is invalid:no equals sign [",  // trimmed, then the source position
      "[LOG_ERROR] buff is not long enough when call ZQGetProfileString:0123456789!",
      "[LOG_ERROR] fIniFile:" + unwritable + " open failed!",
  };
  // Each expected line must have been logged exactly once.
  for (const std::string& line : lines) EXPECT_EQ(log.WaitFor(line), 1) << line;
}

TEST(ZQModuleIniTest, WritesAndReadsTheExecutableNamedIniFile) {
  char path[kZQModuleIniPathBytes];
  ZQ_GetModuleIniPath(path);
  const bool existed = std::filesystem::exists(path);
  const std::string before = existed ? ZQTestDir::read(path) : std::string();
  // Any existing module ini file is saved first and restored at the end.
  std::remove(path);

  char buffer[kZQModuleIniValueBytes];
  // A missing key returns 0 and copies the default.
  EXPECT_EQ(ZQReadModuleIniString("Config", "IsSendAudio", buffer, "dflt"), 0);
  EXPECT_STREQ(buffer, "dflt");
  ZQWriteModuleIniInt(1);
  // ZQWriteModuleIniInt writes IsSendAudio under [Config], as the file bytes show.
  EXPECT_EQ(ZQTestDir::read(path), "[Config]\r\nIsSendAudio=1\r\n");
  int value = 0;
  EXPECT_EQ(ZQReadModuleIniInt("Config", "IsSendAudio", &value, 7), 1);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(ZQReadModuleIniInt("Config", "Missing", &value, 7), 0);
  EXPECT_EQ(value, 7);
  ZQWriteModuleIniString("0");
  // A nullptr default is fine when the key exists.
  EXPECT_EQ(ZQReadModuleIniString("Config", "IsSendAudio", buffer, nullptr), 1);
  EXPECT_STREQ(buffer, "0");
  const std::string longDefault(100, 'd');
  EXPECT_EQ(ZQReadModuleIniString("Config", "Missing", buffer, longDefault.c_str()), 0);
  // A default longer than the buffer is cut to kZQModuleIniValueBytes - 1 characters.
  EXPECT_EQ(std::string(buffer), longDefault.substr(0, kZQModuleIniValueBytes - 1));

  std::remove(path);
  if (existed) ZQTestDir::write(path, before);
}

}  // namespace
