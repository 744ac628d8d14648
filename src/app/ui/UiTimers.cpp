/*
 * Keeps one QTimer per id, made by the first SetTimer for that id and kept until the set is
 * destroyed. KillTimer and KillAll only stop timers, so a later SetTimer reuses the same timer and
 * its one connection, and each tick calls the shared handler with the id.
 */
#include "app/ui/UiTimers.h"

namespace ui {

CUiTimerSet::CUiTimerSet(Handler handler, QObject* parent)
    : QObject(parent), m_handler(std::move(handler)) {}

CUiTimerSet::~CUiTimerSet() = default;

void CUiTimerSet::SetTimer(int id, int periodMs, bool precise) {
  std::unique_ptr<QTimer>& timer = m_timers[id];
  if (!timer) {
    timer = std::make_unique<QTimer>();
    QObject::connect(timer.get(), &QTimer::timeout, this, [this, id]() {
      if (m_handler) m_handler(id);
    });
  }
  timer->setTimerType(precise ? Qt::PreciseTimer : Qt::CoarseTimer);
  timer->start(periodMs);
}

void CUiTimerSet::KillTimer(int id) {
  auto it = m_timers.find(id);
  if (it != m_timers.end()) it->second->stop();
}

void CUiTimerSet::KillAll() {
  for (auto& t : m_timers) t.second->stop();
}

bool CUiTimerSet::IsRunning(int id) const {
  auto it = m_timers.find(id);
  return it != m_timers.end() && it->second->isActive();
}

int CUiTimerSet::PeriodOf(int id) const {
  // A stopped timer keeps its last interval, so the IsRunning check is what makes this 0.
  return IsRunning(id) ? m_timers.find(id)->second->interval() : 0;
}

bool CUiTimerSet::IsPrecise(int id) const {
  auto it = m_timers.find(id);
  return it != m_timers.end() && it->second->timerType() == Qt::PreciseTimer;
}

}  // namespace ui
