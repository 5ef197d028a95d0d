#pragma once
// The panel's root view: a progress indicator until the first state arrives,
// the withdrawn-build card while the running build is withdrawn, otherwise the
// output card, call banner, applications, microphone card and footer. It
// follows the store on its own (its signals reach the views directly), so its
// fitting size is final as soon as Store::apply returns.
#include <QWidget>
#include <functional>
#include <QString>
#include <optional>

namespace quilvo_ui {

class Store;

struct PanelActions {
  // Closes the panel window (the footer's "Settings…" runs it first).
  std::function<void()> close;
  // Shows the settings window, on a page when one is given ("equalizer").
  std::function<void(const std::optional<QString>& page)> showSettings;
};

class PanelView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 340;

  PanelView(Store& store, PanelActions actions, QWidget* parent = nullptr);
  ~PanelView() override;

  // The size the panel window takes: 340 wide, as high as the content needs
  // at that width, but never taller than the room it has; the applications
  // scroll when they do not fit, keeping two rows in sight, and where even
  // that is too tall the whole content scrolls.
  QSize fittingSize() const;
  int maximumFittingHeight() const;
  // The room the panel has where it opens (under its icon); 0: its screen's.
  void setHeightLimit(int height) { heightLimit_ = height; }
  QSize sizeHint() const override { return fittingSize(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Impl;
  Impl* d_;
  int heightLimit_ = 0;
};

}  // namespace quilvo_ui
