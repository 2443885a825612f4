#include "base/log.h"

#include <gtest/gtest.h>

namespace ze {
namespace {

// Texts from a catalog or a server end up in placeholders: whatever they
// hold, each logf call writes exactly one line of the program's own.
TEST(LogTest, PlaceholderTextsCannotBreakOrForgeLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"VOV1 - Thời sự", "VOV1 - Thời sự"},
      {"A\n[Main] Clean exit (not playing).", "A\\n[Main] Clean exit (not playing)."},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[2Jred\x7f", "\\x1b[2Jred\\x7f"},
      {"next\xc2\x85line", "next\\u{0085}line"},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep\\u{2028}par\\u{2029}"},
      {"ok \xe2\x80\x94 dash \\n", "ok \xe2\x80\x94 dash \\n"},
      {"\xff\xc2", "\xff\xc2"},
  };
  for (const auto& [text, shown] : cases) {
    ::testing::internal::CaptureStdout();
    logf("[Main] Playing station: {} ({})", text, std::string_view(text));
    const char* raw = text.c_str();
    logf("[Favorites] Added {} to favorites, {:>3}, {:02}", raw, "x", 7);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[Main] Playing station: " + shown + " (" + shown + ")\n" +
                       "[Favorites] Added " + escape_controls(raw) + " to favorites,   x, 07\n")
        << text;
  }
}

// A password in an address never reaches the log, wherever the address
// stands in the line; user names, hosts and everything else stay.
TEST(LogTest, PasswordsInAddressesAreHidden) {
  const std::pair<std::string, std::string> cases[] = {
      {"[Main] Playing station: Mine (http://user:secret@radio.example/live)",
       "[Main] Playing station: Mine (http://user:***@radio.example/live)"},
      {"a https://u:p@h:8000?x=1 b http://v:q@w#f", "a https://u:***@h:8000?x=1 b http://v:***@w#f"},
      {"http://u:p@ss@host/x", "http://u:***@host/x"},   // the last "@" ends the user part
      {"http://u:@host", "http://u:***@host"},
      {"http://token@host/x http://host/a:b@c", "http://token@host/x http://host/a:b@c"},
      {"ftp://a:b@c\nhttp://d:e@f", "ftp://a:***@c\nhttp://d:***@f"},
      {"no address: a:b@c ://x:y", "no address: a:b@c ://x:y"},
      {"://:@", "://:***@"},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(hide_passwords(text), shown) << text;
    ::testing::internal::CaptureStdout();
    log_line(text);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), shown + "\n");
  }
}

}  // namespace
}  // namespace ze
