/*
 * Builds a small modal dialog, fills it from the PauseController and runs it in a nested event
 * loop until it closes. OK hands the typed minutes back to the controller and returns the result
 * of its ok(); other ways of closing call cancel() and count as success.
 */
#include "agent/ui/PauseWindow.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

#include "agent/PauseController.h"
#include "agent/ui/UIntegerFormatter.h"

namespace vog {

Result<void> PauseWindow::run(PauseController& controller) {
  // The menu stays usable beside the modal window: a second "Pause..."
  // brings the open window forward instead of stacking another.
  static QPointer<QDialog> openWindow;
  if (openWindow) {
    openWindow->showNormal();
    openWindow->raise();
    openWindow->activateWindow();
    return {};
  }
  QDialog dialog;
  // The QPointer turns null by itself when the dialog is destroyed on return, so the next call
  // opens a new window.
  openWindow = &dialog;
  dialog.setObjectName("VogPause");
  dialog.setWindowTitle("Pause Backups");
  auto* layout = new QVBoxLayout(&dialog);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel("Pause backups for"));
  auto* minutes = new QLineEdit(QString::fromStdString(UIntegerFormatter::stringForObjectValue(controller.pauseMinutes())));
  minutes->setObjectName("pauseMinutes");
  minutes->setValidator(new UIntegerFormatter(minutes));
  row->addWidget(minutes);
  row->addWidget(new QLabel("minutes"));
  layout->addLayout(row);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  if (dialog.exec() != QDialog::Accepted) {
    controller.cancel();
    return {};
  }
  // The minutes must be set before ok(), which is given none and has only what the controller
  // holds.
  controller.setPauseMinutes(UIntegerFormatter::objectValueForString(minutes->text().toStdString()));
  return controller.ok();
}

}  // namespace vog
