#pragma once
// The output card: "Sound", the master slider, the current output (a row
// that opens the output list in its place) and the equaliser row.
#include "model/records.hpp"
#include "panel/panel_root.hpp"
#include "widgets/widgets.hpp"

namespace quilvo_ui {

class Store;
class MasterSlider;
class DeviceList;
class DeviceBadge;
class EqRow;

class SoundCard : public Surface {
  Q_OBJECT
 public:
  SoundCard(Store& store, PanelActions actions, QWidget* parent = nullptr);
  void apply(const SoundView& v);

  MasterSlider* slider() const { return slider_; }
  PlainButton* outputRow() const { return outputRow_; }
  DeviceBadge* outputBadge() const { return badge_; }
  Text* deviceName() const { return name_; }
  Text* deviceCaption() const { return caption_; }
  DeviceList* outputs() const { return list_; }
  EqRow* eqRow() const { return eq_; }

 private:
  void reveal(bool on);

  Store& store_;
  MasterSlider* slider_;
  PlainButton* outputRow_;
  DeviceBadge* badge_;
  Text* name_;
  Text* caption_;
  DeviceList* list_;
  EqRow* eq_;
};

}  // namespace quilvo_ui
