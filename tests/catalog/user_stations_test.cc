#include "catalog/user_stations.h"

#include <sys/stat.h>

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "temp_dir.h"

namespace ze {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> names(const std::vector<Channel>& channels) {
  std::vector<std::string> out;
  for (const Channel& c : channels) out.push_back(c.name);
  return out;
}

TEST(UserStations, PlaylistEntriesBecomeChannelsAndBadEntriesAreNamedByLine) {
  const std::string text =
      "\xEF\xBB\xBF#EXTM3U\r\n"
      "#EXTINF:-1 tvg-logo=\"a,b\",  Đài Của Tôi \x07\t\r\n"  // line 2
      "http://radio.example/live.mp3\r\n"                    // 3
      "#EXTINF:-1,FTP station\n"                               // 4
      "ftp://radio.example/x.mp3\n"                            // 5
      "#EXTINF:-1,Dash\n"                                      // 6
      "-http://radio.example/x\n"                              // 7
      "relative/path.mp3\n"                                    // 8
      "\n"                                                     // 9
      "#EXTINF:-1,Again\n"                                     // 10
      "http://radio.example/live.mp3\n"                        // 11
      "HTTPS://user:secret@cdn.example:8443/a?b=c\n";          // 12
  UserStations stations = user_stations_from_text(text, "/app/my_stations.m3u");
  ASSERT_EQ(stations.channels.size(), 2u);
  const Channel& first = stations.channels[0];
  EXPECT_EQ(first.name, "Đài Của Tôi");
  EXPECT_EQ(first.stream_url, "http://radio.example/live.mp3");
  EXPECT_EQ(first.id, user_station_id("http://radio.example/live.mp3"));
  EXPECT_EQ(first.short_name, "ĐCT");
  EXPECT_EQ(first.category, "user");
  EXPECT_EQ(first.frequency, "");
  EXPECT_EQ(first.fallback_url, "");
  EXPECT_EQ(first.color, "E11D48");
  // No title: the host names the station, never the credentials before it.
  const Channel& second = stations.channels[1];
  EXPECT_EQ(second.name, "cdn.example:8443");
  EXPECT_EQ(second.stream_url, "https://user:secret@cdn.example:8443/a?b=c");
  EXPECT_EQ(second.color, "F59E0B");
  EXPECT_EQ(second.description, "cdn.example:8443");
  const std::string skipped = "[Catalog] Skipped line ";
  const std::string of = " of /app/my_stations.m3u: ";
  EXPECT_THAT(stations.log, ElementsAre(skipped + "5" + of + "not an http(s) address",
                                        skipped + "7" + of + "starts with '-'",
                                        skipped + "8" + of + "not an http(s) address",
                                        skipped + "11" + of + "same address as line 3"));
}

TEST(UserStations, PlsListsAreReadByExtensionOrByTheirHeader) {
  const std::string pls =
      "[playlist]\nNumberOfEntries=2\nFile2=http://b.example/\nTitle2=Bee\n"
      "File1=http://a.example/\nTitle1=  Ay  \nFile3=file:///etc/passwd\n";
  for (const char* path : {"my_stations.pls", "my_stations.m3u"}) {
    UserStations stations = user_stations_from_text(pls, path);
    EXPECT_THAT(names(stations.channels), ElementsAre("Ay", "Bee")) << path;
    EXPECT_THAT(stations.log, ElementsAre(std::string("[Catalog] Skipped line 7 of ") + path +
                                          ": not an http(s) address"));
  }
  // Without the header the extension decides.
  const char* bare = "File1=http://a.example/\nTitle1=A\n";
  EXPECT_THAT(names(user_stations_from_text(bare, "x.pls").channels), ElementsAre("A"));
  EXPECT_THAT(user_stations_from_text("File1=http://a.example/\n", "x.m3u").channels, IsEmpty());
}

TEST(UserStations, NamesAreAtMostAHundredCharactersAndNeverEmpty) {
  // No title and no host: the address names the station.
  EXPECT_THAT(names(user_stations_from_text("http://@/x\n", "").channels),
              ElementsAre("http://@/x"));
  // A host is any bytes above the blank: shown as clean UTF-8.
  EXPECT_THAT(names(user_stations_from_text("http://a\xC2\x85\xFF.example/\n", "").channels),
              ElementsAre("a\uFFFD.example"));
  std::string name;
  for (int i = 0; i < 60; ++i) name += "Đài ";
  std::string text = "#EXTINF:-1," + name + "\nhttp://x.example/\n";
  UserStations stations = user_stations_from_text(text, "");
  ASSERT_EQ(stations.channels.size(), 1u);
  // 25 times "Đài " is 100 characters; the last blank is trimmed.
  EXPECT_EQ(stations.channels[0].name, name.substr(0, 25 * std::string("Đài ").size() - 1));
}

// A list saved as UTF-16 (with its byte-order mark, either order) reads as
// the same list in UTF-8; invisible format characters (a right-to-left
// override, zero-width marks) leave no trace in names and badges; an address
// that differs only in the letter case of its scheme or host is a repeat.
TEST(UserStations, Utf16ListsInvisibleCharactersAndHostCase) {
  const std::u16string text =
      u"#EXTM3U\r\n"
      u"#EXTINF:-1,\u202EĐài Của Tôi\u200B \U0001F4FB\r\n"           // line 2
      u"http://Radio.Example/live\r\n"                                // 3
      u"#EXTINF:-1,\u2066\u202E\uFEFF\u2069\r\n"                      // 4: nothing visible
      u"HTTP://radio.EXAMPLE/other\r\n"                               // 5
      u"http://radio.example/live\r\n"                                // 6
      u"http://RADIO.example/Live\r\n"                                // 7: another path
      u"http://User:secret@radio.example/live\r\n";                   // 8: a user part
  std::string little = "\xFF\xFE", big = "\xFE\xFF";
  for (char16_t unit : text) {
    little += {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    big += {static_cast<char>(unit >> 8), static_cast<char>(unit & 0xFF)};
  }
  for (const std::string& bytes : {little, big}) {
    UserStations stations = user_stations_from_text(bytes, "l.m3u");
    EXPECT_THAT(names(stations.channels),
                ElementsAre("Đài Của Tôi \U0001F4FB", "radio.EXAMPLE", "RADIO.example",
                            "radio.example"));
    ASSERT_EQ(stations.channels.size(), 4u);
    EXPECT_EQ(stations.channels[0].short_name, "ĐCT\U0001F4FB");
    EXPECT_EQ(stations.channels[0].stream_url, "http://Radio.Example/live");
    EXPECT_EQ(stations.channels[0].id, user_station_id("http://Radio.Example/live"));
    EXPECT_THAT(stations.log, ElementsAre("[Catalog] Skipped line 6 of l.m3u: same address as "
                                          "line 3"));
  }
  // A lone half of a surrogate pair is replaced; an odd last byte dropped.
  EXPECT_EQ(utf8_from_utf16(std::string("\xFF\xFE" "A\0\x3D\xD8" "B\0\x3D\xD8\xFB\xDC" "C", 13)),
            "A\uFFFDB\U0001F4FB");
  EXPECT_EQ(utf8_from_utf16("#EXTM3U"), std::nullopt);
}

TEST(UserStations, AtMostFiveHundredEntriesAreRead) {
  std::string text = "#EXTM3U\n";
  for (int i = 0; i < 600; ++i) {
    if (i == 500) text += "ftp://late.example/\n";
    text += "http://s" + std::to_string(i) + ".example/\n";
  }
  UserStations stations = user_stations_from_text(text, "l.m3u");
  ASSERT_EQ(stations.channels.size(), kMaxUserStations);
  EXPECT_EQ(stations.channels.back().stream_url, "http://s499.example/");
  EXPECT_EQ(stations.channels[8].color, stations.channels[0].color);  // the palette repeats
  // Nothing beyond the 500th entry is reported as skipped.
  EXPECT_THAT(stations.log, ElementsAre("[Catalog] Only the first 500 stations of l.m3u are read"));
  std::set<std::string> ids;
  for (const Channel& c : stations.channels) ids.insert(c.id);
  EXPECT_EQ(ids.size(), kMaxUserStations);
}

TEST(UserStations, IdsAreFixedByTheAddressAlone) {
  // Known values: the id must never change between versions of the program,
  // or favourites of the user's stations would be lost on an update.
  EXPECT_EQ(user_station_id(""), "user-cbf29ce48422");
  EXPECT_NE(user_station_id("http://a.example/1"), user_station_id("http://a.example/2"));
  EXPECT_THAT(user_station_id("http://x.example/"), ::testing::MatchesRegex("user-[0-9a-f]{12}"));
}

TEST(UserStations, BadgeTextIsShortAndComesFromTheName) {
  const std::pair<const char*, const char*> cases[] = {
      {"Jazz FM", "Jazz FM"},
      {"VOV1 - Thời sự & Chính trị", "VOV1"},
      {"Radio Swiss Jazz", "RSJ"},
      {"Một Hai Ba Bốn Năm Sáu Bảy", "MHBBNS"},
      {"Supercalifragilistic", "Supercal"},
      {"chill.example.com:8000", "chill"},
      {"Đài Tiếng Nói Hoa Kỳ | VOA", "ĐTNHK"},
      {"Radio Paradise (Main Mix)", "RP"},
      {"  Chill  ", "Chill"},
      {"", ""},
  };
  for (auto [name, badge] : cases) EXPECT_EQ(user_badge_text(name), badge) << name;
}

class UserStationFilesTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::vector<std::string> candidates{dir / "my_stations.m3u", dir / "my_stations.pls"};

  std::vector<Channel> load(std::string* log) {
    ::testing::internal::CaptureStdout();
    std::vector<Channel> channels = load_user_stations(candidates);
    *log = ::testing::internal::GetCapturedStdout();
    return channels;
  }
};

TEST_F(UserStationFilesTest, MissingIsSilentAndUnreadableOrEmptyIsLoggedOnce) {
  std::string log;
  EXPECT_THAT(load(&log), IsEmpty());
  EXPECT_EQ(log, "");

  ASSERT_TRUE(write_file(dir / "my_stations.pls", "").ok());
  EXPECT_THAT(load(&log), IsEmpty());
  EXPECT_EQ(log, "[Catalog] No stations in " + (dir / "my_stations.pls") + "\n");

  ::mkdir((dir / "my_stations.m3u").c_str(), 0755);  // the first candidate wins, and fails
  EXPECT_THAT(load(&log), IsEmpty());
  EXPECT_THAT(log, ::testing::StartsWith("[Catalog] Could not read your stations: " +
                                         (dir / "my_stations.m3u")));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

  ::rmdir((dir / "my_stations.m3u").c_str());
  std::string huge(kMaxUserStationFileBytes + 1, '#');
  ASSERT_TRUE(write_file(dir / "my_stations.m3u", huge).ok());
  EXPECT_THAT(load(&log), IsEmpty());
  EXPECT_EQ(log, "[Catalog] Could not read your stations: " + (dir / "my_stations.m3u") +
                     " is larger than 4194304 bytes\n");
}

TEST_F(UserStationFilesTest, LoadsTheFirstFileAndLeavesItUntouched) {
  const std::string text = "#EXTM3U\n#EXTINF:-1,Mine\nhttp://mine.example/\nftp://x/\n";
  ASSERT_TRUE(write_file(dir / "my_stations.m3u", text).ok());
  ASSERT_TRUE(write_file(dir / "my_stations.pls", "File1=http://other.example/\n").ok());
  std::string log;
  EXPECT_THAT(names(load(&log)), ElementsAre("Mine"));
  EXPECT_EQ(log, "[Catalog] Skipped line 4 of " + (dir / "my_stations.m3u") +
                     ": not an http(s) address\n[Catalog] Loaded 1 of your stations from " +
                     (dir / "my_stations.m3u") + "\n");
  EXPECT_EQ(*read_file(dir / "my_stations.m3u"), text);
}

}  // namespace
}  // namespace ze
