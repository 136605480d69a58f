/*
 * Moves custom events, timer ticks and termination signals onto the GUI thread and hands each to
 * the caller's handlers, running afterEach after each one. Posts from any thread reach customEvent
 * as queued Qt events. The sink holds a raw pointer to this object, so the destructor removes it.
 */
#include "core/gui/host_window.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include "core/custom_events.h"
#include "core/log.h"

namespace {

// Registered once, so posted events cannot collide with Qt's own event types. customEvent ignores
// every other type.
const QEvent::Type PostedEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

struct PostedEvent : QEvent {
  PostedEvent(int c, int64_t o, int64_t t, int64_t d) : QEvent(PostedEventType), code(c), object(o), type(t), data(d) {}
  int code;
  int64_t object, type, data;
};

// Self-pipe: the signal handler only writes the signal number to the write end. A notifier on the
// GUI thread reads it and does the logging and posting there.
int SignalPipe[2] = {-1, -1};

// Only write is called here, which is async-signal-safe. Because the pipe is non-blocking, a full
// pipe drops the byte instead of blocking the handler.
void onTerminationSignal(int signal) {
  unsigned char byte = static_cast<unsigned char>(signal);
  ssize_t ignored = ::write(SignalPipe[1], &byte, 1);
  (void)ignored;
}

}  // namespace

HostWindow::HostWindow(Handlers handlers) : m_handlers(std::move(handlers)) {}

HostWindow::~HostWindow() { RemoveEventSink(); }

void HostWindow::InstallEventSink() {
  QPointer<HostWindow> self(this);
  HostWindow *target = this;
  SetCustomEventSink([target](int code, int64_t object, int64_t type, int64_t data) {
    // postEvent is safe from any thread; the event is delivered on the GUI thread in order.
    QCoreApplication::postEvent(target, new PostedEvent(code, object, type, data));
  });
}

void HostWindow::RemoveEventSink() { SetCustomEventSink({}); }

void HostWindow::StartTimer(int id, int periodMs) {
  // operator[] inserts a null entry for a new id. The timer is created once, owned by this object,
  // and later calls only restart it with the new period.
  QTimer *&timer = m_timers[id];
  if (!timer) {
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this, id] {
      m_handlers.timer(id);
      if (m_handlers.afterEach) m_handlers.afterEach();
    });
  }
  timer->start(periodMs);
}

void HostWindow::StopTimer(int id) {
  auto it = m_timers.find(id);
  // Stopped but kept in the map, so a later StartTimer with the same id reuses this timer.
  if (it != m_timers.end() && it->second) it->second->stop();
}

void HostWindow::CatchTerminationSignals() {
  if (::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  m_signalNotifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, this);
  connect(m_signalNotifier, &QSocketNotifier::activated, this, [] {
    unsigned char byte;
    // Reads until the non-blocking pipe is empty, so each of several signals that arrive together
    // posts a close.
    while (::read(SignalPipe[0], &byte, 1) == 1) {
      WriteLog(byte == SIGTERM ? "SIGTERM: closing" : "SIGINT: closing");
      PostCustomEvent(UI_Event_Close);
    }
  });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART resumes system calls these signals interrupt instead of letting them fail with
  // EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void HostWindow::customEvent(QEvent *event) {
  if (event->type() != PostedEventType) return;
  auto *posted = static_cast<PostedEvent *>(event);
  m_handlers.customEvent(posted->code, posted->object, posted->type, posted->data);
  if (m_handlers.afterEach) m_handlers.afterEach();
}
