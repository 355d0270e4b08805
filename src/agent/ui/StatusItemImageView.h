// The status item's icon: picks one of the images "SI", "SIAttention",
// "SIDisabled" or the busy frames "SIBusy1".."SIBusy5" from the agent's
// state and animates the busy frames every 0.7 seconds while a job runs.
// The images are painted once, when the view is made; nothing is read from
// files per frame. Main thread only.
#pragma once
#include <QIcon>
#include <QObject>
#include <QTimer>
#include <array>
#include <cstdint>
#include <string>

#include "agent/ui/StatusItemImageSource.h"

class QSystemTrayIcon;

namespace vog {

class StatusItemImageView : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t kBusyFrameCount = 5;

  // `statusItem` and `source` outlive the view. `isAmazonReachable` is the
  // reachability right now; busy, error and update start as absent.
  StatusItemImageView(QSystemTrayIcon* statusItem, const StatusItemImageSource& source, bool isAmazonReachable);

  // Reactions to the changes the controller announces.
  void amazonReachabilityDidChange(bool reachable);
  void busyDidChange(bool workerBusy, bool finding405s);
  void errorsDidChange(bool workErrorOccurred, bool bucketCommitterErrorsOccurred);
  void appUpdateAvailableDidChange(bool available);
  void workerPausedDidChange() { setMyImage(); }
  void pauseConfigDidChange() { setMyImage(); }

  void startAnimation();
  void stopAnimation();
  void advanceBusyLight();

  bool isBusy() const { return isBusy_; }
  bool showError() const { return showError_; }
  bool isAnimating() const { return animationTimer_.isActive(); }
  const std::string& currentImageName() const { return currentImageName_; }

  struct ImageInputs {
    bool appUpdateAvailable = false;
    bool workerBusyAndPaused = false;
    bool pauseConfigPaused = false;
    bool isAmazonReachable = true;
    bool isBusy = false;
    bool showError = false;
    std::size_t selectedBusyImage = 0;
  };
  // The image's name, first match wins: update available -> attention;
  // paused or offline -> disabled; idle -> attention on error, else normal;
  // busy -> attention on error, else the current busy frame.
  static std::string chooseImageName(const ImageInputs& in);

  // The painted image of a name above (a null icon for any other name).
  static QIcon paintImage(const std::string& name);

 private:
  void setMyImage();
  const QIcon& iconNamed(const std::string& name) const;

  QSystemTrayIcon* statusItem_;
  const StatusItemImageSource& source_;
  bool isBusy_ = false;
  bool showError_ = false;
  bool isAmazonReachable_ = true;
  bool appUpdateAvailable_ = false;
  QIcon normalImage_;
  QIcon attentionImage_;
  QIcon disabledImage_;
  std::array<QIcon, kBusyFrameCount> busyImages_;
  std::size_t selectedBusyImage_ = 0;
  QTimer animationTimer_;
  std::string currentImageName_;
};

}  // namespace vog
