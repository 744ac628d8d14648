/*
 * Tests the path helpers. They derive an ini path and a directory from an executable path, find
 * the module's own paths with and without an override, create one directory or a whole chain, and
 * log an error line for each failed creation. The module path override is process-wide state, so
 * the override test clears it with nullptr before it ends and later tests see the running
 * executable again. Directory tests work inside a ZQTestDir.
 */
#include "base/ZQPath.h"

#include <gtest/gtest.h>

#include <string>

#include "LogCapture_test_helper.h"
#include "ZQTestDir_test_helper.h"
#include "platform/PlatFs.h"

namespace {

TEST(ZQPathTest, IniPathAndDirectoryLookForTheExtensionOnlyInTheFileName) {
  struct Row {
    const char* name;
    const char* exe;
    const char* ini;
    const char* dir;
  };
  // Only the file name part is searched for a dot. A dot in a directory is ignored and only the
  // last dot of the name is replaced, so e.f.g becomes e.f.ini. Without a separator the directory
  // is empty, and an empty path gives ".ini".
  const Row rows[] = {
      {"dotted directory, no extension", "/opt/app-1.2/prog", "/opt/app-1.2/prog.ini", "/opt/app-1.2/"},
      {"extension replaced", "/usr/bin/tool.exe", "/usr/bin/tool.ini", "/usr/bin/"},
      {"last dot of the name", "/a.b/c.d/e.f.g", "/a.b/c.d/e.f.ini", "/a.b/c.d/"},
      {"root", "/prog", "/prog.ini", "/"},
      {"no separator", "prog", "prog.ini", ""},
      {"empty", "", ".ini", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    char out[kZQModuleIniPathBytes];
    // Both helpers return the buffer they were given, which the pointer comparison checks.
    EXPECT_EQ(ZQ_IniPathOf(row.exe, out), out);
    EXPECT_STREQ(out, row.ini);
    EXPECT_EQ(ZQ_DirOf(row.exe, out), out);
    EXPECT_STREQ(out, row.dir);
  }
}

TEST(ZQPathTest, ModulePathsFollowTheRunningExecutable) {
  const std::string exe = plat::ExecutablePath();
  ASSERT_FALSE(exe.empty());
  char dir[kZQModulePathBytes];
  char ini[kZQModuleIniPathBytes];
  EXPECT_EQ(ZQ_GetModuleDir(dir), dir);
  EXPECT_EQ(ZQ_GetModuleIniPath(ini), ini);
  const std::string d(dir);
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.back(), '/');
  // The module directory must be a prefix of the executable path and end with a separator.
  EXPECT_EQ(exe.compare(0, d.size(), d), 0);
  EXPECT_TRUE(ZQ_IsDirectory(dir));
  // The exact ini path is compared only when the executable path is shorter than
  // kZQModulePathBytes.
  if (exe.size() < kZQModulePathBytes) {
    // The test binaries have no extension: ".ini" is appended.
    EXPECT_EQ(std::string(ini), exe + ".ini");
  }
}

TEST(ZQPathTest, ModulePathsFollowAnOverrideUntilItIsCleared) {
  char dir[kZQModulePathBytes];
  char ini[kZQModuleIniPathBytes];
  ZQ_SetModulePath("/tmp/run.d/orvell");
  EXPECT_STREQ("/tmp/run.d/", ZQ_GetModuleDir(dir));
  EXPECT_STREQ("/tmp/run.d/orvell.ini", ZQ_GetModuleIniPath(ini));
  // Passing nullptr drops the override, and the paths follow the executable again.
  ZQ_SetModulePath(nullptr);
  EXPECT_EQ(plat::ExecutablePath() + ".ini", std::string(ZQ_GetModuleIniPath(ini)));
}

TEST(ZQPathTest, CreateDirMakesOneLevelAndAcceptsWhatExists) {
  ZQTestDir tmp;
  const std::string fresh = tmp.file("fresh");
  EXPECT_EQ(ZQ_CreateDir(fresh.c_str()), 1);
  EXPECT_TRUE(ZQ_IsDirectory(fresh.c_str()));
  EXPECT_EQ(ZQ_CreateDir(fresh.c_str()), 1);  // present

  const std::string file = tmp.file("plain.txt");
  ZQTestDir::write(file, "x");
  // An existing entry of any kind counts as success, so a result of 1 does not prove that a
  // directory was made.
  EXPECT_EQ(ZQ_CreateDir(file.c_str()), 1);  // an existing file counts
  EXPECT_FALSE(ZQ_IsDirectory(file.c_str()));

  // Only one level is made: a missing parent fails the call, and the parent is not created either.
  EXPECT_EQ(ZQ_CreateDir(tmp.file("missing/child").c_str()), 0);
  EXPECT_FALSE(ZQ_IsDirectory(tmp.file("missing").c_str()));
  EXPECT_EQ(ZQ_CreateDir(nullptr), 0);
}

TEST(ZQPathTest, CreateRecursionDirCreatesEveryLevelOfABackslashPath) {
  ZQTestDir tmp;
  // Backslashes are accepted as separators, and the result is checked with forward slashes.
  const std::string path = tmp.path() + "\\a\\b\\c";
  EXPECT_EQ(ZQ_CreateRecursionDir(path.c_str()), 1);
  EXPECT_TRUE(ZQ_IsDirectory(tmp.file("a/b/c").c_str()));
  EXPECT_EQ(ZQ_CreateRecursionDir(tmp.file("a/b/c").c_str()), 1);  // already there
  EXPECT_EQ(ZQ_CreateRecursionDir(tmp.file("x/y/").c_str()), 1);
  EXPECT_TRUE(ZQ_IsDirectory(tmp.file("x/y").c_str()));
}

TEST(ZQPathTest, CreateRecursionDirRefusesNullEmptyAndPathsThroughAFile) {
  ZQTestDir tmp;
  ZQTestDir::write(tmp.file("blocker"), "x");
  EXPECT_EQ(ZQ_CreateRecursionDir(nullptr), 0);
  EXPECT_EQ(ZQ_CreateRecursionDir(""), 0);
  EXPECT_EQ(ZQ_CreateRecursionDir(tmp.file("blocker/sub").c_str()), 0);
}

TEST(ZQPathTest, EachFailureWritesItsLineAtErrorLevel) {
  LogCapture log;
  ZQTestDir tmp;
  ZQTestDir::write(tmp.file("blocker"), "x");
  const std::string orphan = tmp.file("missing/child");
  const std::string blocked = tmp.file("blocker");
  EXPECT_EQ(ZQ_CreateDir(orphan.c_str()), 0);
  EXPECT_EQ(ZQ_CreateRecursionDir(nullptr), 0);
  EXPECT_EQ(ZQ_CreateRecursionDir(""), 0);
  EXPECT_EQ(ZQ_CreateRecursionDir((blocked + "/sub").c_str()), 0);
  // Error 2 is ENOENT from the missing parent. The last expected text ends at "error:", so its
  // error number is left out.
  const std::string lines[] = {
      "[LOG_ERROR] Create Dir:" + orphan + " failed, error:2!!!",
      "[LOG_ERROR] ZQ_CreateRecursionDir failed point null!",
      "[LOG_ERROR] ZQ_CreateRecursionDir failed path invalid!",
      "[LOG_ERROR] ZQ_CreateRecursionDir:" + blocked + " failed error:",
  };
  for (const std::string& line : lines) EXPECT_EQ(log.WaitFor(line), 1) << line;
}

}  // namespace
