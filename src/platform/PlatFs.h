// File-system and process facts the base library needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// True when `path` names an existing directory.
bool IsDirectory(const char* path);

// Creates one directory (not its parents). True when it was created.
bool MakeDir(const char* path);

// True when `path` names anything that exists (file, directory, other).
bool PathExists(const char* path);

// Bytes the system allows in a path, its terminating NUL included (PATH_MAX).
size_t MaxPathBytes();

// Deletes a file. True when it was deleted.
bool RemoveFile(const char* path);

// The file a path names after following symbolic links; the path itself when
// it names nothing yet.
std::string ResolveLinks(const char* path);

// Gives `to` the permission bits of `from`. False when `from` does not exist
// or the bits cannot be set.
bool CopyFileMode(const char* from, const char* to);

// Full path of the running executable (/proc/self/exe); empty when unknown.
std::string ExecutablePath();

// Makes `path` the current directory. True on success.
bool SetCurrentDir(const char* path);

// The process id.
uint32_t ProcessId();

}  // namespace plat
