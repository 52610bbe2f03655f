// The window's start of the session: the database named by --db or
// KESTRIN_DB, else the one the data folder remembers, else KS.db. A server
// that wants a password the password file lacks gets it from a dialog (kept
// in memory only). A server that cannot be reached is said in a message box
// with its cause and masked name, offering to try again, to go on with the
// data folder's KS.db for this start (automatic work not started), or to end.
#pragma once

#include <QString>

#include <memory>
#include <optional>
#include <string>

#include "run/startup.h"

class QWidget;

namespace kestrin::gui {

// The password dialog ("数据库密码"); nothing when cancelled or left empty.
std::optional<std::string> AskServerPassword(QWidget* parent, const std::string& shown);

// The answers of the message box for a server that cannot be reached.
enum class ServerFailureAnswer { kRetry, kUseLocal, kQuit };
ServerFailureAnswer AskAfterServerFailure(QWidget* parent, const QString& message);

struct WindowStart {
  std::unique_ptr<run::Session> session;  // null: the program ends
  std::string message;                    // why, when it ends on a failure not yet shown
  bool used_local_instead = false;        // KS.db for this start, the server having failed
};

// Starts the session as described above. Failures other than a server's are
// left to the caller (message).
WindowStart StartWindowSession(run::StartOptions options, QWidget* parent = nullptr);

}  // namespace kestrin::gui
