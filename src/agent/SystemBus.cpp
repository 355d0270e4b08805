/*
 * Both typed readers go through property(), which asks org.freedesktop.DBus.Properties for one
 * value and blocks the caller until the reply, for at most two seconds. A missing bus, an error
 * reply and a value of the wrong type all end as nullopt, so a caller cannot tell them apart.
 */
#include "agent/SystemBus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace vog {

std::optional<QVariant> SystemBus::property(const std::string& service, const std::string& path,
                                            const std::string& interface, const std::string& name) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromStdString(service), QString::fromStdString(path),
                                                     "org.freedesktop.DBus.Properties", "Get");
  call << QString::fromStdString(interface) << QString::fromStdString(name);
  const QDBusMessage reply = bus.call(call, QDBus::Block, kTimeoutMilliseconds);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  // Get answers with its value wrapped in a variant, so the wrapper comes off here and callers get
  // the bare value.
  return reply.arguments().first().value<QDBusVariant>().variant();
}

std::optional<std::string> SystemBus::objectPathProperty(const std::string& service, const std::string& path,
                                                         const std::string& interface, const std::string& name) {
  auto v = property(service, path, interface, name);
  if (!v || !v->canConvert<QDBusObjectPath>()) return std::nullopt;
  return v->value<QDBusObjectPath>().path().toStdString();
}

std::optional<std::string> SystemBus::stringProperty(const std::string& service, const std::string& path,
                                                     const std::string& interface, const std::string& name) {
  auto v = property(service, path, interface, name);
  // Tested by exact type, because toString() would also turn a number or a boolean into text.
  if (!v || v->typeId() != QMetaType::QString) return std::nullopt;
  return v->toString().toStdString();
}

}  // namespace vog
