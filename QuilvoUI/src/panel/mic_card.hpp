#pragma once
// The microphone card: the input device with its status line and hint, the
// button that mutes every microphone, and the input list in place of that
// row. Red while the microphones are muted.
#include "model/records.hpp"
#include "widgets/widgets.hpp"

namespace quilvo_ui {

class Store;
class DeviceList;

class MicCard : public Surface {
  Q_OBJECT
 public:
  MicCard(Store& store, QWidget* parent = nullptr);
  void apply(const Mic& mic, const std::vector<DeviceRow>& inputs);

  QWidget* micRow() const { return row_; }
  PlainButton* inputRow() const { return inputRow_; }
  Disc* badge() const { return badge_; }
  Text* statusText() const { return label_; }
  Text* nameText() const { return name_; }
  Text* hintText() const { return hint_; }
  TextButton* muteButton() const { return mute_; }
  DeviceList* inputs() const { return list_; }

 private:
  void reveal(bool on);

  Store& store_;
  QWidget* row_;
  PlainButton* inputRow_;
  Disc* badge_;
  Text* label_;
  Text* name_;
  Text* hint_;
  TextButton* mute_;
  DeviceList* list_;
  std::optional<Mic> mic_;
};

}  // namespace quilvo_ui
