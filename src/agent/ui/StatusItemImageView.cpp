/*
 * Paints the variants of the tray icon in code and swaps between them as the agent's state
 * changes. The notifications store what they bring and end in setMyImage, which reads the pause
 * flags afresh from the source, lets chooseImageName rank everything into a name, and touches the
 * tray only when that name is new. The animation timer just advances a frame index and takes the
 * same route, so a busy frame can't displace a state of higher rank.
 */
#include "agent/ui/StatusItemImageView.h"

#include <fmt/format.h>

#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <cmath>

namespace vog {

namespace {

constexpr int kSize = 22;

// The mark: a ring with a gap, like a circular arrow, drawn in `color`.
void paintMark(QPainter& p, const QColor& color) {
  QPen pen(color, 2.4);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  QRectF ring(4, 4, kSize - 8, kSize - 8);
  // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. The arc
  // starts at 60 degrees and spans 300, which leaves the gap between 0 and 60.
  p.drawArc(ring, 60 * 16, 300 * 16);
  // Arrow head at the end of the gap.
  QPolygonF head;
  head << QPointF(kSize / 2.0 + 1.5, 1.5) << QPointF(kSize / 2.0 + 6.5, 4.0) << QPointF(kSize / 2.0 + 1.5, 7.5);
  p.setBrush(color);
  p.setPen(Qt::NoPen);
  p.drawPolygon(head);
}

QPixmap blank() {
  QPixmap pixmap(kSize, kSize);
  // A new pixmap's content is undefined until it is filled.
  pixmap.fill(Qt::transparent);
  return pixmap;
}

}  // namespace

QIcon StatusItemImageView::paintImage(const std::string& name) {
  const QColor ink(40, 40, 40);
  QPixmap pixmap = blank();
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  if (name == "SI") {
    paintMark(p, ink);
  } else if (name == "SIAttention") {
    paintMark(p, ink);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(220, 40, 30));
    p.drawEllipse(QRectF(kSize - 10, kSize - 10, 9, 9));
  } else if (name == "SIDisabled") {
    paintMark(p, QColor(150, 150, 150, 160));
  } else if (name.starts_with("SIBusy") && name.size() == 7 && name[6] >= '1' && name[6] <= '5') {
    // The normal mark with a bright dot travelling round the ring.
    paintMark(p, ink);
    int frame = name[6] - '1';
    // Frames 0 to 4 sit at 60, 120, 180, 240 and 300 degrees, so the dot stays on the drawn arc.
    // The sine is subtracted because y grows downwards: frame 0 has its centre near (14.5, 4.9).
    double angle = (60.0 + frame * 60.0) * M_PI / 180.0;
    double radius = (kSize - 8) / 2.0;
    QPointF centre(kSize / 2.0 + radius * std::cos(angle), kSize / 2.0 - radius * std::sin(angle));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(30, 120, 230));
    p.drawEllipse(centre, 3.2, 3.2);
  } else {
    return {};
  }
  p.end();
  return QIcon(pixmap);
}

StatusItemImageView::StatusItemImageView(QSystemTrayIcon* statusItem, const StatusItemImageSource& source,
                                         bool isAmazonReachable)
    : statusItem_(statusItem), source_(source), isAmazonReachable_(isAmazonReachable) {
  normalImage_ = paintImage("SI");
  attentionImage_ = paintImage("SIAttention");
  disabledImage_ = paintImage("SIDisabled");
  // Names count from 1 and slots from 0: "SIBusy1" goes into slot 0, as iconNamed expects.
  for (std::size_t i = 0; i < kBusyFrameCount; ++i) busyImages_[i] = paintImage(fmt::format("SIBusy{}", i + 1));
  animationTimer_.setInterval(700);
  connect(&animationTimer_, &QTimer::timeout, this, &StatusItemImageView::advanceBusyLight);
  // Must come after the painting. currentImageName_ is still empty, so this first call always sets
  // an icon.
  setMyImage();
}

void StatusItemImageView::amazonReachabilityDidChange(bool reachable) {
  isAmazonReachable_ = reachable;
  // Every report of a reachable host clears the error state of the icon.
  if (reachable) showError_ = false;
  setMyImage();
}

void StatusItemImageView::busyDidChange(bool workerBusy, bool finding405s) {
  isBusy_ = workerBusy || finding405s;
  if (isBusy_) {
    startAnimation();
  } else {
    stopAnimation();
  }
  setMyImage();
}

void StatusItemImageView::errorsDidChange(bool workErrorOccurred, bool bucketCommitterErrorsOccurred) {
  showError_ = workErrorOccurred || bucketCommitterErrorsOccurred;
  setMyImage();
}

void StatusItemImageView::appUpdateAvailableDidChange(bool available) {
  appUpdateAvailable_ = available;
  setMyImage();
}

void StatusItemImageView::startAnimation() {
  // Starting a running timer would begin its interval anew, and frequent busy reports could then
  // hold back the next frame.
  if (!animationTimer_.isActive()) animationTimer_.start();
}

// The frame index is kept, so the next job's animation goes on from where this one stopped.
void StatusItemImageView::stopAnimation() { animationTimer_.stop(); }

void StatusItemImageView::advanceBusyLight() {
  selectedBusyImage_ = (selectedBusyImage_ + 1) % kBusyFrameCount;
  setMyImage();
}

std::string StatusItemImageView::chooseImageName(const ImageInputs& in) {
  if (in.appUpdateAvailable) return "SIAttention";
  if (in.workerBusyAndPaused || in.pauseConfigPaused || !in.isAmazonReachable) return "SIDisabled";
  if (in.showError) return "SIAttention";
  if (!in.isBusy) return "SI";
  // Index 4 gives "SIBusy5"; the remainder keeps any larger index within the painted frames.
  return fmt::format("SIBusy{}", in.selectedBusyImage % kBusyFrameCount + 1);
}

const QIcon& StatusItemImageView::iconNamed(const std::string& name) const {
  if (name == "SIAttention") return attentionImage_;
  if (name == "SIDisabled") return disabledImage_;
  // Takes the single digit after "SIBusy" as the slot, so it depends on names made by
  // chooseImageName and on fewer than ten frames.
  if (name.starts_with("SIBusy")) return busyImages_[static_cast<std::size_t>(name[6] - '1')];
  return normalImage_;
}

void StatusItemImageView::setMyImage() {
  ImageInputs in;
  in.appUpdateAvailable = appUpdateAvailable_;
  // A paused worker greys the icon only while it is also busy; the user's own pause does so at any
  // time.
  in.workerBusyAndPaused = source_.workerIsBusy() && source_.workerIsPaused();
  in.pauseConfigPaused = source_.pauseConfigIsPaused();
  in.isAmazonReachable = isAmazonReachable_;
  in.isBusy = isBusy_;
  in.showError = showError_;
  in.selectedBusyImage = selectedBusyImage_;
  std::string name = chooseImageName(in);
  // Timer ticks end here while a higher state, such as an error, hides the busy frames.
  if (name == currentImageName_) return;
  currentImageName_ = std::move(name);
  if (statusItem_) statusItem_->setIcon(iconNamed(currentImageName_));
}

}  // namespace vog
