/*
 * Forwards each call to a std::recursive_mutex, which provides re-entrancy.
 */
#include "platform/PlatMutex.h"

namespace plat {

void CriticalSection::Enter() { m_mutex.lock(); }

bool CriticalSection::TryEnter() { return m_mutex.try_lock(); }

void CriticalSection::Leave() { m_mutex.unlock(); }

}  // namespace plat
