// What the process holds right now, read from /proc: open descriptors and
// threads. Tests compare the counts before and after an operation to see
// that it left nothing behind.
#pragma once

namespace plat {

// Descriptors the process has open (-1 when they cannot be counted).
int ProcOpenDescriptorCount();
// Threads of the process (-1 when they cannot be counted).
int ProcThreadCount();

}  // namespace plat
