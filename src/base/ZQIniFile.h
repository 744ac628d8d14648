// An ini file held in memory.
//
// Load reads the whole file into sections of key/value entries; the profile
// functions read and write memory; Save writes everything back when
// something changed. Syntax: a section header is "[" name "]" at column 0
// (text after ";" or "]" is ignored); an entry is key "=" value, split at the
// first "=", with blanks around the "=" kept in key and value; lines starting
// with ";" are comments. Names compare exactly; the first match wins.
//
// The saved file holds header lines and key "=" value lines, each ending in
// CR LF, without comments or blank lines; an entry whose key begins with "["
// (read from an indented line) is written after one blank, so that it reads
// back as an entry. Saving replaces the file in one step (a temporary file
// beside it, renamed over it), so readers never see half a file. No lock: one
// thread at a time.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct ZQIniEntry {
  std::string key;
  std::string value;
};

struct ZQIniSection {
  std::string name;                   // between "[" and "]", not trimmed
  std::vector<ZQIniEntry> entries;    // in file order; keys may repeat
  std::vector<std::string> comments;  // read, never written
};

class CZQIniFile {
 public:
  CZQIniFile();
  ~CZQIniFile();
  CZQIniFile(const CZQIniFile&) = delete;
  CZQIniFile& operator=(const CZQIniFile&) = delete;

  // Reads `path`. 0 on success; 1 without a path, when the file cannot be
  // read, or when the object was loaded before. A file that does not exist
  // leaves the object empty but bound to `path`, so that Save() creates it.
  int Load(const char* path);

  // Writes the sections to `path`, or to the loaded path when `path` is null.
  // 0 on success or when nothing changed; 1 on failure, keeping the unsaved
  // changes.
  int Save(const char* path = nullptr);

  // Empties the object and makes it loadable again.
  void Reset();

  std::vector<ZQIniSection> sections;
  std::string fileName;  // empty until bound by Load
  bool dirty = false;

  // Opens the temporary file that Save writes before renaming it over the
  // target. Tests replace it to make writes fail.
  FILE* (*m_pfnOpenTemp)(const char* path);
};

// Copies the value of `key` in `section` into `buffer` (`size` bytes) and
// returns the length of the text now in it. No match: 0, buffer untouched.
// A value that does not fit is cut to size - 1 bytes (logged). An empty
// value leaves the buffer as the caller filled it. A size of 0 or below
// returns 0 and writes nothing.
int ZQGetProfileString(CZQIniFile* ini, const char* section, const char* key, char* buffer,
                       int size);

// The value's leading decimal number (0 when none), or `def` without a match.
int ZQGetProfileInt(CZQIniFile* ini, const char* section, const char* key, int def);
float ZQGetProfileFloat(CZQIniFile* ini, const char* section, const char* key, float def);

// Sets the first entry of `key` in the first section named `section`,
// appending the entry or the section when missing. Marks the object dirty
// only when something changed. Returns 0.
int ZQWriteProfileString(CZQIniFile* ini, const char* section, const char* key, const char* value);
int ZQWriteProfileInt(CZQIniFile* ini, const char* section, const char* key, int value);    // "%d"
int ZQWriteProfileFloat(CZQIniFile* ini, const char* section, const char* key, float value);  // "%f"

// Removes the first section of that name.
void ZQDeleteProfileSection(CZQIniFile* ini, const char* section);
// Removes the first entry of `key` in the first section of that name.
void ZQDeleteProfileKey(CZQIniFile* ini, const char* section, const char* key);

constexpr int kZQModuleIniValueBytes = 64;

// Writes key IsSendAudio of section Config in the executable-named ini file.
void ZQWriteModuleIniString(const char* value);
void ZQWriteModuleIniInt(int value);

// Reads a value of the executable-named ini file into `buffer` (64 bytes).
// 1 when a value was read; else 0 with `def` (cut to 63 bytes) copied in
// when given.
int ZQReadModuleIniString(const char* section, const char* key, char* buffer, const char* def);

// Reads a value as an integer into `value`; 1 when read, else 0 and `def`.
int ZQReadModuleIniInt(const char* section, const char* key, int* value, int def);
