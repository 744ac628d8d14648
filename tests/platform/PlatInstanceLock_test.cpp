/*
 * Tests the single-instance helpers. UserRuntimeDir should return XDG_RUNTIME_DIR only when it
 * names an existing absolute directory, and otherwise a per-user 0700 directory under /tmp that it
 * creates. TryLockFile lets one open hold the lock at a time and records the holder's pid. Its
 * failures return kLockFailed with an errno, which is distinct from kLockHeldElsewhere.
 * ScopedRuntimeVar puts the environment back after each table row.
 */
#include "platform/PlatInstanceLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/ZQTestDir_test_helper.h"

namespace {

// Sets or clears XDG_RUNTIME_DIR for the life of the object.
class ScopedRuntimeVar {
 public:
  // Saves whether the variable existed and copies its value before changing it, so the destructor
  // can restore an unset variable as well as a set one.
  explicit ScopedRuntimeVar(const char* value) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    m_had = old != nullptr;
    if (m_had) m_old = old;
    if (value != nullptr) {
      setenv("XDG_RUNTIME_DIR", value, 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  ~ScopedRuntimeVar() {
    if (m_had) {
      setenv("XDG_RUNTIME_DIR", m_old.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  bool m_had = false;
  std::string m_old;
};

TEST(PlatInstanceLock, TheRuntimeDirectoryIsXdgsOrAPrivateOneInTmp) {
  ZQTestDir dir;
  const std::string fallback = "/tmp/zq-runtime-" + std::to_string(getuid());
  struct Row {
    const char* name;
    const char* xdg;  // null: unset
    std::string expected;
  };
  const Row rows[] = {
      {"set", dir.path().c_str(), dir.path()},
      {"unset", nullptr, fallback},
      {"empty", "", fallback},
      {"relative", "run/user", fallback},
      {"missing directory", "/no/such/runtime/dir", fallback},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared inside the loop so each row's setting is undone before the next row runs.
    ScopedRuntimeVar var(row.xdg);
    int err = -1;
    EXPECT_EQ(plat::UserRuntimeDir(&err), row.expected);
    EXPECT_EQ(err, 0);
  }
  struct stat st;
  // The fallback rows have already run, so the directory must exist by now; lstat keeps a symlink
  // at that path from passing as a directory.
  ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());
}

TEST(PlatInstanceLock, OneOpenHoldsTheLockUntilItIsReleased) {
  ZQTestDir dir;
  const std::string path = dir.file("app.lock");
  const int first = plat::TryLockFile(path.c_str());
  ASSERT_GE(first, 0);
  EXPECT_EQ(plat::LockFileHolder(path.c_str()), static_cast<uint32_t>(getpid()));
  // A second open of the same file is refused while the first descriptor still holds the lock,
  // even within the same process.
  EXPECT_EQ(plat::TryLockFile(path.c_str()), plat::kLockHeldElsewhere);
  plat::ReleaseLockFile(first);
  const int again = plat::TryLockFile(path.c_str());
  EXPECT_GE(again, 0);
  plat::ReleaseLockFile(again);
}

TEST(PlatInstanceLock, FailuresAreToldApartFromAHeldLock) {
  ZQTestDir dir;
  struct Row {
    const char* name;
    std::string path;
    int err;
  };
  const Row rows[] = {
      {"missing folder", dir.file("none/app.lock"), ENOENT},
      {"a folder", dir.path(), EISDIR},
      {"empty path", "", EINVAL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int err = 0;
    EXPECT_EQ(plat::TryLockFile(row.path.c_str(), &err), plat::kLockFailed);
    EXPECT_EQ(err, row.err);
  }
  // A path that cannot be opened reports holder 0.
  EXPECT_EQ(plat::LockFileHolder(dir.file("none/app.lock").c_str()), 0u);
}

}  // namespace
