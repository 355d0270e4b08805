#include "agent/ui/WidgetPrompts.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace vog {

void WidgetPrompts::showAlert(const std::string& message, const std::string& informativeText,
                              const std::string& button) {
  QMessageBox box;
  box.setObjectName("VogAlert");
  box.setIcon(QMessageBox::Warning);
  box.setText(QString::fromStdString(message));
  box.setInformativeText(QString::fromStdString(informativeText));
  box.addButton(QString::fromStdString(button), QMessageBox::AcceptRole);
  box.exec();
}

ChooserPrompts::Answer WidgetPrompts::confirm(const std::string& message, const std::string& informativeText,
                                              const std::string& defaultButton, const std::string& alternateButton) {
  QMessageBox box;
  box.setObjectName("VogConfirm");
  box.setIcon(QMessageBox::Question);
  box.setText(QString::fromStdString(message));
  box.setInformativeText(QString::fromStdString(informativeText));
  QPushButton* yes = box.addButton(QString::fromStdString(defaultButton), QMessageBox::AcceptRole);
  QPushButton* no = box.addButton(QString::fromStdString(alternateButton), QMessageBox::RejectRole);
  box.setDefaultButton(yes);
  // Left to itself the box would take Escape and its close button for the
  // alternate button, which may be the one that does something ("Quit"). A
  // button of its own stands for them and is never shown.
  QPushButton* dismissed = box.addButton(QMessageBox::Cancel);
  dismissed->hide();
  box.setEscapeButton(dismissed);
  box.exec();
  if (box.clickedButton() == yes) return Answer::DefaultButton;
  if (box.clickedButton() == no) return Answer::AlternateButton;
  return Answer::Dismissed;
}

std::optional<std::size_t> WidgetPrompts::pick(const std::string& windowTitle, const std::string& label,
                                               const std::vector<std::string>& entries) {
  QDialog dialog;
  dialog.setObjectName("VogChooser");
  dialog.setWindowTitle(QString::fromStdString(windowTitle));
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(new QLabel(QString::fromStdString(label)));
  auto* popup = new QComboBox;
  popup->setObjectName("destinations");
  for (const auto& entry : entries) popup->addItem(QString::fromStdString(entry));
  layout->addWidget(popup);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  dialog.setMinimumWidth(360);
  // Modal: the dialog closes itself when the run ends.
  if (dialog.exec() != QDialog::Accepted || popup->currentIndex() < 0) return std::nullopt;
  return static_cast<std::size_t>(popup->currentIndex());
}

}  // namespace vog
