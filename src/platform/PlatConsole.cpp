#include "platform/PlatConsole.h"

#include <unistd.h>

#include <cstdio>

namespace plat {

bool ConsoleIsTerminal() {
  static const bool s_isTerminal = isatty(STDOUT_FILENO) == 1;
  return s_isTerminal;
}

bool ConsoleWrite(const char* text, int attribute) {
  if (text == nullptr) return false;
  if (attribute < 0 || !ConsoleIsTerminal()) return std::fputs(text, stdout) >= 0;
  // Windows attribute bits: 1 blue, 2 green, 4 red, 8 intensity.
  // ANSI colour numbers: 1 red, 2 green, 4 blue.
  const int a = attribute & 0x0F;
  const int ansi = ((a & 4) ? 1 : 0) | ((a & 2) ? 2 : 0) | ((a & 1) ? 4 : 0);
  const int base = (a & 8) ? 90 : 30;
  return std::printf("\x1b[%dm%s\x1b[0m", base + ansi, text) >= 0;
}

}  // namespace plat
