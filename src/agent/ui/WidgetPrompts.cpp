#include "agent/ui/WidgetPrompts.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <fmt/format.h>

namespace vog {

namespace {

// What identifies a question: its kind and every text it shows, each with
// its length so that no two questions make the same key.
std::string questionKey(std::string_view kind, const std::vector<std::string_view>& texts) {
  std::string key(kind);
  for (std::string_view text : texts) key += fmt::format("|{}:{}", text.size(), text);
  return key;
}

}  // namespace

// Records a window as open for as long as its question runs.
class WidgetPrompts::OpenQuestion {
 public:
  OpenQuestion(std::map<std::string, QPointer<QWidget>>& open, std::string key, QWidget* window)
      : open_(open), key_(std::move(key)) {
    open_[key_] = window;
  }
  ~OpenQuestion() { open_.erase(key_); }
  OpenQuestion(const OpenQuestion&) = delete;
  OpenQuestion& operator=(const OpenQuestion&) = delete;

 private:
  std::map<std::string, QPointer<QWidget>>& open_;
  std::string key_;
};

bool WidgetPrompts::bringForwardIfOpen(const std::string& key) {
  auto it = open_.find(key);
  if (it == open_.end() || !it->second) return false;
  QWidget* window = it->second;
  window->showNormal();
  window->raise();
  window->activateWindow();
  return true;
}

void WidgetPrompts::showAlert(const std::string& message, const std::string& informativeText,
                              const std::string& button) {
  std::string key = questionKey("alert", {message, informativeText, button});
  if (bringForwardIfOpen(key)) return;
  QMessageBox box;
  box.setObjectName("VogAlert");
  box.setIcon(QMessageBox::Warning);
  box.setText(QString::fromStdString(message));
  box.setInformativeText(QString::fromStdString(informativeText));
  box.addButton(QString::fromStdString(button), QMessageBox::AcceptRole);
  const OpenQuestion asking(open_, std::move(key), &box);
  box.exec();
}

ChooserPrompts::Answer WidgetPrompts::confirm(const std::string& message, const std::string& informativeText,
                                              const std::string& defaultButton, const std::string& alternateButton) {
  std::string key = questionKey("confirm", {message, informativeText, defaultButton, alternateButton});
  if (bringForwardIfOpen(key)) return Answer::Dismissed;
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
  const OpenQuestion asking(open_, std::move(key), &box);
  box.exec();
  if (box.clickedButton() == yes) return Answer::DefaultButton;
  if (box.clickedButton() == no) return Answer::AlternateButton;
  return Answer::Dismissed;
}

std::optional<std::size_t> WidgetPrompts::pick(const std::string& windowTitle, const std::string& label,
                                               const std::vector<std::string>& entries) {
  std::vector<std::string_view> texts{windowTitle, label};
  texts.insert(texts.end(), entries.begin(), entries.end());
  std::string key = questionKey("pick", texts);
  if (bringForwardIfOpen(key)) return std::nullopt;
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
  const OpenQuestion asking(open_, std::move(key), &dialog);
  if (dialog.exec() != QDialog::Accepted || popup->currentIndex() < 0) return std::nullopt;
  return static_cast<std::size_t>(popup->currentIndex());
}

}  // namespace vog
