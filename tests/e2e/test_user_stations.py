"""The user's own station list through the real player: read from the app
folder (saved as UTF-16, as a desktop editor's "Unicode" does) with its bad
entries reported, played through the stream engine without its password
reaching the log,
made a favourite that survives a catalog sync and a restart, and found again
after background playback. The sync never touches the list."""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import APP_DIR, PLAYING_MARKER, STATE_FILE, read, write  # noqa: E402
from test_update_check import APP_CATALOG, HOST, catalog  # noqa: E402

LIST = APP_DIR + "/my_stations.m3u"
MINE = "http://user:secret@127.0.0.1:9/mine.mp3"
SHOWN = "http://user:***@127.0.0.1:9/mine.mp3"  # as the log shows it
# A right-to-left override in the title is dropped from the name.
PLAYLIST = ("#EXTM3U\n"
            "#EXTINF:-1,  \u202e\u0110\u00e0i C\u1ee7a T\u00f4i \x01\n"  # line 2
            + MINE + "\n"                                              # 3
            "ftp://127.0.0.1/x.mp3\n"                                  # 4
            "-http://127.0.0.1/y\n"                                    # 5
            "#EXTINF:-1,Hai\n"                                         # 6
            "http://127.0.0.1:9/two\n")                                # 7
NAME = "\u0110\u00e0i C\u1ee7a T\u00f4i"


def user_station_id(url):
    """The player's id of a user station: "user-" and the top 48 bits of the
    address's 64-bit FNV-1a hash."""
    h = 0xCBF29CE484222325
    for byte in url.encode():
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "user-%012x" % (h >> 16)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class UserStationsTest(harness.SandboxTest):

    def setUp(self):
        super().setUp()
        harness.loopback_up()
        harness.map_hosts(self, [HOST])
        site = "/tmp/site"
        write(site + "/channels.json", catalog("new", ["New Station"]))
        server = harness.HttpsServer(site, name=HOST)
        self.addCleanup(server.stop)
        self.server = server
        write(APP_CATALOG, catalog("old", ["Old Station"]))
        write(LIST, PLAYLIST.encode("utf-16"))
        # Only the stream engine plays: a stub that records its arguments,
        # says "playing" through the marker and runs until stopped, staying
        # the shell it was started as (its record names that program).
        self.overlay_dir("/usr/bin", hidden=["mpv", "ffplay"])
        self.stub("play_stream.sh", "sleep 0.3\necho 1 > %s\nsleep 1000" % PLAYING_MARKER,
                  directory=self.work + "/bin")

    def play(self, player, *keys):
        """Sends `keys` a few frames apart (a frame's list is fixed once its
        actions are taken) and waits until the engine reports playing."""
        mark = player.mark()
        if os.path.exists(PLAYING_MARKER):
            os.unlink(PLAYING_MARKER)
        for key in keys:
            player.send(key)
            time.sleep(0.1)
        player.wait_for(r"stream engine spawned successfully", start=mark)
        self.wait_until(lambda: os.path.exists(PLAYING_MARKER), message="playing marker")
        time.sleep(0.1)  # a frame sees the marker
        return [l for l in player.lines[mark:] if l.startswith("[Main] Playing station: ")]

    def test_own_stations_play_stay_favourites_and_are_never_overwritten(self):
        player = self.start_player()
        self.assertIn("[Catalog] Skipped line 4 of %s: not an http(s) address" % LIST, player.lines)
        self.assertIn("[Catalog] Skipped line 5 of %s: starts with '-'" % LIST, player.lines)
        self.assertIn("[Catalog] Loaded 2 of your stations from %s" % LIST, player.lines)

        # Tabs: "news", then "Của tôi".
        self.assertEqual(self.play(player, "R1", "A"),
                         ["[Main] Playing station: %s (%s)" % (NAME, SHOWN)])
        self.assertEqual(self.calls("play_stream.sh"), [[MINE, ""]])
        state = json.loads(read(STATE_FILE))
        self.assertEqual((state["station_name"], state["frequency"]), (NAME, ""))

        station = user_station_id(MINE)
        player.send("Y")
        player.wait_for(r"^\[Favorites\] Added %s to favorites$" % station)

        # A catalog sync replaces channels.json, not the list, and keeps the
        # favourite: tabs are now "news", "Của tôi", "Yêu Thích".
        mark = player.mark()
        player.send("X")
        player.wait_for(r"^\[OTA\] Successfully updated channels.json \(version new\)$", start=mark)
        self.assertEqual(read(APP_CATALOG), catalog("new", ["New Station"]))
        self.assertEqual(read_bytes(LIST), PLAYLIST.encode("utf-16"))
        self.assertEqual(self.play(player, "B", "R1", "A"),
                         ["[Main] Playing station: %s (%s)" % (NAME, SHOWN)])

        player.send("MENU")
        player.wait_for(r"Received action: Exit")
        time.sleep(0.2)
        player.send("A")
        self.assertEqual(player.wait_exit(), 10)
        engine = json.loads(read(STATE_FILE))["pid"]

        # The next start finds the background playback and the favourite.
        player = self.start_player()
        player.wait_for(r"Reconnected to background playback session \(PID: %d, station: %s\)"
                        % (engine, NAME))
        self.assertIn("[Catalog] Loaded 1 channels from %s" % APP_CATALOG, player.lines)
        self.assertEqual(self.play(player, "R1", "R1", "A"),
                         ["[Main] Playing station: %s (%s)" % (NAME, SHOWN)])
        player.send("MENU")
        player.wait_for(r"Received action: Exit")
        time.sleep(0.2)
        player.send("B")
        self.assertEqual(player.wait_exit(), 0)
        self.assertEqual(read_bytes(LIST), PLAYLIST.encode("utf-16"))
        self.assertEqual(self.calls("play_stream.sh"), [[MINE, ""]] * 3)
        for run in self._players:
            self.assertNotIn("secret", run.output())

    def test_without_the_list_nothing_changes_and_an_empty_one_is_logged_once(self):
        os.unlink(LIST)
        player = self.start_player()
        # One tab only: R1 comes back to "news".
        self.assertEqual(self.play(player, "R1", "A"),
                         ["[Main] Playing station: Old Station (http://127.0.0.1:9/0)"])
        self.assertEqual([l for l in player.lines if "your stations" in l or "my_stations" in l], [])
        player.kill()

        write(LIST, "")
        player = self.start_player()
        self.assertEqual(player.count(r"my_stations"), 1)
        self.assertIn("[Catalog] No stations in %s" % LIST, player.lines)


if __name__ == "__main__":
    harness.main(network=True)
