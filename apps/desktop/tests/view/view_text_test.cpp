/*
 * Tests the helpers that turn raw sound state into what the panel shows: percent and decibel
 * labels, device symbols, shortcut names, app row fill and boost, the empty, footer, microphone,
 * call and settings texts, and view equality. Each test is a table of inputs and expected outputs
 * checked in a loop. The tables pin the rounding, clamping and fallback rules at their edges, such
 * as NaN, infinity, negative zero and the uint16 and 200 percent caps.
 */
#include "sound_core/view/view_text.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "sound_core/devices/devices.hpp"
#include "sound_core/view/view.hpp"

namespace {

namespace vt = sound_core::view_text;
using sound_core::TransportKind;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(ViewText, NumbersInTextsRoundHalfAwayAndSaturate) {
  // round_count rounds half away from zero and clamps to 0..65535. So 12.5 gives 13, 65534.6 gives
  // 65535, 1e9 and infinity saturate at 65535, and negatives, negative infinity and NaN give 0.
  const struct {
    float in;
    std::uint32_t out;
  } cases[] = {{0.0f, 0},       {-0.0f, 0},  {0.49f, 0},          {0.5f, 1},       {12.5f, 13},
               {99.5f, 100},    {-3.0f, 0},  {65534.6f, 65535},   {1e9f, 65535},   {kInf, 65535},
               {-kInf, 0},      {kNaN, 0}};
  for (const auto& c : cases) EXPECT_EQ(vt::round_count(c.in), c.out) << c.in;
}

TEST(ViewText, MasterLabel) {
  // Muted overrides the level. A non-finite fraction shows as 50% because shown_level falls back
  // to 0.5, fractions above 1 are not capped (2.0 gives 200%), and negatives give 0%.
  const struct {
    float fraction;
    bool muted;
    const char* label;
  } cases[] = {{0.125f, false, "13%"}, {1.0f, false, "100%"}, {0.0f, false, "0%"},    {0.7f, true, "Muted"},
               {kNaN, false, "50%"},   {kInf, false, "50%"},  {2.0f, false, "200%"}, {-1.0f, false, "0%"}};
  for (const auto& c : cases) EXPECT_EQ(vt::master_label(c.fraction, c.muted), c.label) << c.fraction;
  EXPECT_EQ(vt::shown_level(kNaN), 0.5f);
  EXPECT_EQ(vt::shown_level(-kInf), 0.5f);
  EXPECT_EQ(vt::shown_level(0.25f), 0.25f);
}

TEST(ViewText, DeviceSymbols) {
  // Names match regardless of case and on any transport, and Max and Pro are told apart from plain
  // AirPods. Built-in devices pick laptop or microphone by direction, and USB outputs show
  // headphones even for a plain DAC. A Bluetooth speaker keeps its symbol as an input.
  // Thunderbolt, virtual, aggregate and other devices fall back to a generic speaker, even with
  // headphones in the name.
  const struct {
    TransportKind kind;
    const char* name;
    bool input;
    const char* symbol;
  } cases[] = {
      {TransportKind::Bluetooth, "Jo's AirPods Max", false, "airpodsmax"},
      {TransportKind::Bluetooth, "AIRPODS PRO", true, "airpodspro"},
      {TransportKind::Usb, "airpods", false, "airpods"},
      {TransportKind::BuiltIn, "MacBook Speakers", false, "laptopcomputer"},
      {TransportKind::BuiltIn, "MacBook Microphone", true, "mic.fill"},
      {TransportKind::Usb, "USB Headset", true, "headphones"},
      {TransportKind::Usb, "Earbuds", false, "headphones"},
      {TransportKind::Usb, "Headphone Jack", false, "headphones"},
      {TransportKind::Usb, "Studio Mic", true, "mic.fill"},
      {TransportKind::Usb, "DAC", false, "headphones"},
      {TransportKind::Bluetooth, "Beats Buds", false, "headphones"},
      {TransportKind::Bluetooth, "Kitchen Speaker", false, "hifispeaker.fill"},
      {TransportKind::Bluetooth, "Kitchen Speaker", true, "hifispeaker.fill"},
      {TransportKind::Hdmi, "LG", false, "display"},
      {TransportKind::DisplayPort, "Dell", false, "display"},
      {TransportKind::AirPlay, "Living Room", false, "airplayaudio"},
      {TransportKind::Thunderbolt, "Dock", false, "speaker.wave.2.fill"},
      {TransportKind::Virtual, "Loopback headphones", false, "speaker.wave.2.fill"},
      {TransportKind::Aggregate, "Agg", false, "speaker.wave.2.fill"},
      {TransportKind::Other, "", true, "speaker.wave.2.fill"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vt::device_symbol(c.kind, c.name, c.input), c.symbol) << c.name;
  }
}

TEST(ViewText, ShortcutLabels) {
  // Modifier aliases fold into Ctrl, Alt, Shift and Super, each written once in that order.
  // Leading Key or Digit prefixes are dropped from the key. A missing or empty shortcut reads Not
  // set.
  const struct {
    std::optional<std::string> in;
    const char* out;
  } cases[] = {
      {std::nullopt, "Not set"},
      {"", "Not set"},
      {"Control+Alt+Super+KeyM", "Ctrl+Alt+Super+M"},
      {"Shift+commandorcontrol+Digit5", "Shift+Super+5"},
      {"cmd+shift+option+ctrl", "Ctrl+Alt+Shift+Super"},  // modifiers alone, fixed order
      {"CMD+Command+KeyKeyA", "Super+A"},                  // each modifier once; every leading "Key"
      {"KeyDigit7", "7"},
      {"DigitKey7", "Key7"},  // "Key" goes before "Digit", not after
      {"keyM", "keyM"},       // the key keeps its case
      {"Alt+A+B", "Alt+B"},   // a later key replaces an earlier one
      {"Alt+", "Alt"},        // an empty last part is the (empty) key
      {"Control++", "Ctrl"},
      {"F5", "F5"},
  };
  for (const auto& c : cases) EXPECT_EQ(vt::shortcut_label(c.in), c.out) << c.in.value_or("<none>");
}

TEST(ViewText, GainLabels) {
  // Gains show a sign and one decimal. Anything that rounds to zero, including -0.0 and ±0.04, and
  // any non-finite value prints as "0 dB" with no sign.
  const struct {
    float db;
    const char* out;
  } cases[] = {{0.0f, "0 dB"},     {-0.0f, "0 dB"},      {0.04f, "0 dB"},       {-0.04f, "0 dB"},
               {0.05f, "+0.1 dB"}, {-0.05f, "-0.1 dB"},  {3.0f, "+3.0 dB"},     {-2.5f, "-2.5 dB"},
               {-12.0f, "-12.0 dB"}, {12.0f, "+12.0 dB"}, {kNaN, "0 dB"},       {kInf, "0 dB"}};
  for (const auto& c : cases) EXPECT_EQ(vt::gain_label(c.db), c.out) << c.db;
}

TEST(ViewText, EqualiserBandsAndPresets) {
  // The labels run from "31" to "16k", with the k suffix starting at index 5.
  EXPECT_EQ(vt::kBandLabels.front(), "31");
  EXPECT_EQ(vt::kBandLabels[4], "500");
  EXPECT_EQ(vt::kBandLabels[5], "1k");
  EXPECT_EQ(vt::kBandLabels.back(), "16k");
  // band_fraction maps -12..+12 dB linearly onto 0..1 without clamping, so 24 dB gives (24+12)/24
  // = 1.5. NaN is taken as 0 dB.
  EXPECT_EQ(vt::band_fraction(0.0f), 0.5f);
  EXPECT_EQ(vt::band_fraction(-12.0f), 0.0f);
  EXPECT_EQ(vt::band_fraction(12.0f), 1.0f);
  EXPECT_EQ(vt::band_fraction(24.0f), 1.5f);  // not clamped
  EXPECT_EQ(vt::band_fraction(kNaN), 0.5f);
  EXPECT_EQ(vt::shown_db(kNaN), 0.0f);
  EXPECT_EQ(vt::eq_preset_names(),
            (std::vector<std::string>{"Flat", "Bass Boost", "Bass Cut", "Vocal", "Treble Boost", "Loudness",
                                      "Podcast", "Small Speakers", "Custom"}));
}

TEST(ViewText, ApplicationRows) {
  // effective_percent lowers a ducked level to percent×duck/100 (200 at 30 gives 60), and
  // shown_percent caps it at 200. The fill puts 0..100 on 0..0.75 and 100..200 on 0.75..1, so 30
  // gives 0.225 and 150 gives 0.875. When muted, the fill uses the stored percent, capped at 200.
  // Boost needs an unmuted effective level above 100.
  const struct {
    std::uint16_t percent;
    bool muted;
    bool ducked;
    std::uint8_t duck;
    const char* label;
    float fill;
    bool boost;
  } cases[] = {
      {100, false, false, 30, "100%", 0.75f, false},
      {100, false, true, 30, "30%", 0.225f, false},
      {200, false, true, 30, "60%", 0.45f, false},
      {150, false, false, 30, "150%", 0.875f, true},
      {150, true, false, 30, "Muted", 0.875f, false},
      {150, true, true, 30, "Muted", 0.875f, false},  // muted during a call: the stored level, not the lowered one
      {0, false, false, 30, "0%", 0.0f, false},
      {200, false, false, 30, "200%", 1.0f, true},
      {65535, false, false, 30, "200%", 1.0f, true},  // shown level at most 200
      {65535, true, false, 30, "Muted", 1.0f, false},
      {101, false, true, 100, "101%", 0.7525f, true},
      {150, false, true, 0, "0%", 0.0f, false},
  };
  for (const auto& c : cases) {
    const std::uint32_t e = vt::effective_percent(c.percent, c.ducked, c.duck);
    const std::uint32_t s = vt::shown_percent(e);
    EXPECT_EQ(vt::app_label(c.muted, s), c.label) << c.percent;
    EXPECT_EQ(vt::app_row_fill(c.percent, c.muted, s), c.fill) << c.percent;
    EXPECT_EQ(vt::app_boost(c.muted, e), c.boost) << c.percent;
  }
  EXPECT_EQ(vt::disconnected_name("Desk DAC"), "Desk DAC (disconnected)");
}

TEST(ViewText, EmptyStateAndFooter) {
  // A denied permission wins over any app count. No apps gives "none", and otherwise there is no
  // empty state.
  EXPECT_EQ(vt::empty_reason(true, 3), "permission");
  EXPECT_EQ(vt::empty_reason(true, 0), "permission");
  EXPECT_EQ(vt::empty_reason(false, 0), "none");
  EXPECT_EQ(vt::empty_reason(false, 1), std::nullopt);
  // The footer counts adjusted apps with singular and plural forms and reports all apps at 100%
  // for zero. It ignores the count when permission is denied.
  const struct {
    bool denied;
    std::size_t adjusted;
    const char* footer;
  } cases[] = {{true, 4, "Not adjusting any apps"},
               {false, 0, "All apps at 100%"},
               {false, 1, "Adjusting 1 app"},
               {false, 2, "Adjusting 2 apps"},
               {false, 64, "Adjusting 64 apps"}};
  for (const auto& c : cases) EXPECT_EQ(vt::footer_text(c.denied, c.adjusted), c.footer);
}

TEST(ViewText, MicrophoneCallAndSettingsTexts) {
  EXPECT_EQ(vt::mic_name(std::nullopt), "No microphone");
  EXPECT_EQ(vt::mic_name("Desk Mic"), "Desk Mic");
  EXPECT_EQ(vt::mic_label(true, "Zoom"), "Microphone Muted");
  EXPECT_EQ(vt::mic_label(false, "Zoom"), "In use by Zoom");
  EXPECT_EQ(vt::mic_label(false, std::nullopt), "Microphone");
  // The unmute hint appears only while muted and reuses the shortcut label, so a missing shortcut
  // reads Not set.
  EXPECT_EQ(vt::mic_hint(false, "Control+Alt+Super+KeyM"), std::nullopt);
  EXPECT_EQ(vt::mic_hint(true, "Control+Alt+Super+KeyM"), "Ctrl+Alt+Super+M to unmute all");
  EXPECT_EQ(vt::mic_hint(true, std::nullopt), "Not set to unmute all");

  EXPECT_EQ(vt::call_title("FaceTime"), "On a call \u00B7 FaceTime");
  EXPECT_EQ(vt::call_detail(true, 30), "Music lowered to 30% until the call ends.");
  EXPECT_EQ(vt::call_detail(false, 30), "Other apps keep their level.");
  EXPECT_EQ(vt::duck_label(0), "0%");
  EXPECT_EQ(vt::duck_label(100), "100%");

  // An empty display name falls back to the bundle id.
  EXPECT_EQ(vt::remembered_name("com.a.b", ""), "com.a.b");
  EXPECT_EQ(vt::remembered_name("com.a.b", "Browser"), "Browser");
  EXPECT_EQ(vt::remembered_label(true, 150), "Muted");
  EXPECT_EQ(vt::remembered_label(false, 150), "150%");
}

TEST(ViewText, PrivacyNoteSaysWhatTheProgramDoes) {
  // Checks phrases rather than the whole note, so the wording can change as long as each statement
  // stays present.
  const std::string note(vt::privacy_note());
  EXPECT_NE(note.find("no account"), std::string::npos);
  EXPECT_NE(note.find("no tracking"), std::string::npos);
  EXPECT_NE(note.find("updates"), std::string::npos);
  EXPECT_NE(note.find("withdrawn"), std::string::npos);  // the release check goes online too
  EXPECT_NE(note.find("only when crash reporting has been set up"), std::string::npos);
  EXPECT_NE(note.find("never leaves"), std::string::npos);
}

TEST(ViewEquality, FloatsCompareNumerically) {
  // Floats compare as numbers, so 0.0 equals -0.0, and a NaN makes a view unequal even to itself.
  sound_core::SoundView a, b;
  EXPECT_TRUE(sound_core::view_eq(a, b));
  a.master.fraction = 0.0f;
  b.master.fraction = -0.0f;
  EXPECT_TRUE(sound_core::view_eq(a, b));
  a.master.fraction = kNaN;
  EXPECT_FALSE(sound_core::view_eq(a, a));  // a NaN differs from every view

  sound_core::SoundView c, d;
  c.indicator = sound_core::Indicator{1, "Speakers", "Built-in", 0.5f, false};
  d.indicator = c.indicator;
  EXPECT_TRUE(sound_core::view_eq(c, d));
  d.indicator->seq = 2;  // a new indicator alone differs
  EXPECT_FALSE(sound_core::view_eq(c, d));
  d = c;
  d.settings.eq.curves["uid"].bands_db[9] = 0.5f;  // deep inside the settings copy
  EXPECT_FALSE(sound_core::view_eq(c, d));
  d = c;
  // Settings extras take part in the comparison too.
  d.settings_extra.blocked = sound_core::BlockedView{"withdrawn", std::nullopt};
  EXPECT_FALSE(sound_core::view_eq(c, d));
}

}  // namespace
