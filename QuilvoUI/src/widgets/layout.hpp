#pragma once
// Reveals and keyed rows: the layout helpers the views share.
#include <QWidget>
#include <string>
#include <utility>
#include <vector>

class QBoxLayout;

namespace quilvo_ui {

// Fades a widget in over the reveal time, when its window is on screen.
void fadeIn(QWidget* widget);

// Shows `list` in place of `row` (on) or `row` in place of `list`, fading in
// the one that appears; nothing when `list` is already so within `owner`.
void revealInPlace(QWidget* owner, QWidget* list, QWidget* row, bool on);

// Keyed rows of a box layout, from position `first` on: rows whose key is
// gone are removed, new keys get a new row, existing ones are updated in
// place, and the layout is put in the new order, moving only what moved.
// A key that repeats in the list gets one row per occurrence.
template <class Row>
struct KeyedRows {
  std::vector<std::pair<std::string, Row*>> rows;

  // The rows in layout order, without their keys.
  std::vector<Row*> views() const {
    std::vector<Row*> out;
    out.reserve(rows.size());
    for (const auto& entry : rows) out.push_back(entry.second);
    return out;
  }

  template <class Rec, class KeyOf, class Make, class Update>
  void reconcile(QBoxLayout* layout, int first, const std::vector<Rec>& recs, KeyOf keyOf, Make make,
                 Update update);
};

// Brings every layout under `root` up to date, deepest first, so the sizes a
// parent reads from its children are current even while nothing is on
// screen (a hidden widget's layout waits for an event loop otherwise).
void settleLayouts(QWidget* root);

// Moves `w` to position `index` of `layout` unless it is there already.
void placeAt(QBoxLayout* layout, int index, QWidget* w);
void retire(QBoxLayout* layout, QWidget* w);

}  // namespace quilvo_ui

#include "widgets/keyed_rows_impl.hpp"
