#pragma once
// Texts from data (application and device names, messages) are shown as
// plain text: never read as rich text (a name holding <img src=…> must not
// load anything) and never as a menu mnemonic.
#include <QLabel>
#include <QString>
#include <QTextDocument>

namespace quilvo_ui {

// A label that shows `text` as it stands.
inline QLabel* plainLabel(const QString& text, QWidget* parent = nullptr) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

// A menu or button title: "&" doubled so it shows and marks no shortcut.
inline QString menuTitle(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

// A tool tip: Qt reads tool tips as rich text when they look like it. An
// empty text stays empty, so that no tip shows.
inline QString plainToolTip(const QString& text) {
  return text.isEmpty() ? text : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

}  // namespace quilvo_ui
