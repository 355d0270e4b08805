/*
 * Carries signal numbers out of the asynchronous handler into the event loop. The handler writes
 * the number as one byte, the notifier wakes the loop, and readSignal empties the pipe, calling
 * the callback once per byte.
 */
#include "agent/ui/TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

namespace vog {

namespace {

int gPipe[2] = {-1, -1};

void onTerminationSignal(int number) {
  // write can change errno, which the interrupted code may be about to read.
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(number);
  (void)!write(gPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  // Non-blocking, so that a full pipe can't stall the handler and the loop in readSignal ends once
  // the pipe is empty.
  if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::readSignal);
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
  for (int number : {SIGTERM, SIGINT, SIGHUP}) signal(number, SIG_DFL);
}

void TerminationSignals::readSignal() {
  unsigned char byte = 0;
  while (read(gPipe[0], &byte, 1) == 1) {
    if (onSignal_) onSignal_(byte);
  }
}

}  // namespace vog
