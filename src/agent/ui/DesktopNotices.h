// Desktop notices through org.freedesktop.Notifications on the session bus.
// A notice with a click context carries the "default" action, so that a
// click on it comes back as that context; sticky notices never expire.
// Posting is fire-and-forget: without a notification server the notice is
// dropped with a Debug line. Main thread only.
#pragma once
#include <QDBusConnection>
#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace vog {

class DesktopNotices : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kService = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";
  static constexpr const char* kInterface = "org.freedesktop.Notifications";

  struct Notice {
    std::string name;  // "CommitterDidSucceed", "CommitterDidFail", "BundleWasDeleted"
    std::string title;
    std::string text;
    bool sticky = false;
    std::string clickContext;  // empty: no click action
  };

  // `applicationName` is the name the server shows as the sender.
  DesktopNotices(QDBusConnection bus, std::string applicationName);

  // Told the click context of a notice the user clicked.
  void setClickHandler(std::function<void(const std::string& clickContext)> handler) {
    clickHandler_ = std::move(handler);
  }

  void notify(const Notice& notice);

 private slots:
  void actionInvoked(uint id, const QString& actionKey);
  void notificationClosed(uint id, uint reason);

 private:
  QDBusConnection bus_;
  std::string applicationName_;
  std::function<void(const std::string&)> clickHandler_;
  // Click contexts of the notices still shown, by the server's id.
  std::map<std::uint32_t, std::string> contextsById_;
};

}  // namespace vog
