// Adaptive depth: deeper at once on trouble, a step back only after a quiet spell with a step to
// spare, and a longer spell needed after each give-back that trouble followed.
#include "sipstack/media/adaptive_depth.h"

#include <gtest/gtest.h>

#include <string>

using sipstack::media::AdaptiveDepth;

namespace {
// Runs a script on a depth of [2, 5] with a quiet spell of 10 ticks: "t" trouble, "s" a tick
// with a step to spare, "n" a tick without; writes the depth after each letter.
std::string run(AdaptiveDepth &d, const std::string &script) {
  std::string out;
  for (char c : script) {
    if (c == 't') d.deepen();
    else d.tick(c == 's');
    out += char('0' + d.depth());
  }
  return out;
}
std::string times(char c, int n) { return std::string(size_t(n), c); }
}  // namespace

TEST(AdaptiveDepth, GrowsOnTroubleAndGivesBackOnlyAfterAQuietSpellWithAStepToSpare) {
  const struct {
    const char *name;
    std::string script, depths;
  } cases[] = {
      {"trouble deepens up to the ceiling", "tttt", "3455"},
      {"ten spare ticks give a step back", "t" + times('s', 10), "3" + times('3', 9) + "2"},
      {"a tick without spare starts the spell again", "t" + times('s', 9) + "n" + times('s', 10),
       "3" + times('3', 19) + "2"},
      {"never below the start", times('s', 30), times('2', 30)},
      // A give-back that trouble follows within the spell: the next needs twice as long.
      {"a wrong give-back doubles the spell", "t" + times('s', 10) + "t" + times('s', 19) + "s",
       "3" + times('3', 9) + "2" + "3" + times('3', 19) + "2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    AdaptiveDepth d(2, 5, 10);
    EXPECT_EQ(run(d, c.script), c.depths);
  }
}

TEST(AdaptiveDepth, TheBackOffIsBoundedAndAGiveBackThatHoldsKeepsIt) {
  AdaptiveDepth d(2, 5, 10);
  for (int i = 0; i < 10; ++i) {  // give back, trouble at once, again and again
    d.deepen();
    while (d.depth() > 2) d.tick(true);
  }
  EXPECT_EQ(d.quietTicks(), 10u * AdaptiveDepth::kMaxBackoff);
  // A give-back that holds through its spell is not punished by later trouble.
  AdaptiveDepth e(2, 5, 10);
  run(e, "t" + times('s', 10) + times('n', 11) + "t");
  EXPECT_EQ(e.quietTicks(), 10u);
  e.reset();
  EXPECT_EQ(e.depth(), 2u);
}
