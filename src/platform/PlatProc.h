// What the process holds right now, read from /proc: open descriptors,
// threads and resident memory. Tests compare the counts before and after an
// operation to see that it left nothing behind; benchmarks split the CPU
// time by thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace plat {

// Descriptors the process has open (-1 when they cannot be counted).
int ProcOpenDescriptorCount();
// Threads of the process (-1 when they cannot be counted).
int ProcThreadCount();
// Bytes of the process's memory that are resident (-1 when unknown).
int64_t ProcResidentBytes();
// On-CPU milliseconds of the process's threads so far, summed by thread name
// (threads that have ended are not counted).
std::map<std::string, double> ProcThreadCpuMsByName();

// The first process (in /proc order) other than `excludePid` whose
// executable's file name equals `exeName` ignoring case; 0 when none. The
// name is taken from /proc/<pid>/exe (" (deleted)" removed), or, for a
// process whose executable cannot be read (another user's), from
// /proc/<pid>/comm, which holds at most 15 bytes of the name.
uint32_t FindProcessByExeName(const char* exeName, uint32_t excludePid);

}  // namespace plat
