// The indicator's timing (with shortened waits) and its level bar.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "../support/qt_test_app.hpp"
#include "chrome/indicator.hpp"

namespace {

using namespace quilvo_ui;

Indicator ind(std::uint64_t seq, float fraction = 0.5f, bool muted = false) {
  return {seq, "Desk Speakers", "Soft volume", fraction, muted};
}

struct IndicatorTest : ::testing::Test {
  IndicatorController c;
  void SetUp() override { c.setTimings(300, 60); }
};

TEST_F(IndicatorTest, NewSeqShowsAndHidesAfterTheWaitAndFade) {
  c.show(ind(1), true);
  ASSERT_TRUE(c.visible());
  EXPECT_EQ(c.panel()->width(), 300);
  EXPECT_TRUE(c.panel()->windowFlags() & Qt::WindowTransparentForInput);
  EXPECT_TRUE(c.panel()->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  QElapsedTimer t;
  t.start();
  ui_test::pump(2000, [&] { return !c.visible(); });
  EXPECT_FALSE(c.visible());
  EXPECT_GE(t.elapsed(), 300 + 60 - 20);
}

TEST_F(IndicatorTest, SameSeqDoesNotExtendANewerOneDoes) {
  c.show(ind(1), true);
  ui_test::pump(200);
  c.show(ind(1), true);  // the same state applied again
  ui_test::pump(200);    // 400 ms after the first show: fading or gone
  ui_test::pump(200, [&] { return !c.visible(); });
  EXPECT_FALSE(c.visible());

  c.show(ind(2), true);
  ui_test::pump(200);
  c.show(ind(3), true);  // a second key press keeps it up
  ui_test::pump(200);
  EXPECT_TRUE(c.visible());
  ui_test::pump(1000, [&] { return !c.visible(); });
  EXPECT_FALSE(c.visible());
}

TEST_F(IndicatorTest, NewSeqDuringTheFadeKeepsItUp) {
  c.setTimings(100, 300);
  c.show(ind(1), true);
  ui_test::pump(180);  // fading now
  c.show(ind(2), true);
  EXPECT_DOUBLE_EQ(c.panel()->windowOpacity(), 1.0);
  ui_test::pump(250);  // the old fade would have ended here
  EXPECT_TRUE(c.visible());
}

TEST_F(IndicatorTest, DisabledOrAbsentShowsNothing) {
  c.show(ind(4), false);
  c.show(std::nullopt, true);
  EXPECT_FALSE(c.visible());
  EXPECT_EQ(c.lastSeq(), 0u);
  c.show(ind(0), true);  // 0 is the seq already "shown"
  EXPECT_FALSE(c.visible());
  c.show(ind(4), true);
  EXPECT_TRUE(c.visible());
  EXPECT_EQ(c.lastSeq(), 4u);
}

TEST(IndicatorBar, FillWidth) {
  EXPECT_EQ(IndicatorView::fillWidth(ind(1, 0.0f), 272), 22);
  EXPECT_EQ(IndicatorView::fillWidth(ind(1, 1.0f), 272), 272);
  EXPECT_EQ(IndicatorView::fillWidth(ind(1, 0.5f), 272), 136);
  EXPECT_EQ(IndicatorView::fillWidth(ind(1, 5.0f), 272), 272);  // never past the bar
  EXPECT_EQ(IndicatorView::fillWidth(ind(1, 0.8f, true), 272), 0);
}

}  // namespace
