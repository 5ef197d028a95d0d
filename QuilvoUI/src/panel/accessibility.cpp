/*
 * Gives screen readers a single adjustable slider for each of the panel's level controls, and
 * registers the panel's symbol resources. When Qt asks about an object, the installed factory
 * checks it. A MasterSlider or AppFader gets a LevelAccessible, which reads the name and value
 * from the control. It forwards increase, decrease and, for the master slider, the mute action to
 * the control's own accessibility methods.
 */
#include "panel/accessibility.hpp"

#include <QAccessible>
#include <QAccessibleWidget>

#include "panel/app_row.hpp"
#include "panel/master_slider.hpp"

// The panel's own drawings beside the shared symbols (the library is static,
// so its resources are registered by hand).
static void init_panel_symbols() { Q_INIT_RESOURCE(panel_symbols); }

namespace quilvo_ui {

namespace {

// One adjustable element whose children are ignored.
template <class Control>
class LevelAccessible : public QAccessibleWidget {
 public:
  // The control is reported with the Slider role, whatever its widget class is.
  explicit LevelAccessible(Control* control) : QAccessibleWidget(control, QAccessible::Slider) {}

  // With no children, the control's inner widgets stay out of the accessibility tree, so it is
  // read as one element.
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return control()->accessibleLabel();
    if (t == QAccessible::Value) return control()->accessibleValue();
    return QAccessibleWidget::text(t);
  }

  QStringList actionNames() const override {
    QStringList names{increaseAction(), decreaseAction()};
    // Resolved at compile time, so only the MasterSlider instantiation names muteActionName and
    // offers the third action.
    if constexpr (std::is_same_v<Control, MasterSlider>) names << control()->muteActionName();
    return names;
  }

  void doAction(const QString& name) override {
    if (name == increaseAction()) {
      control()->accessibilityIncrement();
    } else if (name == decreaseAction()) {
      control()->accessibilityDecrement();
    } else if constexpr (std::is_same_v<Control, MasterSlider>) {
      if (name == control()->muteActionName()) control()->accessibilityToggleMute();
    }
  }

  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  // The factory builds this class only for a widget of type Control, so the static cast matches
  // the real type.
  Control* control() const { return static_cast<Control*>(widget()); }
};

QAccessibleInterface* factory(const QString&, QObject* object) {
  if (auto* s = qobject_cast<MasterSlider*>(object)) return new LevelAccessible<MasterSlider>(s);
  if (auto* f = qobject_cast<AppFader*>(object)) return new LevelAccessible<AppFader>(f);
  // Any other object gets nullptr, so this factory provides no interface for it.
  return nullptr;
}

}  // namespace

void installPanelSupport() {
  // A function-local static is initialised once, and thread-safely under C++ rules, so the
  // resources and the factory are installed once only.
  static const bool installed = [] {
    init_panel_symbols();
    QAccessible::installFactory(factory);
    return true;
  }();
  (void)installed;
}

}  // namespace quilvo_ui
