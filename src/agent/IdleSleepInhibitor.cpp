/*
 * Keeps the machine from going idle to sleep by holding an inhibitor lock from logind, taken over
 * the system bus. The lock is a file descriptor: create obtains it and wraps it in the object, and
 * it lasts until release or the destructor closes it.
 */
#include "agent/IdleSleepInhibitor.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

#include "agent/SystemBus.h"

namespace vog {

Result<std::unique_ptr<IdleSleepInhibitor>> IdleSleepInhibitor::create() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return fail("IdleSleepInhibitorErrorDomain", -1, "no system bus");
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                     "org.freedesktop.login1.Manager", "Inhibit");
  call << QString("idle") << QString("Vog") << QString("VogNoSleep") << QString("block");
  const QDBusMessage reply = bus.call(call, QDBus::Block, SystemBus::kTimeoutMilliseconds);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    return fail("IdleSleepInhibitorErrorDomain", -1, reply.errorMessage().toStdString());
  }
  const auto fd = reply.arguments().first().value<QDBusUnixFileDescriptor>();
  if (!fd.isValid()) return fail("IdleSleepInhibitorErrorDomain", -1, "no inhibitor descriptor");
  // The reply's descriptor object closes its own copy when it goes away, so the lock needs a
  // duplicate that we own.
  UniqueFd own(::dup(fd.fileDescriptor()));
  if (!own) return fail("IdleSleepInhibitorErrorDomain", -1, "dup failed");
  return std::unique_ptr<IdleSleepInhibitor>(new IdleSleepInhibitor(std::move(own)));
}

IdleSleepInhibitor::~IdleSleepInhibitor() { (void)release(); }

Result<void> IdleSleepInhibitor::release() {
  // Makes a second call, such as the destructor's after an explicit release, a success that does
  // nothing.
  if (!fd_) return {};
  // Closed by hand rather than by the owner: whether logind got the lock
  // back is the caller's to hear.
  if (::close(fd_.release()) != 0) return fail("IdleSleepInhibitorErrorDomain", -1, "close failed");
  return {};
}

}  // namespace vog
