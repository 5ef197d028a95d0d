// Controlled controls and the shortcut recorder.
#include <QKeyEvent>
#include <QLineEdit>
#include <memory>

#include "platform_keys/shortcut.hpp"
#include "settings/controls.hpp"
#include "settings/general_page.hpp"
#include "settings/shortcut_recorder.hpp"
#include "settings_fixture.hpp"

namespace settings_test {
namespace {

using namespace quilvo_ui;

// Clicking flips the value the document holds, so false here becomes an event carrying true, while
// the switch itself keeps showing the model's false until a document that carries true is applied.
TEST(Controls, ASwitchSendsOneEventAndShowsTheModelUntilANewDocument) {
  EventLog log;
  GeneralPage page;
  json doc = normal_doc();
  doc["settings"]["showInDock"] = false;
  page.apply(view_of(doc));
  SToggle* dock = page.toggle("showInDock");
  ASSERT_NE(dock, nullptr);

  dock->click();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.last(), (json{{"type", "setting"}, {"key", "showInDock"}, {"value", true}}));
  EXPECT_FALSE(dock->on()) << "the switch waits for the model";

  // An unchanged document keeps it off; the next one that carries the change
  // turns it on.
  page.apply(view_of(doc));
  EXPECT_FALSE(dock->on());
  doc["settings"]["showInDock"] = true;
  page.apply(view_of(doc));
  EXPECT_TRUE(dock->on());
  // Two later apply() calls leave the log at one entry, so applying only reads the document and
  // never echoes its values back as events.
  EXPECT_EQ(log.size(), 1u) << "applying a document sends nothing";
}

// The picker shows only what the document holds: clicking "dark" logs that choice, yet selected()
// and the checked segment stay on "light", since no new document has arrived.
TEST(Controls, TheAppearancePickerSendsTheChoiceAndKeepsTheModelsSegment) {
  EventLog log;
  GeneralPage page;
  json doc = normal_doc();
  doc["settings"]["appearance"] = "light";
  page.apply(view_of(doc));

  click(page.appearance()->segment("dark"));
  EXPECT_EQ(log.last(), (json{{"type", "setting"}, {"key", "appearance"}, {"value", "dark"}}));
  EXPECT_EQ(page.appearance()->selected(), "light");
  EXPECT_TRUE(page.appearance()->segment("light")->isChecked());
  EXPECT_FALSE(page.appearance()->segment("dark")->isChecked());
}

// A null value is written as a present "value" key holding JSON null, not left out; contains()
// checks exactly that difference, and the recorder's clear button expects the same shape.
TEST(Controls, SendSettingWritesNullAsAPresentValue) {
  EventLog log;
  sendSetting("shortcutPanel", nullptr);
  ASSERT_EQ(log.size(), 1u);
  ASSERT_TRUE(log.last().contains("value"));
  EXPECT_TRUE(log.last()["value"].is_null());
}

// The third constructor argument is true only for i == 2, and two visible dividers out of three
// mean only that row hides its own.
TEST(Controls, OnlyTheLastRowOfACardHasNoDivider) {
  Card card;
  for (int i = 0; i < 3; ++i) card.add(new SRow(QStringLiteral("Row"), std::nullopt, i == 2));
  int dividers = 0;
  for (SRow* row : card.rows()) dividers += row->divider()->isVisibleTo(&card) ? 1 : 0;
  EXPECT_EQ(dividers, 2);
}

// ---------------------------------------------------------------- recorder

QKeyEvent key(int k, Qt::KeyboardModifiers m, const QString& text = {}) {
  // Text is optional: shortcut cases pass none, while keys typed into the line edit pass text so
  // it has something to insert.
  return QKeyEvent(QEvent::KeyPress, k, m, text);
}

// Each event either maps to a shortcut text or to nullopt, and any text must survive
// parse_shortcut then format_shortcut unchanged. Modifiers come out in a fixed order whatever the
// input: Shift+Control+A gives "Control+Shift+KeyA". The keypad flag is dropped, so Meta+Keypad+Z
// gives "Super+KeyZ". A plain key, a modifier alone, Space, F5, a comma and letters or digits
// outside A–Z and 0–9 give nothing.
TEST(Recorder, KeyPressesBecomeShortcutTextsThatTheShortcutLayerReads) {
  const Qt::KeyboardModifiers none = Qt::NoModifier;
  struct Case {
    int key;
    Qt::KeyboardModifiers mods;
    std::optional<std::string> text;
  } cases[] = {
      {Qt::Key_M, Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier, "Control+Alt+Super+KeyM"},
      {Qt::Key_A, Qt::ShiftModifier | Qt::ControlModifier, "Control+Shift+KeyA"},
      {Qt::Key_7, Qt::AltModifier, "Alt+Digit7"},
      {Qt::Key_Z, Qt::MetaModifier | Qt::KeypadModifier, "Super+KeyZ"},
      {Qt::Key_M, none, std::nullopt},                      // no modifier
      {Qt::Key_Control, Qt::ControlModifier, std::nullopt},  // a modifier alone
      {Qt::Key_Space, Qt::ControlModifier, std::nullopt},
      {Qt::Key_F5, Qt::ControlModifier, std::nullopt},
      {Qt::Key_Comma, Qt::ControlModifier, std::nullopt},
      {Qt::Key_Adiaeresis, Qt::ControlModifier, std::nullopt},  // Ä: no key code exists for it
      {0x0416, Qt::AltModifier, std::nullopt},                  // Cyrillic Zhe
      {0x0661, Qt::ControlModifier, std::nullopt},              // Arabic-Indic digit one
  };
  for (const Case& c : cases) {
    // The key code names the failing case, since several cases share one modifier.
    SCOPED_TRACE(c.key);
    const QKeyEvent e = key(c.key, c.mods);
    const auto text = shortcutString(e);
    EXPECT_EQ(text, c.text);
    if (text) {
      const auto parsed = platform::keys::parse_shortcut(*text);
      ASSERT_TRUE(parsed) << parsed.error;
      EXPECT_EQ(platform::keys::format_shortcut(*parsed.shortcut), *text);
    }
  }
}

// Both the recorder and the line edit are children of the window, so destroying the unique_ptr
// deletes them. The starting label stands for a stored shortcut, which is why the clear button
// shows at first.
struct RecorderFixture : ::testing::Test {
  EventLog log;
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  ShortcutRecorder* recorder = new ShortcutRecorder("shortcutMic", window.get());
  QLineEdit* other = new QLineEdit(window.get());

  RecorderFixture() {
    recorder->setLabel(QStringLiteral("Ctrl+Alt+Super+M"));
    other->move(0, 40);
    window->show();
  }
  // A key typed into another widget of the program.
  void type(int k, Qt::KeyboardModifiers m, const QString& text = {}) {
    QKeyEvent e = key(k, m, text);
    QApplication::sendEvent(other, &e);
  }
};

// X and Ctrl+Space make no shortcut, so they are dropped and recording goes on; the first key that
// does make one is sent and ends it.
TEST_F(RecorderFixture, RecordingSwallowsEveryKeyUntilAShortcutIsSent) {
  click(recorder->mainButton());
  ASSERT_TRUE(recorder->recording());
  EXPECT_EQ(recorder->mainButton()->label()->text(), "Press keys…");
  EXPECT_FALSE(recorder->clearButton()->isVisibleTo(window.get()));

  type(Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
  type(Qt::Key_Space, Qt::ControlModifier, QStringLiteral(" "));
  EXPECT_TRUE(recorder->recording());
  EXPECT_EQ(other->text(), "") << "keys meant for other views are swallowed";
  EXPECT_EQ(log.size(), 0u);

  type(Qt::Key_M, Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.last(), (json{{"type", "setting"}, {"key", "shortcutMic"}, {"value", "Control+Alt+Super+KeyM"}}));
  EXPECT_FALSE(recorder->recording());
  EXPECT_EQ(recorder->mainButton()->label()->text(), "Ctrl+Alt+Super+M") << "the label stays until the document changes";

  type(Qt::Key_Y, Qt::NoModifier, QStringLiteral("y"));
  EXPECT_EQ(other->text(), "y") << "keys flow again once recording ended";
}

// Escape ends recording even with modifiers held; two clicks start and then stop it; neither way
// logs anything or changes the label.
TEST_F(RecorderFixture, EscapeAndTheMainButtonEndRecordingWithoutSending) {
  click(recorder->mainButton());
  type(Qt::Key_Escape, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_FALSE(recorder->recording());
  click(recorder->mainButton());
  click(recorder->mainButton());
  EXPECT_FALSE(recorder->recording());
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(recorder->mainButton()->label()->text(), "Ctrl+Alt+Super+M");
}

// Hiding the window ends recording, and deleting the recorder while it records also lets keys
// reach the line edit again, which is why it ends up holding "ab".
TEST_F(RecorderFixture, HidingOrDestroyingTheRecorderReleasesTheKeyboard) {
  click(recorder->mainButton());
  window->hide();
  EXPECT_FALSE(recorder->recording());
  window->show();
  type(Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
  EXPECT_EQ(other->text(), "a");

  click(recorder->mainButton());
  delete recorder;
  recorder = nullptr;
  type(Qt::Key_B, Qt::NoModifier, QStringLiteral("b"));
  EXPECT_EQ(other->text(), "ab");
  EXPECT_EQ(log.size(), 0u);
}

// Clearing sends a null value; once the label reads "Not set", the clear button hides.
TEST_F(RecorderFixture, TheClearButtonExistsOnlyForAStoredShortcut) {
  EXPECT_TRUE(recorder->clearButton()->isVisibleTo(window.get()));
  click(recorder->clearButton());
  EXPECT_EQ(log.last(), (json{{"type", "setting"}, {"key", "shortcutMic"}, {"value", nullptr}}));
  recorder->setLabel(QStringLiteral("Not set"));
  EXPECT_FALSE(recorder->clearButton()->isVisibleTo(window.get()));
}

}  // namespace
}  // namespace settings_test
