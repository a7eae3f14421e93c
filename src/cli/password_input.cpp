/*
 * Reads a document's password either from the first line of a named file or from the controlling
 * terminal with echo turned off. Both paths share ReadLine, which reads byte by byte up to a line
 * feed and gives up past 64 KiB, and FirstLine, which drops a trailing carriage return. Both treat
 * an empty result as no password.
 */
#include "cli/password_input.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellomir::cli {
namespace {

// ReadLine accepts a line of exactly this many bytes; one byte more makes it return nothing.
constexpr size_t kLongestPassword = 64 * 1024;

// Takes the first line of `text`: up to a line feed, a trailing carriage return dropped.
std::string FirstLine(std::string text) {
  const size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  // ReadLine already stops at the line feed, so this drop is what turns a file line such as
  // "secret\r\n" into "secret".
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// Reads from `fd` until a line feed, the end, or the bound.
std::optional<std::string> ReadLine(int fd) {
  std::string text;
  char c = 0;
  while (text.size() <= kLongestPassword) {
    const ssize_t n = read(fd, &c, 1);
    // A read cut short by a signal is retried instead of being taken as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0 || c == '\n') break;
    text.push_back(c);
  }
  if (text.size() > kLongestPassword) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> ReadPasswordFile(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return std::nullopt;
  }
  std::optional<std::string> text = ReadLine(fd);
  close(fd);
  if (!text) {
    *error = "not a password file";
    return std::nullopt;
  }
  std::string password = FirstLine(std::move(*text));
  if (password.empty()) {
    *error = "no password in it";
    return std::nullopt;
  }
  return password;
}

std::optional<std::string> AskOnTerminal(const std::string& prompt) {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios before{};
  const bool is_terminal = tcgetattr(fd, &before) == 0;
  if (is_terminal) {
    termios quiet = before;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON;
    // TCSAFLUSH drops input typed before the prompt, so it cannot become part of the password;
    // ICANON keeps line editing and makes the read end at Enter.
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::optional<std::string> line;
  if (write(fd, prompt.data(), prompt.size()) == static_cast<ssize_t>(prompt.size())) {
    line = ReadLine(fd);
  }
  if (is_terminal) tcsetattr(fd, TCSAFLUSH, &before);
  // The line end the person typed was not shown.
  if (write(fd, "\n", 1) != 1) line.reset();
  close(fd);
  if (!line) return std::nullopt;
  std::string password = FirstLine(std::move(*line));
  if (password.empty()) return std::nullopt;
  return password;
}

}  // namespace vellomir::cli
