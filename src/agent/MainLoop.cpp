/*
 * Moves work to the application object's thread through Qt's queued calls, and runs it on the
 * calling thread when there is no application object.
 */
#include "agent/MainLoop.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <stdexcept>

namespace vog {

bool MainLoop::isMainThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app == nullptr || QThread::currentThread() == app->thread();
}

void MainLoop::runAndWait(const std::function<void()>& work) {
  QCoreApplication* app = QCoreApplication::instance();
  // This test must come before the blocking call: a blocking queued call to the thread one is
  // already on would deadlock.
  if (app == nullptr || QThread::currentThread() == app->thread()) {
    work();
    return;
  }
  // Capturing by reference is sound because the caller stays blocked until the work has run; post
  // has no such wait and moves the function instead.
  QMetaObject::invokeMethod(app, [&work] { work(); }, Qt::BlockingQueuedConnection);
}

void MainLoop::post(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) {
    work();
    return;
  }
  QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

void MainLoop::postAfter(std::chrono::milliseconds delay, std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) {
    work();
    return;
  }
  // The single-shot timer must be made on the main thread.
  post([delay, work = std::move(work)]() mutable {
    // Precise: a coarse timer may fire up to 5 % early.
    QTimer::singleShot(delay, Qt::PreciseTimer, QCoreApplication::instance(), std::move(work));
  });
}

void MainLoop::assertMainThread() {
  if (!isMainThread()) throw std::logic_error("must be on main thread");
}

}  // namespace vog
