// Locks, threads and events over the platform layer.
//
// The worker thread receives its procedure and user pointers by value, so
// Close may clear the object's fields while a just-started thread has not yet
// read them. Close joins every thread it started; a thread that ignores its
// stop past the bounded wait is reported with a fatal line and then waited
// for, never killed, since it may still use its owner.
#include "base/ZQThread.h"

#include <cstring>
#include <new>

#include "base/zqlog/ZQLog.h"
#include "platform/PlatEvent.h"
#include "platform/PlatThread.h"

namespace {

constexpr char kDefaultName[] = "DefaultName";
constexpr uint32_t kCloseWaitMs = 200;
constexpr int kCloseWaitRounds = 8;

void CopyName(char (&dst)[kZQNameSize], const char* name) {
  if (name == nullptr) return;
  std::strncpy(dst, name, kZQNameSize - 1);
  dst[kZQNameSize - 1] = '\0';
}

}  // namespace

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

// ------------------------------------------------------------------ event

CZQEvent::CZQEvent() : m_hEvent(nullptr) { CopyName(m_szName, kDefaultName); }

CZQEvent::~CZQEvent() = default;

int CZQEvent::Create() {
  if (m_hEvent != nullptr) return 1;
  try {
    m_hEvent = new plat::Event();
  } catch (...) {
    m_hEvent = nullptr;
  }
  if (m_hEvent == nullptr) {
    LOGF_ERROR("ZQEvent:%s create failed!", m_szName);
    return 0;
  }
  return 1;
}

void CZQEvent::SetName(const char* name) { CopyName(m_szName, name); }

int CZQEvent::WaitTime(uint32_t ms) {
  if (m_hEvent == nullptr) return 0;
  // Waiting and resetting happen in one step, so no post is lost in between.
  return m_hEvent->WaitAndReset(ms) ? 1 : 0;
}

int CZQEvent::Wait() {
  if (m_hEvent == nullptr) return 0;
  return m_hEvent->WaitAndReset(plat::Event::kInfiniteMs) ? 1 : 0;
}

int CZQEvent::Post() {
  if (m_hEvent == nullptr) {
    LOGF_ERROR("ZQEvent:%s post failed point is null!!", m_szName);
    return 0;
  }
  m_hEvent->Set();
  return 1;
}

void CZQEvent::Reset() {
  if (m_hEvent != nullptr) m_hEvent->Reset();
}

void CZQEvent::Close() {
  delete m_hEvent;
  m_hEvent = nullptr;
}

// ----------------------------------------------------------------- thread

// What the new thread runs, copied out of the object when it starts.
struct CZQThread::StartBlock {
  CZQThread* self;
  ZQThreadProc1 proc1;
  ZQThreadProc2 proc2;
  void* user1;
  void* user2;
  char name[kZQNameSize];
};

CZQThread::CZQThread()
    : m_pProc1(nullptr),
      m_pProc2(nullptr),
      m_pStop1(nullptr),
      m_pStop2(nullptr),
      m_pUser1(nullptr),
      m_pUser2(nullptr),
      m_pth(nullptr),
      m_nStatus(kZQThreadStopped),
      m_bEnded(false) {
  CopyName(m_szName, kDefaultName);
  m_exitEvent.Create();
}

CZQThread::~CZQThread() {
  // The worker touches this object until it returns; an owner that skipped
  // Close still must not free it under the worker.
  if (plat::Thread* th = m_pth.load()) {
    th->Join();
    delete th;
    m_pth.store(nullptr);
  }
  m_exitEvent.Close();
}

void CZQThread::SetName(const char* name) { CopyName(m_szName, name); }

void CZQThread::Entry(void* arg) {
  StartBlock block = *static_cast<StartBlock*>(arg);
  delete static_cast<StartBlock*>(arg);
  plat::SetCurrentThreadName(block.name);
  CZQThread* self = block.self;
  self->m_nStatus.store(kZQThreadRunning);
  if (block.proc2 != nullptr) {
    block.proc2(block.user1, block.user2);
  } else {
    block.proc1(block.user1);
  }
  self->m_nStatus.store(kZQThreadStopped);
  self->m_bEnded.store(true);
  self->m_exitEvent.Post();
}

int CZQThread::Start(StartBlock* block) {
  m_exitEvent.Reset();
  m_bEnded.store(false);
  auto* thread = new (std::nothrow) plat::Thread();
  if (thread != nullptr && thread->Start(&CZQThread::Entry, block)) {
    m_pth = thread;
    return 1;
  }
  delete thread;
  delete block;
  LOGF_FATAL("CreateThread:%s failed!", m_szName);
  m_pProc1 = nullptr;
  m_pProc2 = nullptr;
  m_pUser1 = nullptr;
  m_pUser2 = nullptr;
  return 0;
}

int CZQThread::Create(ZQThreadProc1 proc, ZQStopProc1 stop, void* user1) {
  // A thread still attached (started, not yet closed) is refused as well:
  // starting over it would lose the only way to join it.
  if (proc == nullptr || stop == nullptr || m_nStatus.load() == kZQThreadRunning ||
      m_pth != nullptr) {
    LOGF_FATAL("CreateThread:%s failed, status:%d!", m_szName, m_nStatus.load());
    return 0;
  }
  auto* block = new (std::nothrow) StartBlock{this, proc, nullptr, user1, nullptr, {}};
  if (block == nullptr) {
    LOGF_FATAL("CreateThread:%s failed!", m_szName);
    return 0;
  }
  std::memcpy(block->name, m_szName, sizeof block->name);
  m_pProc1 = proc;
  m_pStop1 = stop;
  m_pUser1 = user1;
  return Start(block);
}

int CZQThread::Create2(ZQThreadProc2 proc, ZQStopProc2 stop, void* user1, void* user2) {
  if (proc == nullptr || stop == nullptr || m_nStatus.load() == kZQThreadRunning ||
      m_pth != nullptr) {
    LOGF_ERROR("CreateThread:%s failed, status:%d!", m_szName, m_nStatus.load());
    return 0;
  }
  auto* block = new (std::nothrow) StartBlock{this, nullptr, proc, user1, user2, {}};
  if (block == nullptr) {
    LOGF_FATAL("CreateThread:%s failed!", m_szName);
    return 0;
  }
  std::memcpy(block->name, m_szName, sizeof block->name);
  m_pProc2 = proc;
  m_pStop2 = stop;
  m_pUser1 = user1;
  m_pUser2 = user2;
  return Start(block);
}

int CZQThread::Close() {
  if (m_nStatus.load() == kZQThreadStopped && m_pth == nullptr) return 1;

  if (m_pth != nullptr) {
    if (m_pProc1 != nullptr && m_pStop1 != nullptr) {
      m_pStop1(m_pUser1);
    } else if (m_pProc2 != nullptr && m_pStop2 != nullptr) {
      m_pStop2(m_pUser1, m_pUser2);
    }
  }

  int result = 1;
  if (m_pth != nullptr) {
    // A thread that was started but has not begun yet reads "stopped" too;
    // only the ended flag tells that its procedure has returned.
    if (!m_bEnded.load()) {
      result = 0;
      for (int i = 0; i < kCloseWaitRounds; ++i) {
        result = m_exitEvent.WaitTime(kCloseWaitMs);
        if (result == 1 || m_bEnded.load()) break;
      }
      if (!m_bEnded.load()) {
        LOGF_FATAL("Thread:%s force close is call,force the running thread out!", m_szName);
        result = 0;
      }
    }
    // Joins at once when the thread has ended; otherwise waits for it to end.
    plat::Thread* th = m_pth.load();
    th->Join();
    delete th;
  } else {
    LOGF_ERROR("Thread:%s is not closed,but m_pth is NULL!", m_szName);
  }

  m_pProc1 = nullptr;
  m_pProc2 = nullptr;
  m_pStop1 = nullptr;
  m_pStop2 = nullptr;
  m_pUser1 = nullptr;
  m_pUser2 = nullptr;
  m_pth = nullptr;
  m_nStatus.store(kZQThreadStopped);
  return result;
}

bool CZQThread::IsRunning() const {
  return !(m_nStatus.load() == kZQThreadStopped && m_pth == nullptr);
}

// ------------------------------------------------------------ event group

CZQEventGroup::CZQEventGroup() : m_pSection(ZQ_CreateMutex()) {}

CZQEventGroup::~CZQEventGroup() {
  for (auto& entry : m_mapEvents) {
    entry.second->Close();
    delete entry.second;
  }
  m_mapEvents.clear();
  ZQ_DestroyMutex(m_pSection);
  m_pSection = nullptr;
}

void CZQEventGroup::AddEvent(uint32_t msgid) {
  if (m_mapEvents.count(msgid) != 0) return;
  auto* ev = new (std::nothrow) CZQEvent();
  if (ev == nullptr) return;
  if (ev->Create() == 1) {
    m_mapEvents[msgid] = ev;
  } else {
    delete ev;
  }
}

CZQEvent* CZQEventGroup::FindEvent(uint32_t msgid) {
  auto it = m_mapEvents.find(msgid);
  return it == m_mapEvents.end() ? nullptr : it->second;
}

int CZQEventGroup::Wait(uint32_t msgid) {
  CZQMutex guard(m_pSection);
  CZQEvent* ev = FindEvent(msgid);
  if (ev == nullptr) {
    LOGF_ERROR("wait failed, msgid:%d invalid!", static_cast<int>(msgid));
    return 0;
  }
  return ev->Wait();
}

int CZQEventGroup::WaitTime(uint32_t msgid, uint32_t ms) {
  CZQMutex guard(m_pSection);
  CZQEvent* ev = FindEvent(msgid);
  if (ev == nullptr) {
    LOGF_ERROR("waittime failed, msgid:%d invalid!", static_cast<int>(msgid));
    return 0;
  }
  return ev->WaitTime(ms);
}

int CZQEventGroup::Post(uint32_t msgid) {
  CZQEvent* ev = FindEvent(msgid);
  if (ev == nullptr) {
    LOGF_ERROR("post failed, msgid:%d invalid!", static_cast<int>(msgid));
    return 0;
  }
  return ev->Post();
}
