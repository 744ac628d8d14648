// A mutex for very short critical sections: it spins briefly before it
// sleeps, as a Win32 critical section with a spin count does. Contended
// appends of a pointer stay in user space instead of costing two system
// calls each.
#pragma once

#include <cstddef>

namespace plat {

class SpinMutex {
 public:
  SpinMutex();
  ~SpinMutex();
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void lock();
  void unlock();
  bool try_lock();

 private:
  static constexpr size_t kStorageBytes = 40;  // pthread_mutex_t on 64-bit Linux
  alignas(8) unsigned char m_storage[kStorageBytes];
};

}  // namespace plat
