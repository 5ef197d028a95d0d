/*
 * Holds the module's shared state and turns incoming state documents and panel actions into Qt
 * signals. apply decodes bytes through decode_sound_view, logs and drops refused documents, and
 * publishes a view only when it differs from the one held. The setters for the reveal flags and
 * drag positions emit changed() first and then their own signal.
 */
#include "model/store.hpp"

#include "model/decode.hpp"
#include "sound_core/log.hpp"

namespace quilvo_ui {

Store::Store(QObject* parent) : QObject(parent) {}

Store& Store::shared() {
  static Store* store = new Store();  // lives until the process ends
  return *store;
}

void Store::apply(std::string_view bytes) {
  // The same bytes decode to an equal view: nothing to publish.
  if (view_ && bytes == lastBytes_) return;
  DecodeResult result = decode_sound_view(bytes);
  if (!result.view) {
    // Plain text: the description is an argument, never a format.
    sound_core::log::get("quilvo_ui")->warn("{}{}", kDecodeFailurePrefix, result.error.description());
    return;
  }
  // Recorded before the comparison, so bytes that decode to an equal view still skip decoding the
  // next time they arrive.
  lastBytes_.assign(bytes);
  if (view_ && *view_ == *result.view) return;
  view_ = std::move(result.view);
  emit changed();
  emit viewChanged();
}

void Store::setShowOutputs(bool on) {
  showOutputs_ = on;
  emit changed();
  emit showOutputsChanged(on);
}

void Store::setShowEq(bool on) {
  showEq_ = on;
  emit changed();
  emit showEqChanged(on);
}

void Store::setShowInputs(bool on) {
  showInputs_ = on;
  emit changed();
  emit showInputsChanged(on);
}

std::optional<float> Store::dragging(const DragKey& key) const {
  const auto it = dragging_.find(key);
  if (it == dragging_.end()) return std::nullopt;
  return it->second;
}

void Store::setDragging(const DragKey& key, float position) {
  dragging_[key] = position;
  emit changed();
  emit draggingChanged();
}

void Store::endDragging(const DragKey& key) {
  // erase returns 0 for a key that was not held, and then no signal is sent.
  if (dragging_.erase(key) == 0) return;
  emit changed();
  emit draggingChanged();
}

void Store::clearPanelDragging() {
  const auto before = dragging_.size();
  std::erase_if(dragging_, [](const auto& entry) { return entry.first.inPanel(); });
  // Comparing sizes shows whether anything was removed; when nothing was, no signal is sent.
  if (dragging_.size() == before) return;
  emit changed();
  emit draggingChanged();
}

}  // namespace quilvo_ui
