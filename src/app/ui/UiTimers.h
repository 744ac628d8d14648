// Timers by number, all on the user-interface thread.
//
// SetTimer starts (or restarts) the timer with that number; every tick
// calls the handler with the number until KillTimer. A precise timer keeps
// its period to the millisecond (used for the screen capture); the others
// may be coalesced by a few percent.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>

namespace ui {

class CUiTimerSet : public QObject {
  Q_OBJECT

 public:
  using Handler = std::function<void(int id)>;
  explicit CUiTimerSet(Handler handler, QObject* parent = nullptr);
  ~CUiTimerSet() override;

  void SetTimer(int id, int periodMs, bool precise = false);
  void KillTimer(int id);
  void KillAll();
  bool IsRunning(int id) const;
  int PeriodOf(int id) const;  // 0 when not running
  bool IsPrecise(int id) const;

 private:
  Handler m_handler;
  std::map<int, std::unique_ptr<QTimer>> m_timers;
};

}  // namespace ui
