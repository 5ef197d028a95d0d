// The settings window's texts: the sidebar's page table and, page by page,
// the headings, captions and rows in the order a reader meets them, with the
// setting key that each row's switch sends when clicked.
#include <QLayout>
#include <algorithm>
#include <QTemporaryDir>
#include <memory>

#include "settings/controls.hpp"
#include "settings/page.hpp"
#include "settings/settings_controller.hpp"
#include "settings/settings_view.hpp"
#include "settings_fixture.hpp"

namespace settings_test {
namespace {

using namespace quilvo_ui;

// "# heading", "~ caption" and "row title | detail" ("row title" alone
// without a detail), in layout order, for what `root` shows. A row with a
// setting switch ends in " [key]", the key its click sent.
void collect(QLayout* layout, const QWidget* root, const EventLog& sent, std::vector<std::string>& out) {
  // Walks the layout in order: nested layouts are entered, widgets hidden relative to root are
  // skipped with everything inside them, and any other widget is entered through its own layout; a
  // null layout ends the loop at once.
  for (int i = 0; layout && i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (item->layout()) {
      collect(item->layout(), root, sent, out);
      continue;
    }
    QWidget* w = item->widget();
    if (!w || !w->isVisibleTo(root)) continue;
    if (auto* h = qobject_cast<Heading*>(w)) {
      out.push_back("# " + h->text()->text().toStdString());
    } else if (auto* c = qobject_cast<Caption*>(w)) {
      out.push_back("~ " + c->text()->text().toStdString());
    } else if (auto* r = qobject_cast<SRow*>(w)) {
      std::string line = r->title()->text().toStdString();
      // The detail counts only when visible inside its row, so a row without a shown detail gives
      // its title alone.
      if (r->detail() && r->detail()->isVisibleTo(r)) line += " | " + r->detail()->text().toStdString();
      if (auto* toggle = r->findChild<SToggle*>()) {
        const std::size_t before = sent.size();
        // The switch is clicked to learn its key: one setting event gives the key, anything else
        // gives "?"; each click also flips the switch and lands in sent.
        toggle->click();
        // value() with a default keeps a missing type or key from throwing.
        const bool one = sent.size() == before + 1 && sent.last().value("type", "") == "setting";
        line += " [" + (one ? sent.last().value("key", "") : std::string("?")) + "]";
      }
      out.push_back(line);
    } else {
      collect(w->layout(), root, sent, out);
    }
  }
}

const char* const kAnyText = "~ *";  // a caption whose wording is not checked here

TEST(SettingsTexts, TheSidebarTableAndEachPagesHeadingsCaptionsAndRows) {
  struct Entry {
    std::string id, title, symbol, color, group;
  };
  // The sidebar's expected pages in order; an empty colour or group means the page has none.
  const std::vector<Entry> table = {
      {"general", "General", "gearshape.fill", "", ""},
      {"devices", "Devices", "hifispeaker.2.fill", "#2F6FE0", ""},
      {"calls", "Calls", "phone.fill", "#22A559", ""},
      {"equalizer", "Equalizer", "slider.vertical.3", "#7A5CF0", ""},
      {"permissions", "Permissions", "hand.raised.fill", "#E5484D", "Privacy"},
      {"about", "About", "info.circle.fill", "#4A86E0", ""},
  };
  std::vector<Entry> got;
  for (const PageInfo& p : settingsPages())
    got.push_back({p.id, p.title, p.symbol, p.color ? p.color : "", p.group ? p.group : ""});
  ASSERT_EQ(got.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].id);
    EXPECT_EQ(got[i].id, table[i].id);
    EXPECT_EQ(got[i].title, table[i].title);
    EXPECT_EQ(got[i].symbol, table[i].symbol);
    EXPECT_EQ(got[i].color, table[i].color);
    EXPECT_EQ(got[i].group, table[i].group);
  }

  json doc = normal_doc();
  // Texts that come from the document are read from it, so the expected lines follow the
  // document's wording.
  const std::string note = doc["settingsExtra"]["privacyNote"];
  std::vector<std::string> call_apps;
  // Call app rows read name then bundle id, in document order.
  for (const auto& a : doc["settings"]["calls"]["apps"])
    call_apps.push_back(a["name"].get<std::string>() + " | " + a["bundleId"].get<std::string>());
  std::vector<std::string> calls = {
      "# During Calls",
      "Lower Music During Calls | Starts when a call app uses the microphone and ends with the call. [calls.duck]",
      "Lower Music To",
      "# Call Apps",
      "~ These count as a call when they use the microphone. Meet runs in your browser, so the browsers are listed.",
  };
  // The call apps sit between the Call Apps caption and the Another App row.
  calls.insert(calls.end(), call_apps.begin(), call_apps.end());
  calls.insert(calls.end(), {
      "Another App",
      "# Bluetooth Headsets",
      "High-Quality AirPods Audio | Keeps AirPods at 48 kHz stereo during calls instead of 16 kHz mono, by using "
      "the computer’s built-in microphone. [calls.airpodsHq]",
      "Keep the Built-in Microphone | A Bluetooth headset connecting doesn’t take over the microphone. "
      "[calls.keepBuiltinMic]",
  });
  // Each page's expected lines in reading order; the general page's appearance caption matches any
  // caption.
  const std::vector<std::pair<std::string, std::vector<std::string>>> pages = {
      {"general",
       {"Appearance", kAnyText, "# Startup", "Open at Login | Quilvo starts quietly in the tray. [openAtLogin]",
        "Show in Dock | Lists the settings window in the task bar and window switcher. [showInDock]", "# Panel",
        "Group Browser and Electron Helpers | Chrome, Safari, Slack and other multi-process apps show as one row each. "
        "[groupHelpers]",
        "Remember Volume per App | An app comes back at the level you left it. [rememberLevels]",
        "Show Silent Apps | Keep apps in the list after they stop making sound. [showSilentApps]",
        "# Remembered Apps", "Spotify | 160%", "# Volume Keys",
        "Control External Display Volume | Volume keys work on HDMI and DisplayPort monitors that have no volume of "
        "their own. Needs Accessibility. [displayVolumeKeys]",
        "Show On-Screen Indicator [showIndicator]", "# Keyboard Shortcuts", "Open the Panel",
        "Mute All Microphones | Mutes every microphone at once; press again to restore them."}},
      {"devices",
       {"# Output Priority",
        "~ When a device connects, Quilvo switches to the highest one on this list. A device you pick yourself "
        "always wins. Drag to reorder.",
        "# Microphone Priority", "# When a Device Disconnects",
        "Send Its Apps to the System Output | Apps routed to a device that goes away move back to the default "
        "output. Off: they stay silent until it returns. [fallbackToSystem]",
        "Alert Sounds Follow the Output [alertsFollowOutput]"}},
      {"calls", calls},
      {"equalizer",
       {"Equalizer | Shapes every app’s sound on MacBook Pro Speakers. Each output device keeps its own curve.",
        "Preset", "# Bands", "~ Boosts are balanced by the preamp, and a limiter keeps loud passages from clipping."}},
      {"permissions",
       {"System Audio Recording | Lets Quilvo change each app’s volume live. Nothing is ever recorded or saved.",
        "Accessibility | Only needed so volume keys work on displays without their own volume. Optional.",
        "~ " + note,
        "Permission Changed in System Settings? | Open Privacy & Security → Screen & System Audio Recording and "
        "turn Quilvo on."}},
      {"about",
       {"Check for Updates Automatically [checkUpdates]", "Updates", "Website", "Support", "Privacy Policy", "~ " + note}},
  };

  // The controller's frame file goes to a fresh directory that is removed with the test.
  QTemporaryDir dir;
  EventLog sent;
  Store store;
  SettingsController controller(store, dir.filePath(QStringLiteral("frame.ini")));
  load(store, doc);
  // Pages are shown one after another on the same controller, and sent keeps every switch click of
  // earlier pages.
  for (const auto& [id, want] : pages) {
    SCOPED_TRACE(id);
    controller.show(QString::fromStdString(id));
    SettingsView* view = controller.window()->view();
    // Every page id is in the table, so entry is never the end iterator here.
    const auto entry = std::find_if(table.begin(), table.end(), [&](const Entry& e) { return e.id == id; });
    const std::string title = entry->title;
    // The page title appears in both the header and the page's sidebar entry.
    EXPECT_EQ(view->headerTitle()->text().toStdString(), title);
    EXPECT_EQ(view->entry(QString::fromStdString(id))->title()->text().toStdString(), title);
    SettingsPage* page = view->currentPage();
    ASSERT_NE(page, nullptr);
    std::vector<std::string> lines;
    // The page itself is the root, so rows hidden on this page are left out.
    collect(page->layout(), page, sent, lines);
    // Counts are compared first, with the whole list printed on failure, before any line is
    // indexed.
    ASSERT_EQ(lines.size(), want.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < want.size(); ++i) {
      // want[i] is a std::string, so == compares text: any expected line written as "~ *" needs
      // only to start with "~ ".
      if (want[i] == kAnyText) {
        // rfind from position 0 returns 0 only when the line starts with "~ ".
        EXPECT_EQ(lines[i].rfind("~ ", 0), 0u) << lines[i];
      } else {
        EXPECT_EQ(lines[i], want[i]) << "line " << i;
      }
    }
  }
}

}  // namespace
}  // namespace settings_test
