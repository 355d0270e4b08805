#include "agent/ui/AgentServiceObject.h"

#include <dlfcn.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include "destinations/UUIDShape.h"
#include "groundwork/settings/AgentApp.h"
#include "groundwork/shared/AgentService.h"
#include "groundwork/shared/Log.h"

namespace vog {

namespace {
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The bus library stops reading a connection while the messages it holds
// add up to more than its limit (63 MiB unless set), and this connection
// then never reads again: one call with a 64 MiB argument would leave the
// service deaf for good. The protocol caps a message at 128 MiB; with room
// for two of them every call is read and reaches the argument checks. Qt
// offers no setter, so the library's own is looked up in the process.
void allowTheLargestMessages(QDBusConnection& bus) {
  constexpr long kMaxReceivedBytes = 2L * 128 * 1024 * 1024 + 1024 * 1024;
  using SetMaxReceivedSize = void (*)(void*, long);
  auto setMax = reinterpret_cast<SetMaxReceivedSize>(dlsym(RTLD_DEFAULT, "dbus_connection_set_max_received_size"));
  void* connection = bus.internalPointer();
  if (!setMax || !connection) {
    LogWarn("cannot raise the size limit of the session bus connection");
    return;
  }
  setMax(connection, kMaxReceivedBytes);
}
}  // namespace

AgentServiceObject::AgentServiceObject(QDBusConnection bus, std::string instanceName, AgentServiceProtocol& handler)
    : bus_(std::move(bus)), instanceName_(std::move(instanceName)), handler_(handler) {}

bool AgentServiceObject::registerService() {
  std::string busName = AgentApp::busName(instanceName_);
  LogDebug("registering {}", busName);
  if (registered_) return true;
  if (!bus_.isConnected()) {
    LogError("NSConnection serviceConnectionWithName:{} failed", busName);
    return false;
  }
  allowTheLargestMessages(bus_);
  if (!bus_.registerObject(q(AgentService::kObjectPath), this,
                           QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)) {
    LogError("NSConnection serviceConnectionWithName:{} failed", busName);
    return false;
  }
  // The name is taken only when nobody holds it: a second agent of the
  // same user never takes over the first one's requests.
  auto reply = bus_.interface()->registerService(q(busName), QDBusConnectionInterface::DontQueueService,
                                                 QDBusConnectionInterface::DontAllowReplacement);
  if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
    bus_.unregisterObject(q(AgentService::kObjectPath));
    LogError("NSConnection serviceConnectionWithName:{} failed", busName);
    return false;
  }
  for (const char* name : {"bucketWasAdded", "bucketWasModified", "bucketWasDestroyed"}) {
    QByteArray slot = QByteArray("1") + name + "(QString,QVariantMap)";
    bus_.connect(QString(), QString(), q(AgentService::kInterfaceName), name, this, slot.constData());
  }
  registered_ = true;
  LogDebug("registered {}", busName);
  return true;
}

void AgentServiceObject::post(const std::string& name, const QVariantMap& userInfo) {
  QDBusMessage signal = QDBusMessage::createSignal(q(AgentService::kObjectPath), q(AgentService::kInterfaceName),
                                                   q(name));
  signal << q(instanceName_) << userInfo;
  bus_.send(signal);
}

bool AgentServiceObject::checkBucketUUID(const QString& bucketUUID) {
  // The length first: an over-long argument is refused before any work on it.
  if (bucketUUID.size() == kUUIDLength && UUIDShape::isUUID(bucketUUID.toStdString())) return true;
  if (calledFromDBus()) {
    sendErrorReply(kInvalidArgumentError, QString("not a folder UUID: '%1'").arg(bucketUUID.left(64)));
  }
  return false;
}

void AgentServiceObject::vogAgentConfigDidChange() { handler_.vogAgentConfigDidChange(); }
void AgentServiceObject::terminateAgent() { handler_.terminateAgent(); }
bool AgentServiceObject::agentIsBusy() { return handler_.agentIsBusy(); }
bool AgentServiceObject::enforcementInProgress() { return handler_.enforcementInProgress(); }
qulonglong AgentServiceObject::agentProgress() { return handler_.agentProgress(); }
qulonglong AgentServiceObject::agentTotal() { return handler_.agentTotal(); }
QString AgentServiceObject::agentStatusMessage() { return q(handler_.agentStatusMessage()); }

void AgentServiceObject::backUpNowImmediate() {
  // The chooser may run a modal window: answer first, so the caller never
  // waits on the user.
  QMetaObject::invokeMethod(this, [this] { handler_.backUpNowImmediate(); }, Qt::QueuedConnection);
}

void AgentServiceObject::restartBackupIfRunning() { handler_.restartBackupIfRunning(); }
void AgentServiceObject::stopBackup() { handler_.stopBackup(); }

bool AgentServiceObject::bucketCommitterErrorOccurredForBucketUUID(const QString& bucketUUID) {
  if (!checkBucketUUID(bucketUUID)) return false;
  return handler_.bucketCommitterErrorOccurredForBucketUUID(bucketUUID.toStdString());
}

QString AgentServiceObject::bucketCommitterErrorDomainForBucketUUID(const QString& bucketUUID) {
  if (!checkBucketUUID(bucketUUID)) return {};
  return q(handler_.bucketCommitterErrorDomainForBucketUUID(bucketUUID.toStdString()).value_or(""));
}

int AgentServiceObject::bucketCommitterErrorCodeForBucketUUID(const QString& bucketUUID) {
  if (!checkBucketUUID(bucketUUID)) return 0;
  return handler_.bucketCommitterErrorCodeForBucketUUID(bucketUUID.toStdString());
}

QString AgentServiceObject::bucketCommitterErrorDescriptionForBucketUUID(const QString& bucketUUID) {
  if (!checkBucketUUID(bucketUUID)) return {};
  return q(handler_.bucketCommitterErrorDescriptionForBucketUUID(bucketUUID.toStdString()).value_or(""));
}

QVariantMap AgentServiceObject::menubarIconRect() {
  AgentServiceProtocol::Rect rect = handler_.menubarIconRect();
  return {{"x", double(rect.x)}, {"y", double(rect.y)}, {"width", double(rect.width)}, {"height", double(rect.height)}};
}

void AgentServiceObject::bucketNotification(const char* name, const QString& object, const QVariantMap& userInfo) {
  // Only notifications addressed to this instance count.
  if (object.toStdString() != instanceName_) return;
  std::string bucketUUID = userInfo.value("bucketUUID").toString().toStdString();
  LogDebug("got {} notification: bucketUUID={}", name, bucketUUID);
  if (bucketHandler_) bucketHandler_(name, bucketUUID);
}

void AgentServiceObject::bucketWasAdded(const QString& object, const QVariantMap& userInfo) {
  bucketNotification("bucketWasAdded", object, userInfo);
}
void AgentServiceObject::bucketWasModified(const QString& object, const QVariantMap& userInfo) {
  bucketNotification("bucketWasModified", object, userInfo);
}
void AgentServiceObject::bucketWasDestroyed(const QString& object, const QVariantMap& userInfo) {
  bucketNotification("bucketWasDestroyed", object, userInfo);
}

}  // namespace vog
