// Where the command line gets a document's password from: a file named on the command line, or
// the terminal, asked without echo. Never from the command line itself, where other users of the
// machine could read it in the process list.
#ifndef VELLOMIR_CLI_PASSWORD_INPUT_H_
#define VELLOMIR_CLI_PASSWORD_INPUT_H_

#include <optional>
#include <string>

namespace vellomir::cli {

// The password in `path`: its first line, without the line end. Nothing, with the reason in
// *error, when the file cannot be read, is empty or holds no line of at most 64 KiB.
std::optional<std::string> ReadPasswordFile(const std::string& path, std::string* error);

// Asks on the controlling terminal with `prompt`, the typing not shown, and reads one line.
// Nothing when there is no terminal or nothing could be read.
std::optional<std::string> AskOnTerminal(const std::string& prompt);

}  // namespace vellomir::cli

#endif  // VELLOMIR_CLI_PASSWORD_INPUT_H_
