// File-system and process facts the base library needs.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// True when `path` names an existing directory.
bool IsDirectory(const char* path);

// Creates one directory (not its parents). True when it was created.
bool MakeDir(const char* path);

// Deletes a file. True when it was deleted.
bool RemoveFile(const char* path);

// Full path of the running executable (/proc/self/exe); empty when unknown.
std::string ExecutablePath();

// The process id.
uint32_t ProcessId();

}  // namespace plat
