/*
 * Makes a layout's keyed rows match a record list: each record takes the row that had its key,
 * updated in place, or a new row from make. Rows left unmatched are retired, and the rest are put
 * in record order starting at position first.
 */
#pragma once
// The body of KeyedRows::reconcile (included by layout.hpp).
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quilvo_ui {

template <class Row>
template <class Rec, class KeyOf, class Make, class Update>
void KeyedRows<Row>::reconcile(QBoxLayout* layout, int first, const std::vector<Rec>& recs, KeyOf keyOf,
                               Make make, Update update) {
  std::unordered_map<std::string, Row*> old;
  old.reserve(rows.size());
  for (auto& [key, row] : rows) old.emplace(key, row);

  std::unordered_map<std::string, int> seen;
  std::vector<std::pair<std::string, Row*>> next;
  next.reserve(recs.size());
  for (const Rec& rec : recs) {
    std::string key = keyOf(rec);
    // A repeated key still gets a row of its own rather than sharing one.
    if (const int n = seen[key]++; n > 0) key += '\x1f' + std::to_string(n);
    Row* row = nullptr;
    if (auto it = old.find(key); it != old.end()) {
      row = it->second;
      old.erase(it);
      update(*row, rec);
    } else {
      row = make(rec);
    }
    next.emplace_back(std::move(key), row);
  }
  // Retired before placing, so the positions placeAt checks count only rows that stay.
  for (auto& [key, row] : old) retire(layout, row);
  for (std::size_t i = 0; i < next.size(); ++i) placeAt(layout, first + static_cast<int>(i), next[i].second);
  rows = std::move(next);
}

}  // namespace quilvo_ui
