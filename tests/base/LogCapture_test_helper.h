// Starts the logging facility with logger 0 writing into a fresh
// temporary directory, so that a test can look for the lines it expects.
#pragma once

#include <cstdint>
#include <string>

class LogCapture {
 public:
  LogCapture();

  // Occurrences of `text` in the log files written so far.
  int Count(const std::string& text) const;

  // Waits (polling the files, at most `limitMs`) until `text` occurs at least
  // `times` times; returns the count found last.
  int WaitFor(const std::string& text, int times = 1, uint32_t limitMs = 10000) const;

 private:
  std::string m_dir;
};
