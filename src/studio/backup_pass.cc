/*
 * Alternates pull and push for one project until a push answers something other than kRetry, or
 * four pushes have come back with kRetry. Each round pulls first, so the snapshot that got in
 * ahead of the last push is merged before the next one goes out.
 */
#include "studio/backup_pass.h"

#include "studio/backup_state.h"
#include "studio/backup_walks.h"

namespace tq::studio {

Result<PassRecord, std::string> sync_project_backup(const PushRequest& request) {
  const std::vector<std::string> notes = apply_pending_renames(request.project);
  auto state = read_backup_state(request.project);
  if (!state.ok()) return make_err(std::move(state).error());
  // Clamped once, from the state read before the loop, so pulls in later rounds stamp the trash
  // with the same time.
  const int64_t pull_time = clamp_backup_clock(request.now, state->clock_seen);
  PassRecord record;
  for (int pushes = 0;;) {
    PullOutcome pulled = pull_project_backup(
        PullRequest{request.store, request.keys, request.account_id, request.project, request.record.id,
                    request.now, pull_time});
    if (pulled.kind == PullOutcome::Kind::kFailed) return make_err(std::move(pulled.message));
    if (pulled.kind == PullOutcome::Kind::kPulled) {
      record.merge_incomplete = pulled.report.incomplete;
      record.pull = std::move(pulled.report);
      if (record.merge_incomplete) return record;
    }
    PushOutcome pushed = push_project_backup(request);
    ++pushes;
    if (pushed.kind == PushOutcome::Kind::kRetry) {
      if (pushes >= 4) return make_err(std::string("Another computer is saving this project right now. Try again in a moment."));
      continue;
    }
    if (pushed.kind != PushOutcome::Kind::kFailed) {
      record.problems = pushed.problems;
      record.problems.insert(record.problems.end(), notes.begin(), notes.end());
      // Notes from finished renames count as problems, so a pass that has one is not quiet even
      // when nothing moved either way.
      record.quiet = pushed.kind == PushOutcome::Kind::kUnchanged && !record.pull && record.problems.empty();
    }
    record.push = std::move(pushed);
    return record;
  }
}

}  // namespace tq::studio
