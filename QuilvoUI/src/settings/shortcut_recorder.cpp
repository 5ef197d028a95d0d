#include "settings/shortcut_recorder.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QKeyEvent>

#include "bridge/bridge.hpp"
#include "platform_keys/shortcut.hpp"
#include "settings/controls.hpp"

namespace quilvo_ui {

namespace keys = platform::keys;

std::optional<std::string> shortcutString(const QKeyEvent& event) {
  const Qt::KeyboardModifiers m = event.modifiers();
  std::uint8_t mods = 0;
  if (m & Qt::ControlModifier) mods |= keys::Control;
  if (m & Qt::AltModifier) mods |= keys::Alt;
  if (m & Qt::ShiftModifier) mods |= keys::Shift;
  if (m & Qt::MetaModifier) mods |= keys::Super;
  // The key as typed without Control, Alt or Super: Qt's key is the
  // character's upper-case form for printable keys, and a value from
  // 0x01000000 up for keys without one (function keys, arrows, modifiers).
  const int key = event.key();
  if (key <= 0 || key >= 0x01000000) return std::nullopt;
  return keys::shortcut_text(mods, static_cast<char32_t>(key));
}

// The application-wide filter of one recording: swallows every key-down
// (and the shortcut look-up before it, so no menu shortcut fires) and hands
// the key-downs to the recorder.
class ShortcutRecorder::KeyFilter : public QObject {
 public:
  explicit KeyFilter(ShortcutRecorder* owner) : QObject(owner), owner_(owner) { qApp->installEventFilter(this); }
  ~KeyFilter() override { detach(); }
  void detach() {
    if (qApp) qApp->removeEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::ShortcutOverride:
        // Claimed, so the key arrives as a key-down instead of a shortcut.
        event->accept();
        return true;
      case QEvent::KeyPress:
        // Swallowed where it first arrives, so it never travels further.
        owner_->keyDown(*static_cast<QKeyEvent*>(event));  // may end the recording
        return true;
      case QEvent::KeyRelease:
        return true;
      default:
        return false;
    }
  }

 private:
  ShortcutRecorder* owner_;
};

ShortcutRecorder::ShortcutRecorder(std::string key, QWidget* parent) : QWidget(parent), key_(std::move(key)) {
  auto* box = new QHBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(6);
  main_ = new SButton(QString(), SButton::Style::Default, this);
  main_->label()->setTextFont(13, QFont::Medium);
  box->addWidget(main_);
  clear_ = new PlainButton(this);
  auto* clearBox = new QHBoxLayout(clear_);
  clearBox->setContentsMargins(0, 0, 0, 0);
  clearBox->addWidget(new Symbol(QStringLiteral("xmark.circle.fill"), 13, SymbolWeight::Regular, Palette::tertiary(),
                                 QSize(16, 16), clear_));
  clear_->setToolTip(QStringLiteral("Clear"));
  clear_->setAccessibleName(QStringLiteral("Clear"));
  box->addWidget(clear_);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

  connect(main_, &QAbstractButton::clicked, this, [this] {
    if (recording()) {
      stopRecording();
    } else {
      startRecording();
    }
  });
  connect(clear_, &QAbstractButton::clicked, this, [this] { sendSetting(key_, nullptr); });
  refresh();
}

ShortcutRecorder::~ShortcutRecorder() {
  if (filter_) filter_->detach();  // the filter, a child, goes with the recorder
}

void ShortcutRecorder::setLabel(const QString& label) {
  if (label == label_) return;
  label_ = label;
  refresh();
}

void ShortcutRecorder::startRecording() {
  if (filter_) return;
  filter_ = new KeyFilter(this);
  refresh();
}

void ShortcutRecorder::stopRecording() {
  if (!filter_) return;
  // Removed at once: a filter left behind would swallow every key of the
  // program. Deleted later: this may run inside the filter's own call.
  filter_->detach();
  filter_->deleteLater();
  filter_ = nullptr;
  refresh();
}

void ShortcutRecorder::hideEvent(QHideEvent* event) {
  // A recorder that can no longer be seen must not keep taking keys.
  stopRecording();
  QWidget::hideEvent(event);
}

void ShortcutRecorder::keyDown(const QKeyEvent& event) {
  if (event.key() == Qt::Key_Escape) {
    stopRecording();
    return;
  }
  const auto text = shortcutString(event);
  if (!text) return;
  sendSetting(key_, *text);
  stopRecording();
}

void ShortcutRecorder::refresh() {
  const bool rec = recording();
  main_->setTitle(rec ? QStringLiteral("Press keys…") : label_);
  main_->label()->setMinimumWidth(main_->label()->sizeHint().width());
  main_->updateGeometry();
  clear_->setVisible(!rec && label_ != QStringLiteral("Not set"));
  updateGeometry();
}

}  // namespace quilvo_ui
