#pragma once
// The green strip shown under the output card while a call is detected.
#include "model/records.hpp"
#include "widgets/widgets.hpp"

namespace quilvo_ui {

class CallBanner : public Surface {
  Q_OBJECT
 public:
  explicit CallBanner(QWidget* parent = nullptr);
  void apply(const Call& call);
  Text* titleText() const { return title_; }
  Text* detailText() const { return detail_; }

 private:
  Text* title_;
  Text* detail_;
};

}  // namespace quilvo_ui
