// The invisible host of the main loop: receives every posted custom event, runs the timers and
// turns SIGTERM and SIGINT into the same orderly close as Quit. GUI thread.
#pragma once

#include <QEvent>
#include <QObject>
#include <functional>
#include <map>

class QTimer;
class QSocketNotifier;

class HostWindow : public QObject {
  Q_OBJECT
 public:
  struct Handlers {
    std::function<void(int code, int64_t object, int64_t type, int64_t data)> customEvent;
    std::function<void(int timerId)> timer;
    std::function<void()> afterEach;  // runs after every handled event or timer
  };

  explicit HostWindow(Handlers handlers);
  ~HostWindow() override;

  // Installs the custom-event sink that queues events for this object (any thread may post).
  void InstallEventSink();
  // Removes it; later posts are dropped.
  void RemoveEventSink();

  // Periodic timer `id` (re)armed with `periodMs`; StopTimer removes it.
  void StartTimer(int id, int periodMs);
  void StopTimer(int id);

  // SIGTERM and SIGINT post UI_Event_Close from now on.
  void CatchTerminationSignals();

 protected:
  void customEvent(QEvent *event) override;

 private:
  Handlers m_handlers;
  std::map<int, QTimer *> m_timers;
  QSocketNotifier *m_signalNotifier = nullptr;
};
