/*
 * Table tests for the session loop's pure decision functions. Each table pairs inputs with the
 * expected answer, and each case streams its name or inputs into the failure message so a broken
 * row can be found. Every time is counted from one fixed point, T0, so no clock is read.
 */
#include "state/loop.h"

#include <gtest/gtest.h>

namespace zenmar::state {
namespace {

using std::chrono::milliseconds;
// Any fixed point works; 5000 s keeps T0 minus the largest offset used, 11 s, above the clock's
// epoch.
const Clock::time_point T0 = Clock::time_point(std::chrono::seconds(5000));

TEST(ReportDue, Table) {
  struct Case {
    const char* name;
    std::optional<milliseconds> applied_ago;  // none: no profile yet
    bool urgent;
    bool want;
  };
  // The 10000 and 10001 ms rows pin the strict comparison: ReportDue tests now - applied > 10 s,
  // so exactly 10 s is not yet due.
  const Case cases[] = {
      {"no profile yet", std::nullopt, false, true},
      {"just applied", milliseconds(0), false, false},
      {"exactly 10 s is not more than 10 s", milliseconds(10000), false, false},
      {"10.001 s", milliseconds(10001), false, true},
      {"11 s", milliseconds(11000), false, true},
      {"urgent right after applying", milliseconds(0), true, true},
  };
  for (const auto& c : cases) {
    std::optional<Clock::time_point> applied;
    // applied_ago becomes an absolute time by counting back from T0, the same now that ReportDue
    // receives.
    if (c.applied_ago) applied = T0 - *c.applied_ago;
    EXPECT_EQ(ReportDue(T0, applied, c.urgent), c.want) << c.name;
  }
}

// The two "report fails after a profile" rows show that a failed report only checks have_profile;
// started matters only when the refresh fails.
TEST(Judge, Table) {
  struct Case {
    const char* name;
    ReportOutcome o;
    AfterReport want;
  };
  // reported, report_ok, refresh_ok, have_profile, started
  const Case cases[] = {
      {"no report this pass", {false, false, false, false, false}, AfterReport::Proceed},
      {"report fails before the first profile", {true, false, false, false, false}, AfterReport::Fatal},
      {"report fails after a profile", {true, false, false, true, true}, AfterReport::Proceed},
      {"report fails after a profile, before a completed pass", {true, false, false, true, false},
       AfterReport::Proceed},
      {"first refresh fails", {true, true, false, false, false}, AfterReport::Fatal},
      {"refresh fails after a completed pass", {true, true, false, true, true}, AfterReport::NextPassNow},
      {"all well", {true, true, true, true, true}, AfterReport::Proceed},
  };
  for (const auto& c : cases) EXPECT_EQ(Judge(c.o), c.want) << c.name;
}

TEST(SettingsDue, OnlyAfterAFreshProfileThatAsksForThem) {
  struct Case {
    bool report_ok, requested, owed, want;
  };
  const Case cases[] = {
      {true, true, false, true},   {true, false, true, true},   {true, false, false, false},
      {false, true, false, false}, {false, false, true, false}, {false, true, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SettingsDue(c.report_ok, c.requested, c.owed), c.want)
        << c.report_ok << c.requested << c.owed;
}

TEST(NextPass, Table) {
  struct Case {
    const char* name;
    bool settings_pass;
    milliseconds took;
    milliseconds want_pause;
  };
  // want_pause is the returned time minus now. A 300 ms pass is followed at T0 + 1000 ms, a pause
  // of 700 ms; at 1000 ms or more NextPass clamps to now, a pause of zero.
  const Case cases[] = {
      {"instant pass sleeps a second", false, milliseconds(0), milliseconds(1000)},
      {"300 ms pass sleeps 700 ms", false, milliseconds(300), milliseconds(700)},
      {"1 s pass goes on at once", false, milliseconds(1000), milliseconds(0)},
      {"2.5 s pass goes on at once", false, milliseconds(2500), milliseconds(0)},
      {"settings pass goes on at once", true, milliseconds(300), milliseconds(0)},
  };
  for (const auto& c : cases) {
    const auto now = T0 + c.took;
    EXPECT_EQ(NextPass(c.settings_pass, T0, now) - now, c.want_pause) << c.name;
  }
}

}  // namespace
}  // namespace zenmar::state
