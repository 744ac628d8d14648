// Console output with colours. Colours are given as Windows console text
// attributes (1 blue, 2 green, 4 red, 8 bright); they become ANSI escapes when
// standard output is a terminal and are left out otherwise.
#pragma once

namespace plat {

// True when standard output is a terminal.
bool ConsoleIsTerminal();

// Writes `text` to standard output in the colour `attribute` (0..15) and
// restores the default colour afterwards. A negative attribute writes plain
// text. Returns false when nothing could be written.
bool ConsoleWrite(const char* text, int attribute);

}  // namespace plat
