// The logging facility's configuration: the ini-form text that sets up the
// loggers, loading it from a file and re-reading it, and the start-up.
//
// Where it departs from the obvious:
// - A text is applied only when its byte sum differs from that of the last
//   text applied, so the periodic re-read costs one sum when nothing changed
//   (and a rearranged text of equal sum is not applied).
// - Every section carries a complete set of settings: a key the section
//   leaves out is set back to its default whenever a changed text is applied.
// - The parsed "reserve" value is not applied: old log files are never
//   deleted.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/zqlog/LogManager.h"
#include "base/zqlog/ZQLogStart.h"

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr size_t kByteOrderMarkLen = 3;
constexpr char kTrimmed[] = "\r\n\t ";
constexpr int32_t kReloadSeconds = 10;
constexpr size_t kMessageBytes = 2048;

const char kBang[] = " !!! !!! !!! !!!\r\n";

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A flag is false only for "false" and "0" (after lower-casing).
bool readFlag(const std::string& value) { return value != "false" && value != "0"; }

// The level a word names, or -1.
int levelOf(const std::string& word) {
  static const std::pair<const char*, int> kWords[] = {
      {"trace", LOG_TRACE}, {"all", LOG_TRACE},  {"debug", LOG_DEBUG}, {"info", LOG_INFO},
      {"warn", LOG_WARN},   {"warning", LOG_WARN}, {"error", LOG_ERROR}, {"alarm", LOG_ALARM},
      {"fatal", LOG_FATAL},
  };
  for (const auto& w : kWords) {
    if (word == w.first) return w.second;
  }
  return -1;
}

void printPlain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printPlain(const char* format, ...) {
  char line[kMessageBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  LogManager::printColored(line, LOG_TRACE);
}

// Prints `middle` between two rows of exclamation marks in the error colour.
void printBanner(const std::string& middle) {
  LogManager::printColored(kBang, LOG_FATAL);
  LogManager::printColored(middle.c_str(), LOG_FATAL);
  LogManager::printColored(kBang, LOG_FATAL);
}

void printFileError(const std::string& path) {
  printBanner(" !!! !!! zqlog load config file error. filename=" + path + "  !!! !!! \r\n");
}

// Reads the whole file; false when it cannot be opened.
bool readConfigFile(const std::string& path, std::string& text) {
  LogFile file;
  if (file.open(path.c_str(), "rb") < 0) return false;
  text = file.readWholeFile();
  file.close();
  return true;
}

int g_started = 0;  // set by CZQLog::Start on the main thread

}  // namespace

// ---- the parser ----------------------------------------------------------------

std::string LogManager::trimChars(const std::string& text, const char* extra) {
  size_t begin = text.compare(0, kByteOrderMarkLen, kByteOrderMark) == 0 ? kByteOrderMarkLen : 0;
  std::string set(kTrimmed);
  if (extra != nullptr) set += extra;
  begin = text.find_first_not_of(set, begin);
  if (begin == std::string::npos) return std::string();
  const size_t end = text.find_last_not_of(set);
  return text.substr(begin, end - begin + 1);
}

std::pair<std::string, std::string> LogManager::splitKeyValue(const std::string& line, char separator) {
  const size_t at = line.find(separator);
  if (at == std::string::npos) return {line, std::string()};
  return {line.substr(0, at), line.substr(at + 1)};
}

void LogManager::readConfigLine(const std::string& line, std::string& currentKey, int lineNumber,
                                LoggerConfigMap& entries) {
  std::pair<std::string, std::string> kv = splitKeyValue(line, '=');
  if (kv.first.empty()) return;
  std::string key = trimChars(kv.first, nullptr);
  std::string value = trimChars(kv.second, nullptr);
  if (key.empty() || key[0] == '#') return;

  if (key[0] == '[') {
    key = trimChars(key, "[]");
    if (lower(key) == "debug") key = "Debug";
    currentKey = key;
    if (entries.count(key) != 0) {
      printPlain("zqlog configure warning: duplicate logger key:[%s] at line: %d \r\n", key.c_str(),
                 lineNumber);
      return;
    }
    LoggerConfig& entry = entries[key];
    entry.key = key;
    entry.name = key;
    return;
  }

  const auto it = entries.find(currentKey);
  if (it == entries.end()) {
    printPlain("zqlog configure warning: not found current logger name:[%s] at line:%d, key=%s, value=%s \r\n",
               currentKey.c_str(), lineNumber, key.c_str(), value.c_str());
    return;
  }
  LoggerConfig& entry = it->second;
  key = lower(key);
  if (key == "path") {
    entry.path = value;
    return;
  }
  if (key == "name") {
    entry.name = value;
    return;
  }
  value = lower(value);
  if (key == "level") {
    const int level = levelOf(value);
    if (level >= 0) entry.level = level;
  } else if (key == "display") {
    entry.display = readFlag(value);
  } else if (key == "outfile") {
    entry.outfile = readFlag(value);
  } else if (key == "monthdir") {
    entry.monthdir = readFlag(value);
  } else if (key == "limitsize") {
    entry.limitsize = static_cast<uint32_t>(std::atoi(value.c_str()));
  } else if (key == "fileline") {
    entry.fileline = readFlag(value);
  } else if (key == "enable") {
    entry.enable = readFlag(value);
  } else if (key == "reserve") {
    entry.reserve = static_cast<int64_t>(std::atoi(value.c_str()));
  }
}

bool LogManager::readConfigText(const std::string& text, LoggerConfigMap& entries) {
  std::string currentKey;
  int lineNumber = 0;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find_first_of("\r\n", start);
    ++lineNumber;
    readConfigLine(text.substr(start, end == std::string::npos ? std::string::npos : end - start),
                   currentKey, lineNumber, entries);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

// ---- applying a text ----------------------------------------------------------------

bool LogManager::applyConfigText(const std::string& text, bool existingOnly) {
  uint32_t sum = 0;
  for (const char c : text) sum += static_cast<unsigned char>(c);
  if (sum == m_configChecksum) return true;
  m_configChecksum = sum;

  LoggerConfigMap entries;
  if (!readConfigText(text, entries)) {
    printBanner(" !!! !!! zqlog load config file error \r\n");
    return false;
  }
  for (const auto& item : entries) {
    const LoggerConfig& entry = item.second;
    int id = lookupLogger(entry.key.c_str());
    if (id == -1) {
      if (existingOnly) continue;
      id = CreateLogger(entry.key.c_str());
      if (id < 0) continue;
    }
    setLoggerEnabled(id, entry.enable);
    setDisplayName(id, entry.name.c_str());
    setOutputDir(id, entry.path.c_str());
    setMinLevel(id, entry.level);
    setShowFileLine(id, entry.fileline);
    setConsoleEcho(id, entry.display);
    setWriteFile(id, entry.outfile);
    setFileSizeLimit(id, entry.limitsize);
    setMonthFolders(id, entry.monthdir);
  }
  return true;
}

bool LogManager::loadConfigText(const char* text) {
  if (text == nullptr) return false;
  return applyConfigText(text, false);
}

bool LogManager::loadConfigFile(const char* path) {
  if (path == nullptr) return false;
  if (!m_configFileName.empty()) {
    printBanner(" !!! !!! zqlog configure error: too many calls to Config. the old config file=" +
                m_configFileName + ",  the new config file=" + path + " !!! !!! \r\n");
    return false;
  }
  m_configFileName = path;
  std::string text;
  if (!readConfigFile(m_configFileName, text)) {
    printFileError(m_configFileName);
    return false;
  }
  return applyConfigText(text, false);
}

// Runs on the writer thread.
bool LogManager::reloadConfig() {
  if (m_configFileName.empty()) return false;
  std::string text;
  if (!readConfigFile(m_configFileName, text)) {
    printFileError(m_configFileName);
    return false;
  }
  return applyConfigText(text, true);
}

// ---- start-up -----------------------------------------------------------------------------

CZQLog::~CZQLog() = default;

namespace {
CZQLog g_zqLog;  // the program's holder, alive until exit
}  // namespace

int CZQLog::Start(const char* configPath) {
  ILogManager* manager = logManagerInstance();
  manager->setMinLevel(0, LOG_DEBUG);
  if (configPath != nullptr) {
    manager->loadConfigFile(configPath);
    manager->setReloadInterval(kReloadSeconds);
  }
  const bool started = manager->startLogging();
  g_started = 1;
  return started ? 1 : 0;
}

int CZQLog::IsStarted() { return g_started; }

void CZQLog::ResetStarted() { g_started = 0; }
