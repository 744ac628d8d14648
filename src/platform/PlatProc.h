// What the process holds right now, read from /proc: open descriptors and
// threads. Tests compare the counts before and after an operation to see
// that it left nothing behind; benchmarks split the CPU time by thread.
#pragma once

#include <map>
#include <string>

namespace plat {

// Descriptors the process has open (-1 when they cannot be counted).
int ProcOpenDescriptorCount();
// Threads of the process (-1 when they cannot be counted).
int ProcThreadCount();
// On-CPU milliseconds of the process's threads so far, summed by thread name
// (threads that have ended are not counted).
std::map<std::string, double> ProcThreadCpuMsByName();

}  // namespace plat
