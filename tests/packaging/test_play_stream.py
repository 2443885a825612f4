"""The stream engine script under busybox sh, with stub players on PATH."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import console_shell as cs  # noqa: E402

SCRIPT = os.path.join(cs.SOURCE, "packaging", "bin", "play_stream.sh")

# The stub mpv plays URLs by their names: "dead" fails at once, "live" opens
# its audio output once the file "go" exists and then plays on, "drop" opens
# its audio output and ends a moment later.
MPV = r'''
url=""
for arg in "$@"; do url=$arg; done
echo "$url $*" >> "$STUB_DIR/mpv.calls"
case $url in
  *dead*) echo "Failed to open $url."; exit 2 ;;
esac
echo " (+) Audio --aid=1 (aac 2ch 44100Hz)"
while [ ! -e "$STUB_DIR/go" ]; do sleep 0.05; done
echo "AO: [alsa] 44100Hz stereo 2ch s16"
case $url in
  *drop*) sleep 0.2; echo "Exiting... (End of file)"; exit 0 ;;
esac
sleep 1000
'''

CURL = r'''
url=""
for arg in "$@"; do url=$arg; done
echo "$url" >> "$STUB_DIR/curl.calls"
case $url in *dead*) exit 22 ;; esac
echo "compressed stream bytes"
exec sleep 1000
'''

# The stub ffmpeg produces PCM once the file "go" exists, from stdin (after
# curl's first bytes) or from its URL directly.
FFMPEG = r'''
source=""
while [ $# -gt 0 ]; do
  [ "$1" = -i ] && source=$2
  shift
done
echo "$source" >> "$STUB_DIR/ffmpeg.calls"
case $source in *dead*) exit 1 ;; esac
if [ "$source" = pipe:0 ]; then
  read -r first || exit 1
fi
while [ ! -e "$STUB_DIR/go" ]; do sleep 0.05; done
head -c 20000 /dev/zero
sleep 1000
'''

# The stub engine plays URLs by their names: "live" makes the marker (its
# --marker argument) and plays on, "drop" makes it and ends with 1, "bad"
# ends with 2 (cannot be played), "card" ends with 3 (sound device failed).
# With --output - it writes a WAV stream instead.
ENGINE = r'''
url="" marker="" output=""
while [ $# -gt 0 ]; do
  case $1 in
    --marker) marker=$2; shift ;;
    --output) output=$2; shift ;;
    --user-agent|--stall-timeout) shift ;;
    *) url=$1 ;;
  esac
  shift
done
echo "$url marker=$marker output=$output" >> "$STUB_DIR/engine.calls"
case $url in
  *bad*) exit 2 ;;
  *card*) exit 3 ;;
esac
if [ "$output" = - ]; then
  head -c 8000 /dev/zero
  exec sleep 1000
fi
printf 1 > "$marker"
case $url in *drop*) exit 1 ;; esac
exec sleep 1000
'''

APLAY = r'''
echo "$*" >> "$STUB_DIR/aplay.calls"
cat >> "$STUB_DIR/aplay.bytes"
'''


class StreamEngineTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ze_play_stream_")
        self.root = self.tmp.name
        self.bb = cs.make_busybox_dir(self.root)
        self.stubs = os.path.join(self.root, "stubs")
        os.mkdir(self.stubs)
        self.pid_file = os.path.join(self.root, "stream.pid")
        self.marker = os.path.join(self.root, "playing")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        if self.proc:
            self.proc.stdout.close()
            for pid in cs.group_members(self.proc.pid):
                os.kill(pid, signal.SIGKILL)
        self.tmp.cleanup()

    def stub(self, name, body):
        cs.write_script(os.path.join(self.stubs, name), body)

    def start(self, url, fallback="", shell=(cs.BUSYBOX, "sh"), **env):
        environment = {
            "ZE_RADIO_STREAM_ENGINE": os.path.join(self.stubs, "ze-stream"),
            "PATH": f"{self.stubs}:{self.bb}",
            "STUB_DIR": self.root,
            "ZE_RADIO_STREAM_PID_FILE": self.pid_file,
            "ZE_RADIO_PLAYING_MARKER": self.marker,
            "ZE_RADIO_BT_ADDR_FILE": os.path.join(self.root, "btdev_addr"),
            "ZE_RADIO_RETRY_DELAY": "0",
        }
        environment.update(env)
        self.proc = subprocess.Popen(
            [*shell, SCRIPT, url, fallback], env=environment,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True, text=True)

    def path(self, name):
        return os.path.join(self.root, name)

    def lines(self, name):
        try:
            with open(self.path(name)) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def recorded_pid(self):
        try:
            with open(self.pid_file) as f:
                return int(f.read().strip())
        except (FileNotFoundError, ValueError):
            return None

    def recorded_command(self):
        """Command line of the process named in the PID file (it writes the
        file just before it becomes the player)."""
        pid = self.recorded_pid()
        try:
            with open(f"/proc/{pid}/cmdline") as f:
                return f.read()
        except (OSError, TypeError):
            return ""

    def go(self):
        open(self.path("go"), "w").close()

    def finish(self, timeout=20):
        out, _ = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out

    def test_mpv_marker_waits_for_audio_and_group_kill_leaves_nothing(self):
        self.stub("mpv", MPV)
        self.start("http://radio/live.aac")

        self.assertTrue(cs.wait_for(lambda: "mpv" in self.recorded_command()))
        self.assertTrue(cs.wait_for(lambda: self.lines("mpv.calls")))
        self.assertFalse(os.path.exists(self.marker))

        self.go()
        self.assertTrue(cs.wait_for(lambda: os.path.exists(self.marker)))
        with open(self.marker) as f:
            self.assertEqual(f.read(), "1")
        self.assertIsNone(self.proc.poll())

        os.killpg(self.proc.pid, signal.SIGTERM)
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.assertEqual(cs.wait_for(lambda: not cs.group_members(self.proc.pid), 5), True)

    def test_terminating_the_script_alone_stops_its_player(self):
        self.stub("mpv", MPV)
        self.go()
        self.start("http://radio/live.aac")
        self.assertTrue(cs.wait_for(lambda: os.path.exists(self.marker)))
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)
        self.assertTrue(cs.wait_for(lambda: not cs.group_members(self.proc.pid), 5))
        self.assertFalse(os.path.exists(self.pid_file))
        self.assertFalse(os.path.exists(self.marker))

    def test_terminating_the_script_while_it_waits_to_retry(self):
        self.stub("mpv", MPV)
        self.start("http://radio/dead.aac", "", ZE_RADIO_RETRY_DELAY="30")
        self.assertTrue(cs.wait_for(lambda: "waiting" in self.proc_state()))
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=5)
        self.assertTrue(cs.wait_for(lambda: not cs.group_members(self.proc.pid), 5))

    def proc_state(self):
        """"waiting" once the script sleeps before its next attempt."""
        for pid in cs.group_members(self.proc.pid):
            try:
                with open(f"/proc/{pid}/cmdline") as f:
                    if f.read().startswith("sleep\0"):
                        return "waiting"
            except OSError:
                pass
        return ""

    def test_fallback_is_used_when_primary_gives_no_audio(self):
        self.stub("mpv", MPV)
        self.go()
        self.start("http://radio/dead.aac", "http://backup/live.aac")
        self.assertTrue(cs.wait_for(lambda: os.path.exists(self.marker)))
        urls = [line.split()[0] for line in self.lines("mpv.calls")]
        self.assertEqual(urls, ["http://radio/dead.aac", "http://backup/live.aac"])
        self.assertIsNone(self.proc.poll())

    def test_dropped_stream_is_retried_a_bounded_number_of_times(self):
        self.stub("mpv", MPV)
        self.go()
        self.start("http://radio/drop.aac", "", ZE_RADIO_RETRY_LIMIT="3")
        status, out = self.finish()
        self.assertEqual(status, 1)
        urls = [line.split()[0] for line in self.lines("mpv.calls")]
        # A stream that played is reconnected to the same URL.
        self.assertEqual(urls, ["http://radio/drop.aac"] * 3)
        self.assertIn("giving up", out)
        self.assertFalse(os.path.exists(self.marker))
        self.assertFalse(os.path.exists(self.pid_file))

    def test_dead_primary_and_fallback_alternate_then_give_up(self):
        self.stub("mpv", MPV)
        self.start("http://a/dead", "http://b/dead", ZE_RADIO_RETRY_LIMIT="4")
        status, _ = self.finish()
        self.assertEqual(status, 1)
        urls = [line.split()[0] for line in self.lines("mpv.calls")]
        self.assertEqual(urls, ["http://a/dead", "http://b/dead"] * 2)

    def test_pipeline_marker_follows_first_audio_bytes(self):
        for name, body in (("curl", CURL), ("ffmpeg", FFMPEG), ("aplay", APLAY)):
            self.stub(name, body)
        with open(self.path("btdev_addr"), "w") as f:
            f.write("AA:BB:CC:DD:EE:FF\n")
        self.start("http://radio/stream.mp3")

        self.assertTrue(cs.wait_for(lambda: "aplay" in self.recorded_command()))
        self.assertTrue(cs.wait_for(lambda: self.lines("ffmpeg.calls")))
        self.assertFalse(os.path.exists(self.marker))

        self.go()
        self.assertTrue(cs.wait_for(lambda: os.path.exists(self.marker)))
        self.assertTrue(cs.wait_for(
            lambda: os.path.exists(self.path("aplay.bytes"))
            and os.path.getsize(self.path("aplay.bytes")) == 20000), os.path.getsize(self.path("aplay.bytes")))
        self.assertEqual(self.lines("curl.calls"), ["http://radio/stream.mp3"])
        self.assertEqual(self.lines("ffmpeg.calls"), ["pipe:0"])
        self.assertIn("-D bluealsa:DEV=AA:BB:CC:DD:EE:FF", self.lines("aplay.calls")[0])

    def test_pipeline_decodes_playlists_directly_and_gives_up_without_audio(self):
        for name, body in (("curl", CURL), ("ffmpeg", FFMPEG), ("aplay", APLAY)):
            self.stub(name, body)
        self.start("https://radio/dead/playlist.m3u8", "", ZE_RADIO_RETRY_LIMIT="2")
        status, _ = self.finish()
        self.assertEqual(status, 1)
        self.assertEqual(self.lines("ffmpeg.calls"), ["https://radio/dead/playlist.m3u8"] * 2)
        self.assertEqual(self.lines("curl.calls"), [])
        self.assertFalse(os.path.exists(self.path("aplay.bytes"))
                         and os.path.getsize(self.path("aplay.bytes")))
        self.assertFalse(os.path.exists(self.marker))

    def engine_calls(self):
        return [line.split()[0] for line in self.lines("engine.calls")]

    def test_bundled_engine_comes_first_and_its_exit_statuses_are_followed(self):
        self.stub("ze-stream", ENGINE)
        self.stub("mpv", MPV)
        # Preferred over mpv; the engine makes the marker; the PID file names it.
        self.start("http://radio/live.aac")
        self.assertTrue(cs.wait_for(lambda: os.path.exists(self.marker)))
        self.assertIn(self.recorded_pid(), cs.group_members(self.proc.pid))
        self.assertEqual(self.lines("engine.calls"),
                         [f"http://radio/live.aac marker={self.marker} output="])
        self.assertEqual(self.lines("mpv.calls"), [])
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.proc.stdout.close()

        # 2: the address is not tried again; the fallback is, once.
        os.remove(self.path("engine.calls"))
        self.start("http://radio/bad.aac", "http://backup/bad.aac")
        status, out = self.finish()
        self.assertEqual((status, self.engine_calls()),
                         (2, ["http://radio/bad.aac", "http://backup/bad.aac"]), out)
        self.proc.stdout.close()

        # 1 after audio: reconnected to the same address, a bounded number of times.
        os.remove(self.path("engine.calls"))
        self.start("http://radio/drop.aac", "", ZE_RADIO_RETRY_LIMIT="3")
        status, out = self.finish()
        self.assertEqual((status, self.engine_calls()), (1, ["http://radio/drop.aac"] * 3), out)
        self.proc.stdout.close()

        # 3: the sound device failed the engine; mpv takes over.
        os.remove(self.path("engine.calls"))
        self.go()
        self.start("http://radio/card-live.aac")
        self.assertTrue(cs.wait_for(lambda: self.lines("mpv.calls")))
        self.assertTrue(cs.wait_for(lambda: os.path.exists(self.marker)))
        self.assertEqual(self.engine_calls(), ["http://radio/card-live.aac"])
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.proc.stdout.close()

        # 3 with no other player: given up as a device failure.
        os.remove(os.path.join(self.stubs, "mpv"))
        self.start("http://radio/card.aac")
        status, out = self.finish()
        self.assertEqual(status, 3, out)
        self.assertIn("the sound device failed", out)

    def test_bluetooth_speaker_is_reached_through_mpv_or_aplay(self):
        self.stub("ze-stream", ENGINE)
        with open(self.path("btdev_addr"), "w") as f:
            f.write("AA:BB:CC:DD:EE:FF\n")
        # No mpv and no ffmpeg, but aplay: the engine's WAV stream into aplay.
        self.stub("aplay", APLAY)
        self.start("http://radio/live.aac")
        self.assertTrue(cs.wait_for(lambda: os.path.exists(self.marker)))
        self.assertTrue(cs.wait_for(lambda: os.path.exists(self.path("aplay.bytes"))
                                    and os.path.getsize(self.path("aplay.bytes")) == 8000))
        self.assertEqual(self.lines("engine.calls"), ["http://radio/live.aac marker= output=-"])
        self.assertEqual(self.lines("aplay.calls"), ["-q -D bluealsa:DEV=AA:BB:CC:DD:EE:FF"])
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.proc.stdout.close()

        # Neither: the built-in speaker, and the log says why.
        os.remove(os.path.join(self.stubs, "aplay"))
        os.remove(self.path("engine.calls"))
        os.remove(self.marker)
        self.start("http://radio/live.aac")
        self.assertTrue(cs.wait_for(lambda: os.path.exists(self.marker)))
        self.assertEqual(self.lines("engine.calls"),
                         [f"http://radio/live.aac marker={self.marker} output="])
        os.killpg(self.proc.pid, signal.SIGKILL)
        _, out = self.finish()
        self.assertIn("Bluetooth audio needs mpv or aplay", out)

        # With mpv: mpv, as before.
        self.stub("mpv", MPV)
        self.go()
        self.proc.stdout.close()
        self.start("http://radio/live.aac")
        self.assertTrue(cs.wait_for(lambda: self.lines("mpv.calls")))
        self.assertIn("--audio-device=alsa/bluealsa:DEV=AA:BB:CC:DD:EE:FF", self.lines("mpv.calls")[0])

    def test_option_like_address_is_never_passed_on(self):
        self.stub("mpv", MPV)
        self.go()
        self.start("--script=/tmp/evil.lua", "http://backup/live.aac")
        self.assertTrue(cs.wait_for(lambda: os.path.exists(self.marker)))
        self.assertEqual([line.split()[0] for line in self.lines("mpv.calls")],
                         ["http://backup/live.aac"])

    def test_log_lines_cannot_be_forged_and_hide_passwords(self):
        # An address may hold a backslash and "n" (dash's echo would start a
        # new line there) and a password; mpv's words about a stream may hold
        # control characters. Under busybox (the console) and under dash (sh
        # on a desktop) every line stays one "[play_stream]" line, escaped as
        # the player's log is.
        self.stub("mpv", "printf 'Failed to open %s:\\033[2J\\r\\302\\205\\342\\200\\250.\\n' "
                         "\"$(for a in \"$@\"; do url=$a; done; echo \"$url\")\"; exit 2")
        url = r"http://user:secret@radio/dead\n[AudioPlayer]Reconnected\tx"
        shown = r"http://user:***@radio/dead\n[AudioPlayer]Reconnected\tx"
        shells = [(cs.BUSYBOX, "sh")] + [(dash,) for dash in [shutil.which("dash")] if dash]
        for shell in shells:
            with self.subTest(shell=shell[0]):
                self.start(url, shell=shell, ZE_RADIO_RETRY_LIMIT="1")
                status, out = self.finish()
                self.proc.stdout.close()
                self.assertEqual(status, 1, out)
                lines = out.splitlines()
                self.assertTrue(lines)
                for line in lines:
                    self.assertTrue(line.startswith("[play_stream] "), out)
                self.assertIn("[play_stream] playing %s with mpv" % shown, lines)
                self.assertIn("[play_stream] mpv: Failed to open %s:\\x1b[2J\\r\\u{0085}"
                              "\\u{2028}." % shown, lines)
                self.assertNotIn("secret", out)

    def test_exits_at_once_without_url_or_player(self):
        self.start("", "-o/tmp/x")
        status, out = self.finish()
        self.assertEqual(status, 2)
        self.proc.stdout.close()
        self.start("http://radio/live.aac")
        status, out = self.finish()
        self.assertEqual(status, 3)
        self.assertIn("no audio player", out)


if __name__ == "__main__":
    unittest.main()
