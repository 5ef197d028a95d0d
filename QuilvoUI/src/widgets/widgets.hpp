#pragma once
// The widget kit the panel and the settings window share: plain text,
// symbols, filled shapes, buttons, a switch, a menu button and the layout
// helpers. Each paints with palette colours resolved at paint time, so a
// change of appearance needs a repaint and nothing else.
#include "widgets/buttons.hpp"
#include "widgets/layout.hpp"
#include "widgets/shapes.hpp"
#include "widgets/text.hpp"
