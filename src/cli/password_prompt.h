// The database server's password typed on the terminal: asked only when the
// server wants one that libpq's password file does not hold and standard
// input is a terminal; read with the echo off, never shown, never written.
#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace kestrin::cli {

// Writes the question to `prompt_out`, reads one line from the terminal `fd`
// with its echo off (restored after), and gives the line without its end.
// Nothing when `fd` is not a terminal, at the end of input or for an empty
// line (the user gave up).
std::optional<std::string> AskPasswordOnTerminal(int fd, std::ostream& prompt_out, const std::string& shown);
// The same with a question of the caller's ("控制台密码: ").
std::optional<std::string> AskSecretOnTerminal(int fd, std::ostream& prompt_out, const std::string& question);

}  // namespace kestrin::cli
