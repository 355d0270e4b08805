// Tells its owner when the computer has woken from sleep: logind's
// PrepareForSleep(false) signal on the system bus. Without a system bus it
// stays silent. Main thread.
#pragma once
#include <functional>

#include <QObject>

namespace vog {

class SleepWatcher : public QObject {
  Q_OBJECT

 public:
  explicit SleepWatcher(std::function<void()> didWake);
  bool isConnected() const { return connected_; }

 private slots:
  void prepareForSleep(bool start);

 private:
  std::function<void()> didWake_;
  bool connected_ = false;
};

}  // namespace vog
