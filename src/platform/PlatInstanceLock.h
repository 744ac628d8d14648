// The lock that lets one instance of the program run per user: a file in
// the user's runtime directory held with flock(LOCK_EX | LOCK_NB) for the
// life of the process. The kernel drops the lock when the descriptor is
// closed, including when its holder dies however it dies, so a crashed
// instance never blocks the next start and nobody has to be killed.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// The user's runtime directory: $XDG_RUNTIME_DIR when it names an absolute
// directory; else "/tmp/zq-runtime-<uid>", created with mode 0700 and
// accepted only when it is a real directory (not a link) owned by the user
// with no access for others. Empty when neither is usable (the error number
// in *errorNumber when given).
std::string UserRuntimeDir(int* errorNumber = nullptr);

constexpr int kLockHeldElsewhere = -1;  // another open file holds the lock
constexpr int kLockFailed = -2;         // the file could not be opened or locked

// Opens (creating it with mode 0600) the file at `path` and takes its lock
// without waiting. Returns the descriptor (>= 0) that holds the lock, and
// writes the process id into the file; kLockHeldElsewhere when another
// open of the file (in this or another process) holds it; kLockFailed
// otherwise, with the error number in *errorNumber when given. The
// descriptor is not inherited across exec.
int TryLockFile(const char* path, int* errorNumber = nullptr);

// Releases the lock by closing its descriptor (negative: nothing to do).
// The file stays: removing it would let a later taker lock a new file while
// someone still holds the old one.
void ReleaseLockFile(int fd);

// The process id the current holder wrote into the file; 0 when unknown.
uint32_t LockFileHolder(const char* path);

}  // namespace plat
