#include "agent/WallClockTimer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include <QSocketNotifier>

#include "groundwork/shared/Log.h"

namespace vog {

WallClockTimer::WallClockTimer(Callback fired, Callback clockChanged)
    : fired_(std::move(fired)), clockChanged_(std::move(clockChanged)) {
  fd_.reset(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!fd_) throw std::runtime_error("timerfd_create failed");
  notifier_ = std::make_unique<QSocketNotifier>(fd_.get(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readable(); });
}

// The notifier goes before the descriptor it watches (member order).
WallClockTimer::~WallClockTimer() = default;

void WallClockTimer::setTime(Date date) {
  itimerspec spec{};
  std::int64_t ms = date.millisSince1970();
  // 0 would disarm: the earliest date we arm for is one nanosecond after 1970.
  if (ms <= 0) {
    spec.it_value.tv_sec = 0;
    spec.it_value.tv_nsec = 1;
  } else {
    spec.it_value.tv_sec = ms / 1000;
    spec.it_value.tv_nsec = (ms % 1000) * 1000000;
  }
  if (::timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) != 0) {
    LogError("timerfd_settime failed: errno {}", errno);
  }
}

void WallClockTimer::armAt(Date date) {
  fireDate_ = date;
  setTime(date);
}

void WallClockTimer::cancel() {
  fireDate_.reset();
  itimerspec spec{};
  ::timerfd_settime(fd_.get(), 0, &spec, nullptr);
}

void WallClockTimer::readable() {
  std::uint64_t expirations = 0;
  const ssize_t n = ::read(fd_.get(), &expirations, sizeof expirations);
  if (n < 0 && errno == ECANCELED) {
    // The clock was set: re-arm for the same date (the cancel disarmed the
    // notification, not the date) and let the owner plan again.
    if (fireDate_) setTime(*fireDate_);
    if (clockChanged_) clockChanged_();
    return;
  }
  if (n != static_cast<ssize_t>(sizeof expirations) || !fireDate_) return;
  fireDate_.reset();
  if (fired_) fired_();
}

}  // namespace vog
