// Locks, threads and events over the platform layer.
#include "base/ZQThread.h"

#include <new>

// ---------------------------------------------------------------- sections

ZQSection* ZQ_CreateMutex() { return new ZQSection(); }

void ZQ_DestroyMutex(ZQSection* section) {
  if (section == nullptr) return;
  // A thread still inside finishes its work before the section goes.
  section->Enter();
  section->Leave();
  delete section;
}

CZQMutex::CZQMutex(ZQSection* section) : m_pSection(section) {
  if (m_pSection != nullptr) m_pSection->Enter();
}

CZQMutex::~CZQMutex() {
  if (m_pSection != nullptr) m_pSection->Leave();
}

CZQMutexX::CZQMutexX() : m_pSection(ZQ_CreateMutex()) {}

CZQMutexX::~CZQMutexX() {
  ZQ_DestroyMutex(m_pSection);
  m_pSection = nullptr;
}

bool CZQMutexX::Lock() {
  if (m_pSection == nullptr) return false;
  m_pSection->Enter();
  return true;
}

bool CZQMutexX::Unlock() {
  if (m_pSection == nullptr) return false;
  m_pSection->Leave();
  return true;
}
