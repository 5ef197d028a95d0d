#pragma once
// The module's one observable state: the last accepted state document, the
// panel's reveal flags and the positions of sliders under the pointer.
// Main thread only. Every assignment to a published field emits `changed()`
// and the field's own signal, also when the value stays the same.
#include <QObject>
#include <QString>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/records.hpp"

namespace quilvo_ui {

// Which slider a `dragging` entry belongs to. Application keys live apart
// from the fixed sliders, so an application whose key is "master" or "eq0"
// never couples its fader to another slider.
struct DragKey {
  enum class Kind { Master, EqPreamp, EqBand, App };
  Kind kind = Kind::Master;
  std::string name;  // application key, or the band index in decimal

  static DragKey master() { return {Kind::Master, {}}; }
  static DragKey eqPreamp() { return {Kind::EqPreamp, {}}; }
  static DragKey eqBand(int index) { return {Kind::EqBand, std::to_string(index)}; }
  static DragKey app(std::string key) { return {Kind::App, std::move(key)}; }

  // Sliders of the panel (master and application faders), cleared when the
  // panel closes.
  bool inPanel() const { return kind == Kind::Master || kind == Kind::App; }

  friend auto operator<=>(const DragKey&, const DragKey&) = default;
  friend bool operator==(const DragKey&, const DragKey&) = default;
};

class Store : public QObject {
  Q_OBJECT
 public:
  explicit Store(QObject* parent = nullptr);
  // The process-wide store, made on first use, never destroyed.
  static Store& shared();

  // Decodes one state document; publishes it only when it differs from the
  // one held. A refused document is logged once and changes nothing.
  void apply(std::string_view bytes);

  const std::optional<SoundView>& view() const { return view_; }

  bool showOutputs() const { return showOutputs_; }
  bool showEq() const { return showEq_; }
  bool showInputs() const { return showInputs_; }
  void setShowOutputs(bool on);
  void setShowEq(bool on);
  void setShowInputs(bool on);

  const std::map<DragKey, float>& dragging() const { return dragging_; }
  std::optional<float> dragging(const DragKey& key) const;
  void setDragging(const DragKey& key, float position);
  void endDragging(const DragKey& key);
  // Drops the master and application entries (the panel closed: a drag that
  // never saw its release must not freeze a slider).
  void clearPanelDragging();

  // The audio system's application folder, as the shell names it (empty
  // until it does): where "Add App…" starts.
  const QString& applicationsFolder() const { return applicationsFolder_; }
  void setApplicationsFolder(const QString& folder) { applicationsFolder_ = folder; }

 signals:
  void changed();
  void viewChanged();
  void showOutputsChanged(bool on);
  void showEqChanged(bool on);
  void showInputsChanged(bool on);
  void draggingChanged();

 private:
  std::optional<SoundView> view_;
  std::string lastBytes_;  // the bytes of the document held, for the cheap equal case
  bool showOutputs_ = false;
  bool showEq_ = false;
  bool showInputs_ = false;
  std::map<DragKey, float> dragging_;
  QString applicationsFolder_;
};

// The decoder's one diagnostic line, as written to the log.
inline constexpr std::string_view kDecodeFailurePrefix = "Quilvo: view model did not decode: ";

}  // namespace quilvo_ui
