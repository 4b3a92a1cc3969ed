#include "state/loop.h"

namespace zenmar::state {

bool ReportDue(Clock::time_point now, std::optional<Clock::time_point> applied, bool urgent) {
  if (urgent || !applied) return true;
  return now - *applied > kReportInterval;
}

AfterReport Judge(const ReportOutcome& o) {
  if (!o.reported) return AfterReport::Proceed;
  if (!o.report_ok) {
    // Without a first profile the agent has nothing to run on.
    return o.have_profile ? AfterReport::Proceed : AfterReport::Fatal;
  }
  if (o.refresh_ok) return AfterReport::Proceed;
  return o.started ? AfterReport::NextPassNow : AfterReport::Fatal;
}

bool SettingsDue(bool report_ok, bool requested, bool owed) { return report_ok && (requested || owed); }

Clock::time_point NextPass(bool settings_pass, Clock::time_point start, Clock::time_point now) {
  // New settings (new addresses, a fresh STUN run) are worth reporting at
  // once.
  if (settings_pass) return now;
  const auto next = start + kPassInterval;
  return next < now ? now : next;  // no pause after a pass longer than a second
}

}  // namespace zenmar::state
