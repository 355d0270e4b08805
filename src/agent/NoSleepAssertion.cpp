/*
 * Takes logind's idle inhibitor with one blocking bus call and keeps the returned descriptor,
 * whose validity is the only record of whether the lock is held.
 */
#include "agent/NoSleepAssertion.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>

#include "groundwork/shared/Log.h"

namespace vog {

bool NoSleepAssertion::acquire() {
  if (isHeld()) return true;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                     "org.freedesktop.login1.Manager", "Inhibit");
  call << QString("idle") << QString("Vog Agent") << QString(kName) << QString("block");
  // Blocks the calling thread for up to 5 seconds if logind does not answer.
  QDBusReply<QDBusUnixFileDescriptor> reply = QDBusConnection::systemBus().call(call, QDBus::Block, 5000);
  if (!reply.isValid()) {
    LogDebug("{} not taken: {}", kName, reply.error().message().toStdString());
    return false;
  }
  fd_ = reply.value();
  return fd_.isValid();
}

// Overwriting with an empty descriptor drops this object's reference, and the last reference
// closes it.
void NoSleepAssertion::release() { fd_ = QDBusUnixFileDescriptor(); }

}  // namespace vog
