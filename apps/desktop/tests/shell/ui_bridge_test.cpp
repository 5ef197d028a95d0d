// The UI bridge: the command callback's routing, the key callback, the
// commands the shell sends and the view hook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quilvo/modules/app_menu.hpp"
#include "quilvo/modules/ui.hpp"
#include "shell_fixture.hpp"
#include "sound_core/log.hpp"
#include "sound_core/view/view.hpp"

namespace shell_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The text the engine got for each forwarded UI event.
std::vector<nlohmann::json> forwarded(const std::vector<sound_core::EngineMessage>& msgs) {
  // Keeps only the JSON payload of each UiEvent message, in the order sent, and skips every other
  // engine message kind, so a test compares just what the bridge forwarded.
  std::vector<nlohmann::json> out;
  for (const auto& m : msgs)
    if (auto* e = std::get_if<sound_core::EngineMessage::UiEvent>(&m.value)) out.push_back(e->event);
  return out;
}

using UiCommand = ShellFixture;

// One fixture serves every case in the table, so the hook counters and the recording opener are
// reset for each case to keep one case's effects out of the next.
TEST_F(UiCommand, ShellEventsAreHandledAndEverythingElseGoesToTheEngineUnchanged) {
  const struct {
    const char* text;
    bool forwarded;
    std::vector<std::string> opened;
    int checks;
    int installs;
  } cases[] = {
      {R"({"type":"openUrl","url":"https://quilvo.example/feedback"})", false, {"https://quilvo.example/feedback"}, 0, 0},
      {R"({"type":"openUrl","url":"https://"})", false, {"https://"}, 0, 0},
      {R"({"type":"openUrl","url":"http://quilvo.example"})", false, {}, 0, 0},
      {R"({"type":"openUrl","url":"HTTPS://quilvo.example"})", false, {}, 0, 0},
      {R"({"type":"openUrl","url":42})", false, {}, 0, 0},
      {R"({"type":"openUrl"})", false, {}, 0, 0},
      {R"({"type":"checkUpdates"})", false, {}, 1, 0},
      {R"({"type":"installUpdate"})", false, {}, 0, 1},
      {R"({"type":"QUIT"})", true, {}, 0, 0},
      {R"({ "type" : "setAppFraction", "key":"com.example.Tempo", "fraction":0.1 })", true, {}, 0, 0},
      {R"({"key":"no type"})", true, {}, 0, 0},
      {R"({"type":7})", true, {}, 0, 0},
      {R"([1,2])", true, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Zeroes both counters that the fixture's check_updates and install_update hooks increment.
    checks_ = installs_ = 0;
    quilvo::handle_ui_command(&app_, c.text);
    const auto sent = forwarded(drain());
    if (c.forwarded) {
      ASSERT_EQ(sent.size(), 1u);
      // The comparison is between parsed values, so the extra spaces in the setAppFraction case do
      // not matter, only that nothing was rewritten.
      EXPECT_EQ(sent[0], nlohmann::json::parse(c.text));  // the engine parses the very text
    } else {
      EXPECT_THAT(sent, IsEmpty());
    }
    EXPECT_EQ(opener_->targets(), c.opened);
    EXPECT_EQ(checks_, c.checks);
    EXPECT_EQ(installs_, c.installs);
    // Waits for one reap per opened target, with a limit of 2000, before this opener is dropped.
    opener_->wait_reaped(static_cast<int>(c.opened.size()), 2000);
    // The handler reads the opener from the managed AudioHost, so the fresh opener goes there too;
    // replacing only the fixture's pointer would leave the old one recording.
    opener_ = std::make_shared<platform::RecordingOpener>();
    app_.state<quilvo::AudioHost>()->opener = opener_;
  }
}

TEST_F(UiCommand, QuitIsAnExitWithCodeZero) {
  // Lowercase "quit" is taken by the shell, unlike "QUIT" above. The exit request with code 0
  // becomes visible only once run_loop runs the loop.
  quilvo::handle_ui_command(&app_, R"({"type":"quit"})");
  EXPECT_THAT(run_loop(), ElementsAre(std::optional<int>(0)));
  EXPECT_THAT(forwarded(drain()), IsEmpty());
}

TEST_F(UiCommand, BadInputIsDroppedWithAtMostOneWarning) {
  sound_core::log::Capture log;
  // A null text, a null handle and truncated JSON each end in nothing forwarded, and across all
  // three the log holds exactly one line.
  quilvo::handle_ui_command(&app_, nullptr);
  quilvo::handle_ui_command(nullptr, R"({"type":"quit"})");  // before the handle is set
  quilvo::handle_ui_command(&app_, "{\"type\":");
  EXPECT_THAT(forwarded(drain()), IsEmpty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[quilvo_lib::modules::ui][WARN] bad UI event: "));
}

TEST_F(UiCommand, InvalidUtf8BecomesTheReplacementCharacter) {
  // Byte 0xff can never occur in UTF-8. The forwarded key shows it replaced by U+FFFD, whose UTF-8
  // form is EF BF BD.
  quilvo::handle_ui_command(&app_, "{\"type\":\"setAppRoute\",\"key\":\"a\xff\"}");
  const auto sent = forwarded(drain());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["key"], "a\xEF\xBF\xBD");
}

TEST_F(UiCommand, EventsForAnEngineThatIsGoneAreDroppedSilently) {
  // Dropping the receiver leaves the engine channel with no reader. The test checks that neither
  // send logs anything, and that the volume key is still reported consumed.
  rx_.reset();
  sound_core::log::Capture log;
  quilvo::handle_ui_command(&app_, R"({"type":"toggleMic"})");
  keys_active_->store(true);
  EXPECT_TRUE(quilvo::handle_volume_key(&app_, 0, true));
  EXPECT_THAT(log.lines(), IsEmpty());
}

using VolumeKey = ShellFixture;

// With keys inactive nothing is consumed. With keys active, codes 0, 1 and 7 are consumed both
// down and up, but only the down event sends a VolumeKey. Codes 2 and -1 are never consumed.
TEST_F(VolumeKey, OnlyTheThreeVolumeKeysWhileTheEngineTakesThemAndOnlyPressesReachIt) {
  const struct {
    bool active;
    std::int32_t code;
    bool down;
    bool consumed;
    bool sent;
  } cases[] = {
      {false, 0, true, false, false}, {false, 7, false, false, false},
      {true, 0, true, true, true},    {true, 0, false, true, false},
      {true, 1, true, true, true},    {true, 1, false, true, false},
      {true, 7, true, true, true},    {true, 7, false, true, false},
      {true, 2, true, false, false},  {true, -1, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "active " << c.active << " code " << c.code << " down " << c.down);
    keys_active_->store(c.active);
    EXPECT_EQ(quilvo::handle_volume_key(&app_, c.code, c.down), c.consumed);
    const auto msgs = drain();
    if (c.sent) {
      ASSERT_EQ(msgs.size(), 1u);
      const auto* key = std::get_if<sound_core::EngineMessage::VolumeKey>(&msgs[0].value);
      ASSERT_TRUE(key);
      EXPECT_EQ(key->code, c.code);
    } else {
      EXPECT_THAT(msgs, IsEmpty());
    }
  }
  // A null handle returns false.
  EXPECT_FALSE(quilvo::handle_volume_key(nullptr, 0, true));
}

using Commands = ShellFixture;

TEST_F(Commands, ExactTextsAndNothingForOtherMenuItems) {
  // toggle_panel and the second instance each yield togglePanel, and the settings item yields
  // openSettings with a null page. The other item sends nothing.
  quilvo::toggle_panel();
  quilvo::on_second_instance(app_, {"quilvo", "--login"}, "/elsewhere");
  quilvo::on_menu_event(app_, {quilvo::kSettingsMenuId});
  quilvo::on_menu_event(app_, {"quilvo-menu-other"});
  // The explicit length 14 covers the 13 visible characters plus the literal's terminator, so the
  // string holds two NUL bytes. The expectation shows this text is not passed on.
  quilvo::send_ui_command_text(std::string("{\"cmd\":\"a\0b\"}", 14));
  EXPECT_THAT(recording_ui::commands(), ElementsAre(R"({"cmd":"togglePanel"})", R"({"cmd":"togglePanel"})",
                                                    R"({"cmd":"openSettings","page":null})"));
}

TEST_F(Commands, ReopenTogglesThePanelAndOnlyCodedExitRequestsPass) {
  pd::RunEvent reopen;
  reopen.kind = pd::RunEvent::Kind::Reopen;
  // A Reopen run event turns into the same togglePanel text.
  quilvo::on_run_event(app_, reopen);
  EXPECT_THAT(recording_ui::commands(), ElementsAre(R"({"cmd":"togglePanel"})"));
  pd::RunEvent uncoded;
  uncoded.kind = pd::RunEvent::Kind::ExitRequested;
  // An exit request without a code is refused by the shell's run handler, while one carrying code
  // 0 passes.
  quilvo::on_run_event(app_, uncoded);
  EXPECT_TRUE(uncoded.exit_prevented());
  pd::RunEvent coded;
  coded.kind = pd::RunEvent::Kind::ExitRequested;
  coded.code = 0;
  quilvo::on_run_event(app_, coded);
  EXPECT_FALSE(coded.exit_prevented());
}

// This test runs without the fixture, so it clears the recorded UI itself. A master fraction of
// 1.0f comes out in the JSON document as 1.0.
TEST(ViewHook, EachViewReachesTheUiModuleAsOneDocument) {
  recording_ui::clear();
  sound_core::SoundView view;
  view.master.fraction = 1.0f;
  quilvo::on_view_changed(view);
  const auto docs = recording_ui::updates();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_THAT(docs[0], ::testing::StartsWith(R"({"appearance":"automatic","permission":)"));
  EXPECT_THAT(docs[0], ::testing::HasSubstr(R"("fraction":1.0)"));
}

}  // namespace
}  // namespace shell_test
