// An Xvfb server of the test's own, for tests that change the screen (its
// size, its configuration) and must not disturb the shared test display.
// Started on a display number the server chooses itself, stopped by its
// process id when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class PrivateXvfb {
 public:
  // Starts "Xvfb -screen 0 <width>x<height>x24" with `extraArgs` after it
  // (e.g. {"-extension", "MIT-SHM"}: a server without shared memory);
  // Started() tells whether it answers.
  PrivateXvfb(int width, int height, const std::vector<std::string>& extraArgs = {});
  ~PrivateXvfb();
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  bool Started() const { return !m_name.empty(); }
  // The display name, ":<n>"; empty when it did not start.
  const std::string& Name() const { return m_name; }

 private:
  pid_t m_pid = -1;
  std::string m_name;
};
