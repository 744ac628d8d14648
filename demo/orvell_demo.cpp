// A small demonstration of what stands so far: it starts the logging
// facility, logs from a few threads and stops it, leaving the log file in
// ./log/ next to where it was started.
#include <cstdio>
#include <thread>
#include <vector>

#include "base/zqlog/ZQLog.h"

int main() {
  ILogManager* manager = logManagerInstance();
  if (!manager->startLogging()) {
    std::fprintf(stderr, "the logging facility did not start\n");
    return 1;
  }
  LOGF_INFO("demo started");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) LOGF_DEBUG("thread %d says hello %d", t, i);
    });
  }
  for (std::thread& th : threads) th.join();
  LOGF_WARN("demo done: %llu lines queued", static_cast<unsigned long long>(manager->totalQueued()));
  manager->stopLogging();
  std::printf("log files are in ./log/\n");
  return 0;
}
