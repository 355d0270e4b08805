/*
 * Turns a notice into an asynchronous Notify call and brings a click on it back as its context.
 * The server picks the id, so a context is filed under it only when the reply arrives;
 * actionInvoked() looks clicks up there and notificationClosed() removes the entry.
 */
#include "agent/ui/DesktopNotices.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "groundwork/shared/Log.h"

namespace vog {

DesktopNotices::DesktopNotices(QDBusConnection bus, std::string applicationName)
    : bus_(std::move(bus)), applicationName_(std::move(applicationName)) {
  bus_.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(actionInvoked(uint, QString)));
  bus_.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(notificationClosed(uint, uint)));
}

void DesktopNotices::notify(const Notice& notice) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  QStringList actions;
  // Actions are a flat list of key and label pairs, here a single pair.
  if (!notice.clickContext.empty()) actions << "default" << "Show";
  QVariantMap hints;
  hints.insert("urgency", QVariant::fromValue<uchar>(1));  // priority 0: normal
  if (notice.sticky) hints.insert("resident", true);
  hints.insert("x-vog-notice-name", QString::fromStdString(notice.name));
  // The 0 asks for a new notice instead of replacing an old one. The last argument is the timeout:
  // 0 never expires, -1 leaves it to the server.
  call << QString::fromStdString(applicationName_) << uint(0) << QString() << QString::fromStdString(notice.title)
       << QString::fromStdString(notice.text) << actions << hints << int(notice.sticky ? 0 : -1);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  std::string context = notice.clickContext;
  std::string name = notice.name;
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, context, name](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<uint> reply = *w;
    w->deleteLater();
    if (reply.isError()) {
      LogDebug("desktop notice {} not shown: {}", name, reply.error().message().toStdString());
      return;
    }
    if (!context.empty()) contextsById_[reply.value()] = context;
  });
}

void DesktopNotices::actionInvoked(uint id, const QString& actionKey) {
  auto it = contextsById_.find(id);
  // Ids not in the map, such as those of other programs' notices, are ignored.
  if (it == contextsById_.end() || actionKey != "default") return;
  // A copy, because the handler may run an event loop in which the close signal erases the entry.
  std::string context = it->second;
  if (clickHandler_) clickHandler_(context);
}

void DesktopNotices::notificationClosed(uint id, uint reason) {
  (void)reason;
  contextsById_.erase(id);
}

}  // namespace vog
