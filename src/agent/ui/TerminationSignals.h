// Turns SIGTERM, SIGINT and SIGHUP into an orderly quit of the event loop:
// the handler only writes a byte to a pipe, and the main loop reads it and
// calls the handler given here, so that shutdown runs its normal path
// (notify, stop the worker, wait for the helper) on the main thread. One
// instance per process. Main thread only.
#pragma once
#include <QObject>
#include <functional>

class QSocketNotifier;

namespace vog {

class TerminationSignals : public QObject {
  Q_OBJECT

 public:
  explicit TerminationSignals(std::function<void(int signalNumber)> onSignal);
  ~TerminationSignals() override;

 private:
  void readSignal();

  std::function<void(int)> onSignal_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace vog
