// ThreadSanitizer reads these suppressions from the test binary itself.
//
// The sound server's client library hands its objects between its event
// thread and ours through lock-free queues built on its own atomic
// operations, which the sanitizer cannot see (the library is not
// instrumented); its reports point into the library alone. Our side of every
// call runs under the library's main-loop lock, which the sanitizer does see.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon*\n"
         "race:libpulse.so*\n";
}
