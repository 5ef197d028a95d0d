/*
 * Builds menu descriptions as plain MenuItem values and checks accelerator text with Qt's key
 * sequence parser. Each factory sets the kind and only the fields that kind uses.
 * portable_accelerator maps the cross-platform aliases to Ctrl and accepts only text that Qt reads
 * back unchanged. Menu::insert_into puts an item into a top-level submenu and reports any failure
 * as a message.
 */
#include "platform/desktop/menu.hpp"

#include <QKeySequence>
#include <QString>

namespace platform::desktop {

MenuItem MenuItem::item(std::string id, std::string text, bool enabled, std::optional<std::string> accelerator) {
  MenuItem m;
  m.kind = Kind::Item;
  m.id = std::move(id);
  m.text = std::move(text);
  m.enabled = enabled;
  m.accelerator = std::move(accelerator);
  return m;
}

MenuItem MenuItem::separator() {
  MenuItem m;
  m.kind = Kind::Separator;
  return m;
}

MenuItem MenuItem::submenu(std::string title, std::vector<MenuItem> children) {
  MenuItem m;
  m.kind = Kind::Submenu;
  m.text = std::move(title);
  m.children = std::move(children);
  return m;
}

std::optional<std::string> portable_accelerator(const std::string& accelerator) {
  if (accelerator.empty()) return std::nullopt;
  QString text = QString::fromStdString(accelerator);
  // Command (macOS) or Control (elsewhere): Control on this platform.
  for (const char* alias : {"CmdOrCtrl", "CommandOrControl", "CmdOrControl", "CommandOrCtrl"})
    text.replace(QString::fromLatin1(alias), QStringLiteral("Ctrl"), Qt::CaseInsensitive);
  const QKeySequence seq = QKeySequence::fromString(text, QKeySequence::PortableText);
  // One combination, and every part of the text understood.
  if (seq.count() != 1 || seq[0].key() == Qt::Key_unknown) return std::nullopt;
  // A round trip catches text that Qt reads only in part. For example, "CmdOrCtrl+S" becomes
  // "Ctrl+S" and prints back the same, so it is kept, while anything Qt spells differently is
  // refused.
  if (seq.toString(QKeySequence::PortableText).compare(text, Qt::CaseInsensitive) != 0) return std::nullopt;
  return seq.toString(QKeySequence::PortableText).toStdString();
}

// Returns an empty string on success. An index equal to the child count appends the item at the
// end.
std::string Menu::insert_into(std::size_t top, std::size_t index, MenuItem item) {
  if (top >= items.size()) return "no top-level item " + std::to_string(top);
  MenuItem& sub = items[top];
  if (sub.kind != MenuItem::Kind::Submenu) return "top-level item " + std::to_string(top) + " is not a submenu";
  if (index > sub.children.size())
    return "index " + std::to_string(index) + " is past the end of submenu \"" + sub.text + "\"";
  sub.children.insert(sub.children.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
  return {};
}

}  // namespace platform::desktop
