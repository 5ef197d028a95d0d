#pragma once
// The control that sets one global shortcut ("shortcutPanel" or
// "shortcutMic"): it shows the stored shortcut's display text, records the
// next key combination while an application-wide key filter is installed,
// and sends the shortcut text as a setting. It never stores a shortcut: the
// next state document brings the new display text.
#include <QObject>
#include <QWidget>
#include <optional>
#include <string>

class QKeyEvent;

namespace quilvo_ui {

class SButton;
class PlainButton;

// The shortcut text of a key press ("Control+Alt+Super+KeyM"), or none when
// it makes no shortcut: no Control, Alt, Shift or Super held, or a key that is
// not an ASCII letter or digit.
std::optional<std::string> shortcutString(const QKeyEvent& event);

class ShortcutRecorder : public QWidget {
  Q_OBJECT
 public:
  ShortcutRecorder(std::string key, QWidget* parent = nullptr);
  ~ShortcutRecorder() override;

  void setLabel(const QString& label);
  const QString& label() const { return label_; }
  const std::string& key() const { return key_; }
  bool recording() const { return filter_ != nullptr; }
  void startRecording();
  void stopRecording();

  SButton* mainButton() const { return main_; }
  PlainButton* clearButton() const { return clear_; }

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  class KeyFilter;
  // Handles one key-down while recording; every key-down is swallowed.
  void keyDown(const QKeyEvent& event);
  void refresh();

  std::string key_;
  QString label_;
  SButton* main_;
  PlainButton* clear_;
  KeyFilter* filter_ = nullptr;
};

}  // namespace quilvo_ui
