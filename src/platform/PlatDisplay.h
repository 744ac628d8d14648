// Whether an X display answers, asked before a graphical toolkit opens it
// (a toolkit that finds no display ends the process).
#pragma once

namespace plat {

// True when `display` (an X display name such as ":77" or ":0.0") names a
// local display whose server accepts a connection, or a remote one
// ("host:0"), which is not probed. False for a null or empty name and for a
// local display nobody listens on.
bool X11DisplayAnswers(const char* display);

}  // namespace plat
