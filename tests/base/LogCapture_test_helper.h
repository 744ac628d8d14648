// Starts the logging facility with logger 0 writing into a fresh
// temporary directory, so that a test can look for the lines it expects.
// When the capture goes, the facility is put back as it was found and the
// directory is removed.
#pragma once

#include <cstdint>
#include <string>

#include "base/zqlog/LogFacilityGuard_test_helper.h"

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Occurrences of `text` in the log files written so far.
  int Count(const std::string& text) const;

  // Waits (polling the files, at most `limitMs`) until `text` occurs at least
  // `times` times; returns the count found last.
  int WaitFor(const std::string& text, int times = 1, uint32_t limitMs = 10000) const;

  // Returns once every line logged before the call is in the files (a mark
  // line is logged and waited for).
  void Settle();

  // Ends the capture: the facility writes every line queued so far and is put
  // back as it was found. Then counts `text` as Count does, so that a line
  // that must not appear is known to be absent.
  int FinalCount(const std::string& text);

 private:
  LogFacilityGuard m_guard;
  std::string m_dir;
  int m_nMarks = 0;
};
