// The program's log: one line per event on standard output. Each line is
// handed to the kernel in a single write, so lines from different threads
// never interleave. Texts put into a line's placeholders have their control
// characters escaped, so that a name from a catalog can neither end the line
// nor forge another. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace ze {

// Writes `line` followed by a line feed with one write(2) call, with its
// passwords hidden (see hide_passwords).
void log_line(std::string_view line);

// `text` with the password of every address in it replaced by "***":
// "http://user:secret@host/x" becomes "http://user:***@host/x". An address
// runs from its "://" to the first blank, control character, "/", "?" or
// "#"; its user part is what comes before the last "@". The player's and the
// stream engine's logs pass every line through this, so no password from a
// station list reaches a log file.
std::string hide_passwords(std::string_view text);

// `text` with every control character written as an escape: "\n", "\r",
// "\t", "\xHH" for the other C0 characters and DEL, "\u{HHHH}" for the C1
// characters and the line and paragraph separators. Other bytes are kept.
std::string escape_controls(std::string_view text);

namespace log_detail {

// A placeholder text, escaped when formatted.
struct Escaped {
  std::string_view text;
};

template <typename T>
decltype(auto) loggable(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Escaped{std::string_view(value)};
  } else {
    return (value);
  }
}

template <typename... Args>
std::string format(fmt::string_view format, const Args&... args) {
  return fmt::vformat(format, fmt::make_format_args(args...));
}

}  // namespace log_detail

// One log line; the format is checked at compile time against `args`.
template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  log_line(log_detail::format(format, log_detail::loggable(args)...));
}

// Flushes stdio and ends the process with `status` without running static
// destructors: detached worker threads may still be running.
[[noreturn]] void exit_process(int status);

// Prints `message` on standard error and aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace ze

template <>
struct fmt::formatter<ze::log_detail::Escaped> : fmt::formatter<std::string_view> {
  auto format(const ze::log_detail::Escaped& escaped, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(ze::escape_controls(escaped.text), context);
  }
};
