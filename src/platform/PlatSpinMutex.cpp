#include "platform/PlatSpinMutex.h"

#include <pthread.h>

namespace plat {
namespace {
pthread_mutex_t* native(unsigned char* storage) { return reinterpret_cast<pthread_mutex_t*>(storage); }
}  // namespace

static_assert(sizeof(pthread_mutex_t) <= 40, "storage too small for pthread_mutex_t");

SpinMutex::SpinMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(native(m_storage), &attr);
  pthread_mutexattr_destroy(&attr);
}

SpinMutex::~SpinMutex() { pthread_mutex_destroy(native(m_storage)); }

void SpinMutex::lock() { pthread_mutex_lock(native(m_storage)); }

void SpinMutex::unlock() { pthread_mutex_unlock(native(m_storage)); }

bool SpinMutex::try_lock() { return pthread_mutex_trylock(native(m_storage)) == 0; }

}  // namespace plat
