// The executable's directory and ini path, and directory creation.
//
// Paths use '/' as separator. The ini path is the executable's path with its
// extension replaced by ".ini"; an executable without an extension (the rule
// on Linux) gets ".ini" appended. Only the file name is searched for the
// extension, so a dotted directory ("/opt/app-1.2/prog") is never cut.
#pragma once

#include <cstddef>

constexpr size_t kZQModulePathBytes = 260;     // bytes of the executable's path read
constexpr size_t kZQModuleIniPathBytes = 264;  // room the caller gives ZQ_GetModuleIniPath

// Writes the executable-named ini path into `path` (at least 264 bytes) and
// returns `path`. An executable path longer than 259 bytes is cut there.
char* ZQ_GetModuleIniPath(char* path);

// Writes the executable's directory with its trailing '/' into `path` (at
// least 260 bytes) and returns `path`.
char* ZQ_GetModuleDir(char* path);

// Makes the two functions above answer for `exePath` instead of the running
// executable (null or empty: the running one again). For tests that run the
// program's parts in process against files of their own.
void ZQ_SetModulePath(const char* exePath);

// The two rules above applied to a given executable path. `out` has room for
// kZQModuleIniPathBytes bytes; `exePath` is read up to 259 bytes.
char* ZQ_IniPathOf(const char* exePath, char* out);
char* ZQ_DirOf(const char* exePath, char* out);

// Creates one directory level. 1 when the path exists (file or directory) or
// was created, 0 on failure (logged with the error number).
int ZQ_CreateDir(const char* path);

// True when `path` names an existing directory.
bool ZQ_IsDirectory(const char* path);

// Creates every missing directory along `path` ('\' counts as '/').
// 1 on success, 0 on failure (logged).
int ZQ_CreateRecursionDir(const char* path);
