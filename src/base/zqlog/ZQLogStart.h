// Start-up of the logging facility.
//
//   if (!CZQLog::IsStarted()) CZQLog::Start(iniPath);
//
// Start configures the process's log manager from an ini file (every section
// becomes a logger; "[debug]" in any case is logger 0), asks the writer
// thread to re-read the file every 10 seconds, and starts it.
#pragma once

class CZQLog {
 public:
  virtual ~CZQLog();

  // Logger 0 takes lines from LOG_DEBUG up; with a path, the file is loaded
  // and re-read every 10 seconds; then the writer thread starts. Sets the
  // started flag whatever the outcome. Returns 1 when the writer thread
  // started, else 0.
  static int Start(const char* configPath);

  // 1 once Start ran, until ResetStarted.
  static int IsStarted();
  static void ResetStarted();
};
