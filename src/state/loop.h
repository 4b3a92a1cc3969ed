// The session loop's decisions, as pure functions of what the loop knows at
// a given moment. State::Bootstrap (state.h) only carries them out, so the
// rules are tested as tables without threads or clocks.
//
// One pass a second:
//   - a report goes out when the profile was last applied more than 10 s
//     ago, or when something urgent is pending: a renew request (one is made
//     at start, so the first pass always reports), settings owed to a
//     changed profile, or the follow-up report after a settings pass;
//   - a failed report before the first profile, or a failed refresh before
//     the first completed pass, ends the loop; a failed report later leaves
//     everything pending, so the next pass (1 s later) reports again;
//   - a failed refresh later starts the next pass at once;
//   - settings are applied in a pass whose report succeeded, when a renew
//     was requested or the node list or own record changed; such a pass
//     starts the next one at once, which reports again;
//   - any other pass sleeps 1 s minus its own duration (none when it took
//     longer).
#pragma once

#include <chrono>
#include <optional>

namespace zenmar::state {

using Clock = std::chrono::steady_clock;

// A report is due when the last applied profile is older than this
// (strictly).
inline constexpr std::chrono::seconds kReportInterval{10};
// One pass per second.
inline constexpr std::chrono::seconds kPassInterval{1};

// `applied`: when the profile was last applied, none before the first one;
// `urgent`: a renew request, owed settings or a follow-up report.
bool ReportDue(Clock::time_point now, std::optional<Clock::time_point> applied, bool urgent);

// What the loop does once the report part of a pass is over.
enum class AfterReport {
  Proceed,      // go on with the node handler
  NextPassNow,  // skip the rest of the pass, start the next one at once
  Fatal,        // leave the loop with the error
};

struct ReportOutcome {
  bool reported = false;      // a report was due and sent
  bool report_ok = false;     // ... and answered with a profile
  bool refresh_ok = false;    // ... and the profile applied without error
  bool have_profile = false;  // a profile had been applied before this pass
  bool started = false;       // a pass had completed before this one
};
AfterReport Judge(const ReportOutcome& o);

// Whether this pass applies the settings: only on a fresh profile, and only
// when a renew was requested or a refresh found the nodes or the own record
// changed (`owed`). After a failed report the request stays pending: the
// settings are not applied again and again on the old profile.
bool SettingsDue(bool report_ok, bool requested, bool owed);

// When the pass that began at `start` and has done its work at `now` is
// followed by the next one.
Clock::time_point NextPass(bool settings_pass, Clock::time_point start, Clock::time_point now);

}  // namespace zenmar::state
