// The agent's service on the session bus: one object at
// AgentService::kObjectPath implementing the interface
// AgentService::kInterfaceName under the bus name AgentApp::busName(). Its
// methods are the main application's requests (answered by an
// AgentServiceProtocol); its signals stand for the notifications the agent
// posts, each carrying the instance name and the user information. It also
// listens for the main application's "bucketWasAdded", "bucketWasModified"
// and "bucketWasDestroyed" signals that name this instance. Every folder
// UUID argument must have the UUID shape, or the call gets the error reply
// "org.vog.AgentService.Error.InvalidArgument", over-long ones before any
// work; a call of any size the bus carries is read and answered. The bus
// publishes the introspection data itself. Main thread only.
#pragma once
#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QVariantMap>
#include <functional>
#include <string>

#include "agent/ui/AgentServiceProtocol.h"

namespace vog {

class AgentServiceObject : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.vog.AgentService")

 public:
  static constexpr const char* kInvalidArgumentError = "org.vog.AgentService.Error.InvalidArgument";
  static constexpr qsizetype kUUIDLength = 36;

  AgentServiceObject(QDBusConnection bus, std::string instanceName, AgentServiceProtocol& handler);

  // Claims the bus name and exports the object; false (with an Error line)
  // when either fails. Called once; a second call does nothing.
  bool registerService();
  bool isRegistered() const { return registered_; }

  // Posts one notification as a signal of the same name.
  void post(const std::string& name, const QVariantMap& userInfo);

  // Told the name and "bucketUUID" of the main application's folder signals.
  void setBucketNotificationHandler(std::function<void(const std::string& name, const std::string& bucketUUID)> h) {
    bucketHandler_ = std::move(h);
  }

  const std::string& instanceName() const { return instanceName_; }

 public slots:
  void vogAgentConfigDidChange();
  void terminateAgent();
  bool agentIsBusy();
  bool enforcementInProgress();
  qulonglong agentProgress();
  qulonglong agentTotal();
  QString agentStatusMessage();
  void backUpNowImmediate();
  void restartBackupIfRunning();
  void stopBackup();
  bool bucketCommitterErrorOccurredForBucketUUID(const QString& bucketUUID);
  QString bucketCommitterErrorDomainForBucketUUID(const QString& bucketUUID);
  int bucketCommitterErrorCodeForBucketUUID(const QString& bucketUUID);
  QString bucketCommitterErrorDescriptionForBucketUUID(const QString& bucketUUID);
  QVariantMap menubarIconRect();

 signals:
  void vogAgentBusyDidChange(const QString& object, const QVariantMap& userInfo);
  void vogAgentProgressDidChange(const QString& object, const QVariantMap& userInfo);
  void vogAgentTotalDidChange(const QString& object, const QVariantMap& userInfo);
  void vogAgentStatusMessageDidChange(const QString& object, const QVariantMap& userInfo);
  void vogAgentWillTerminate(const QString& object, const QVariantMap& userInfo);
  void committerDidStart(const QString& object, const QVariantMap& userInfo);
  void committerDidFail(const QString& object, const QVariantMap& userInfo);
  void bucketCommitterDidSucceed(const QString& object, const QVariantMap& userInfo);
  void bucketCommitterDidFail(const QString& object, const QVariantMap& userInfo);
  void budgetEnforcerDidStart(const QString& object, const QVariantMap& userInfo);
  void repoHeadWasModified(const QString& object, const QVariantMap& userInfo);
  void repoHeadWasDeleted(const QString& object, const QVariantMap& userInfo);

 private slots:
  void bucketWasAdded(const QString& object, const QVariantMap& userInfo);
  void bucketWasModified(const QString& object, const QVariantMap& userInfo);
  void bucketWasDestroyed(const QString& object, const QVariantMap& userInfo);

 private:
  // False, after sending the error reply, when the text is no UUID.
  bool checkBucketUUID(const QString& bucketUUID);
  void bucketNotification(const char* name, const QString& object, const QVariantMap& userInfo);

  QDBusConnection bus_;
  std::string instanceName_;
  AgentServiceProtocol& handler_;
  bool registered_ = false;
  std::function<void(const std::string&, const std::string&)> bucketHandler_;
};

}  // namespace vog
