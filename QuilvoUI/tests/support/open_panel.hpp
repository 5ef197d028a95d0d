// The real panel as the status item opens it, on one state document, with
// no animations and with an indicator and key tap of its own.
#pragma once

#include <string>

#include "chrome/controller.hpp"
#include "chrome/indicator.hpp"
#include "chrome/key_tap.hpp"
#include "model/store.hpp"

namespace ui_test {

struct OpenPanel {
  quilvo_ui::Store store;
  quilvo_ui::IndicatorController indicator;
  quilvo_ui::KeyTap tap;
  quilvo_ui::Controller controller{store};

  explicit OpenPanel(const std::string& document) {
    controller.setAnimationsEnabled(false);
    controller.setIndicator(&indicator);
    controller.setKeyTap(&tap);
    controller.apply(document);
    controller.openPanel();
  }
};

}  // namespace ui_test
