// The headless program's run and listing commands.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace kestrin::run {
struct Session;
}

namespace kestrin::cli {

// `run [--plan ID|NAME]... [--drain] [--verbose] [--auto]`: unattended work
// on the ticked plans (from --plan, else from recplansel), a tick a second,
// until SIGINT/SIGTERM or until automatic work ends (while there are timed
// plans it does not end by itself: their timetables tick and untick them as
// in the window; when --plan is given, only the named plans follow their
// timetables, and a named timed plan runs only in its window); `--drain`
// (which ignores timetables) collects one
// list page per plan and processes every queued article of those plans
// without waiting, then exits. When the plans came from recplansel, puts
// the ticked plans back into session.settings.recplansel for the shutdown to
// save (plans named by --plan leave it alone).
// `args` are the command's words after "run".
int RunCommand(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err);

// Called once the run loop has started and its signal handlers are in place
// (tests use it to know when a signal can be sent).
void SetRunStartedObserver(std::function<void()> observer);

// `plans`: every plan in tree order with its rules and pending articles.
int PlansCommand(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
                 std::ostream& err);
// `rules`: every collection, middle and publish rule.
int RulesCommand(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
                 std::ostream& err);
// `queue [--plan ID] [--pending] [--limit N]`: the article queue with flags.
int QueueCommand(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
                 std::ostream& err);
// `settle --posted|--resend id...`: settles posts in doubt (errflag 11) as
// published, or puts them back in the queue to be sent again.
int SettleCommand(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
                  std::ostream& err);

// `settings`: every setting by column name with its value (passwords and
// keys masked). `settings set NAME VALUE`: changes one after checking it with
// the settings editor's rules; an unknown name or a bad value changes nothing
// and answers kExitUsage. VALUE "-" reads the value from standard input.
int SettingsCommand(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err);

}  // namespace kestrin::cli
