// The in-memory ini file.
//
// Where it departs from the obvious:
// - Lines of any length are read; nothing of the file is dropped.
// - Save writes a temporary file beside the target and renames it over the
//   target only when every byte was written and flushed; on failure the
//   target is untouched and the object stays dirty. The new file keeps the
//   old one's permission bits, and a symbolic link is followed, not replaced.
// - Loading a file that does not exist binds the object to that path, so a
//   first Save creates the file there.
// - A file whose reading fails part-way counts as unreadable: Load returns 1
//   and keeps nothing of it.
// - An entry whose key begins with "[" is written indented by one blank, so
//   that the saved file reads back with the same sections and entries.
#include "base/ZQIniFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/ZQPath.h"
#include "base/zqlog/ZQLog.h"
#include "platform/PlatFs.h"

namespace {

const char kLineEnd[] = "\r\n";

FILE* openTempFile(const char* path) { return std::fopen(path, "wb"); }

// Reads one line without its LF; false at the end of the file.
bool readLine(FILE* file, std::string& line) {
  line.clear();
  int c = 0;
  bool any = false;
  while ((c = std::getc(file)) != EOF) {
    any = true;
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  return any;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

ZQIniSection* findSection(CZQIniFile* ini, const char* section) {
  for (ZQIniSection& s : ini->sections) {
    if (s.name == section) return &s;
  }
  return nullptr;
}

const std::string* findValue(CZQIniFile* ini, const char* section, const char* key) {
  if (ini == nullptr || section == nullptr || key == nullptr) return nullptr;
  for (ZQIniSection& s : ini->sections) {
    if (s.name != section) continue;
    for (const ZQIniEntry& e : s.entries) {
      if (e.key == key) return &e.value;
    }
  }
  return nullptr;
}

void parseLine(CZQIniFile* ini, const std::string& raw) {
  if (!raw.empty() && raw[0] == '[') {
    std::string header = raw.substr(0, raw.find(';'));
    const size_t close = header.find(']');
    if (close == std::string::npos) return;
    ZQIniSection section;
    section.name = header.substr(1, close - 1);
    ini->sections.push_back(std::move(section));
    return;
  }
  size_t begin = 0;
  while (begin < raw.size() && isBlank(raw[begin])) ++begin;
  size_t end = raw.size();
  while (end > begin && (isBlank(raw[end - 1]) || raw[end - 1] == '\r' || raw[end - 1] == '\n')) {
    --end;
  }
  const std::string line = raw.substr(begin, end - begin);
  if (line.empty()) return;
  ZQIniSection* last = ini->sections.empty() ? nullptr : &ini->sections.back();
  if (line[0] == ';') {
    if (last != nullptr) last->comments.push_back(line.substr(1));
    return;
  }
  const size_t eq = line.find('=');
  if (eq == std::string::npos) {
    LOGF_WARN("entry is invalid:%s", line.c_str());
    return;
  }
  if (last != nullptr) last->entries.push_back(ZQIniEntry{line.substr(0, eq), line.substr(eq + 1)});
}

bool writeAll(FILE* file, const std::vector<ZQIniSection>& sections) {
  std::string text;
  for (const ZQIniSection& s : sections) {
    text += '[';
    text += s.name;
    text += ']';
    text += kLineEnd;
    for (const ZQIniEntry& e : s.entries) {
      // A key that begins with "[" came from an indented line; at column 0
      // it would read back as a section header and take the entries after
      // it into that section. Indented by one blank it reads back as the
      // same key.
      if (!e.key.empty() && e.key[0] == '[') text += ' ';
      text += e.key;
      text += '=';
      text += e.value;
      text += kLineEnd;
    }
  }
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size()) return false;
  return std::fflush(file) == 0 && std::ferror(file) == 0;
}

}  // namespace

CZQIniFile::CZQIniFile() : m_pfnOpenTemp(&openTempFile) {}

CZQIniFile::~CZQIniFile() { Reset(); }

void CZQIniFile::Reset() {
  dirty = false;
  fileName.clear();
  sections.clear();
}

int CZQIniFile::Load(const char* path) {
  if (path == nullptr) {
    LOGF_ERROR("Point is NULL!");
    return 1;
  }
  if (!fileName.empty()) return 1;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    if (errno == ENOENT) fileName = path;
    return 1;
  }
  // A file that fails part-way (a directory, an I/O error) is unreadable and
  // changes nothing: a later Save would otherwise write back only the part
  // that was read.
  std::vector<ZQIniSection> before = sections;
  std::string line;
  while (readLine(file, line)) parseLine(this, line);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    sections = std::move(before);
    return 1;
  }
  fileName = path;
  dirty = false;
  return 0;
}

int CZQIniFile::Save(const char* path) {
  if (!dirty) return 0;
  const std::string named = path != nullptr ? std::string(path) : fileName;
  if (named.empty()) return 1;
  const std::string target = plat::ResolveLinks(named.c_str());
  const std::string temp = target + "." + std::to_string(plat::ProcessId()) + ".tmp";
  FILE* file = m_pfnOpenTemp(temp.c_str());
  if (file == nullptr) {
    LOGF_ERROR("fIniFile:%s open failed!", target.c_str());
    return 1;
  }
  const bool written = writeAll(file, sections);
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    std::remove(temp.c_str());
    LOGF_ERROR("fIniFile:%s write failed, error:%d!", target.c_str(), errno);
    return 1;
  }
  plat::CopyFileMode(target.c_str(), temp.c_str());  // a new file keeps the default bits
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    std::remove(temp.c_str());
    LOGF_ERROR("fIniFile:%s replace failed, error:%d!", target.c_str(), err);
    return 1;
  }
  dirty = false;
  return 0;
}

int ZQGetProfileString(CZQIniFile* ini, const char* section, const char* key, char* buffer,
                       int size) {
  if (buffer == nullptr || size <= 0) return 0;
  const std::string* value = findValue(ini, section, key);
  if (value == nullptr) return 0;
  const size_t room = static_cast<size_t>(size);
  if (value->size() >= room) {
    LOGF_ERROR("buff is not long enough when call ZQGetProfileString:%s!", value->c_str());
    std::memcpy(buffer, value->data(), room - 1);
    buffer[room - 1] = '\0';
  } else if (!value->empty()) {
    std::memcpy(buffer, value->c_str(), value->size() + 1);
  }
  size_t n = 0;
  while (n < room && buffer[n] != '\0') ++n;
  return static_cast<int>(n);
}

int ZQGetProfileInt(CZQIniFile* ini, const char* section, const char* key, int def) {
  const std::string* value = findValue(ini, section, key);
  return value == nullptr ? def : std::atoi(value->c_str());
}

float ZQGetProfileFloat(CZQIniFile* ini, const char* section, const char* key, float def) {
  const std::string* value = findValue(ini, section, key);
  return value == nullptr ? def : static_cast<float>(std::atof(value->c_str()));
}

int ZQWriteProfileString(CZQIniFile* ini, const char* section, const char* key, const char* value) {
  if (ini == nullptr || section == nullptr || key == nullptr) return 0;
  const char* v = value != nullptr ? value : "";
  ZQIniSection* s = findSection(ini, section);
  if (s == nullptr) {
    ZQIniSection fresh;
    fresh.name = section;
    fresh.entries.push_back(ZQIniEntry{key, v});
    ini->sections.push_back(std::move(fresh));
    ini->dirty = true;
    return 0;
  }
  for (ZQIniEntry& e : s->entries) {
    if (e.key != key) continue;
    if (e.value != v) {
      e.value = v;
      ini->dirty = true;
    }
    return 0;
  }
  s->entries.push_back(ZQIniEntry{key, v});
  ini->dirty = true;
  return 0;
}

int ZQWriteProfileInt(CZQIniFile* ini, const char* section, const char* key, int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return ZQWriteProfileString(ini, section, key, text);
}

int ZQWriteProfileFloat(CZQIniFile* ini, const char* section, const char* key, float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
  return ZQWriteProfileString(ini, section, key, text);
}

void ZQDeleteProfileSection(CZQIniFile* ini, const char* section) {
  if (ini == nullptr || section == nullptr) return;
  for (auto it = ini->sections.begin(); it != ini->sections.end(); ++it) {
    if (it->name == section) {
      ini->sections.erase(it);
      ini->dirty = true;
      return;
    }
  }
}

void ZQDeleteProfileKey(CZQIniFile* ini, const char* section, const char* key) {
  if (ini == nullptr || section == nullptr || key == nullptr) return;
  ZQIniSection* s = findSection(ini, section);
  if (s == nullptr) return;
  for (auto it = s->entries.begin(); it != s->entries.end(); ++it) {
    if (it->key == key) {
      s->entries.erase(it);
      ini->dirty = true;
      return;
    }
  }
}

void ZQWriteModuleIniString(const char* value) {
  char path[kZQModuleIniPathBytes];
  ZQ_GetModuleIniPath(path);
  CZQIniFile ini;
  ini.Load(path);
  ZQWriteProfileString(&ini, "Config", "IsSendAudio", value);
  ini.Save();
}

void ZQWriteModuleIniInt(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  ZQWriteModuleIniString(text);
}

int ZQReadModuleIniString(const char* section, const char* key, char* buffer, const char* def) {
  if (buffer == nullptr) return 0;
  char path[kZQModuleIniPathBytes];
  ZQ_GetModuleIniPath(path);
  CZQIniFile ini;
  ini.Load(path);
  buffer[0] = '\0';
  const int n = ZQGetProfileString(&ini, section, key, buffer, kZQModuleIniValueBytes);
  if (buffer[0] != '\0' && n >= 1) return 1;
  if (def != nullptr) {
    std::snprintf(buffer, kZQModuleIniValueBytes, "%s", def);
  }
  return 0;
}

int ZQReadModuleIniInt(const char* section, const char* key, int* value, int def) {
  char path[kZQModuleIniPathBytes];
  ZQ_GetModuleIniPath(path);
  CZQIniFile ini;
  ini.Load(path);
  char text[kZQModuleIniValueBytes] = {};
  ZQGetProfileString(&ini, section, key, text, kZQModuleIniValueBytes);
  const bool found = text[0] != '\0';
  if (value != nullptr) *value = found ? std::atoi(text) : def;
  return found ? 1 : 0;
}
