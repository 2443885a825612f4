"""The titles a stream announces, end to end with the real engine and curl
on loopback: Icecast metadata cut out of one recorded MP3 without touching a
byte of its audio, titles set through a real icecast2's admin interface in
UTF-8, Latin-1 and empty, and HLS titles in ID3 tags of packed-audio and
MPEG-TS segments, each published in the now-playing document when its audio
reaches the output."""

import array
import json
import os
import shutil
import struct
import subprocess
import threading
import time
import urllib.parse
import urllib.request

import harness
import streamkit
from streamkit import Engine, Wav

VIETNAMESE = "Sơn Tùng M-TP - Lạc Trôi"
# Latin-1 bytes with the characters beyond it as decimal references, as
# icecast2 writes titles on a mount left at its default charset.
LATIN1_WITH_REFERENCES = b"S&#417;n T\xf9ng M-TP - Em c&#7911;a ng\xe0y h\xf4m qua"
LATIN1_SHOWN = "Sơn Tùng M-TP - Em của ngày hôm qua"
NOW = "/tmp/now.json"


def id3_tag(title, artist=None):
    """An ID3v2.4 tag: the title in UTF-16 with a byte order mark, the
    artist in UTF-8, after the timestamp every packed segment carries."""
    frames = b""
    for name, body in (("TIT2", b"\x01" + "\ufeff".encode("utf-16-le") + title.encode("utf-16-le")),
                       ("TPE1", b"\x03" + artist.encode()) if artist else (None, None)):
        if name:
            size = len(body)
            frames += name.encode() + bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F,
                                             (size >> 7) & 0x7F, size & 0x7F, 0, 0]) + body
    size = len(frames)
    return b"ID3\x04\x00\x00" + bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F,
                                       (size >> 7) & 0x7F, size & 0x7F]) + frames


def mpeg_crc(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = (crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def with_timed_id3(ts, tag, pid=0x1F0):
    """An MPEG-TS segment (as ffmpeg writes it: PAT, PMT, audio) with a
    metadata stream of type 0x15 added to its PMT and one PES packet
    carrying `tag` right after the tables."""
    packets = [bytearray(ts[i:i + 188]) for i in range(0, len(ts), 188)]
    for index, packet in enumerate(packets):
        packet_pid = ((packet[1] & 0x1F) << 8) | packet[2]
        if packet_pid != 0x1000 or not packet[1] & 0x40:
            continue
        start = 5 + packet[4]
        length = ((packet[start + 1] & 0x0F) << 8) | packet[start + 2]
        section = packet[start:start + 3 + length - 4]
        section += bytes([0x15, 0xE0 | (pid >> 8), pid & 0xFF, 0xF0, 0])
        new_length = len(section) - 3 + 4
        section[1] = (section[1] & 0xF0) | (new_length >> 8)
        section[2] = new_length & 0xFF
        section += struct.pack(">I", mpeg_crc(section))
        packet[start:] = section + b"\xff" * (188 - start - len(section))
        pes = b"\x00\x00\x01\xbd" + struct.pack(">H", 3 + 5 + len(tag)) + b"\x84\x80\x05" + \
            b"\x21\x00\x01\x00\x01" + tag
        assert len(pes) <= 184
        stuffing = 184 - len(pes)
        header = bytes([0x47, 0x40 | (pid >> 8), pid & 0xFF, 0x30, stuffing - 1])
        if stuffing > 1:
            header += b"\x00" + b"\xff" * (stuffing - 2)
        packets.insert(index + 1, bytearray(header + pes))
        return b"".join(packets)
    raise AssertionError("no PMT in the segment")


class PacedWav:
    """The engine's WAV output read from its standard output at `speed`
    times real time, as a sound card would take it; `frames` counts the
    frames taken so far."""

    def __init__(self, stream, speed):
        self.frames = 0
        self.left = array.array("h")
        self._stream, self._speed = stream, speed
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        header = self._stream.read(44)
        rate = self.rate = struct.unpack_from("<I", header, 24)[0] if len(header) == 44 else 44100
        started = time.monotonic()
        while True:
            chunk = self._stream.read(1024)
            if not chunk:
                return
            self.frames += len(chunk) // 4
            samples = array.array("h", chunk[:len(chunk) // 4 * 4])
            self.left.extend(samples[0::2])
            ahead = started + self.frames / rate / self._speed - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)


def tone_change(samples, rate, first, second):
    """When (in seconds) the tone turns from `first` to `second` Hz: the
    first 20 ms block whose rising zero crossings are nearer the second."""
    block = rate // 50
    for start in range(0, len(samples) - block, block):
        crossings = len(streamkit.crossings(samples[start:start + block]))
        if abs(crossings - second / 50) < abs(crossings - first / 50):
            return start / rate
    return None


class StreamTitlesTest(harness.SandboxTest):

    def setUp(self):
        super().setUp()
        harness.loopback_up()
        self.www, self.src, self.out = "/tmp/www", "/tmp/src", "/tmp/out"
        for folder in (self.www, self.src, self.out):
            os.makedirs(folder)
        self.server = streamkit.StreamServer(self.www)
        self.addCleanup(self.server.stop)
        tone = streamkit.tone_wav(self.src + "/tone.wav", 997.618, 44100, 12)
        self.mp3 = streamkit.encode(tone, self.src + "/tone.mp3", "-c:a", "libmp3lame", "-b:a",
                                    "128k", "-write_xing", "0", "-id3v2_version", "0")
        self.aac = streamkit.encode(tone, self.src + "/tone.aac", "-c:a", "aac", "-b:a", "64k",
                                    "-f", "adts")

    def engine(self, name, url, *options):
        engine = Engine(url, os.path.join(self.out, name + ".wav"), *options)
        self._players.append(engine)
        return engine

    def document(self, path=NOW):
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def test_icecast_titles_leave_the_audio_untouched_in_every_charset(self):
        with open(self.mp3, "rb") as f:
            recording = f.read()
        titles = [b"StreamTitle='" + VIETNAMESE.encode() + b"';StreamUrl='';",
                  b"StreamTitle='" + LATIN1_WITH_REFERENCES + b"';", b"StreamTitle='';"]

        # A long recording (twelve times the tone) for an interval of two
        # million bytes, above what the engine once refused.
        long_recording = recording * 12
        far = b"StreamTitle='Far away';"

        def serve(request, path):
            # The same recording from its start, as a file of known length
            # (a live stream would be connected again when it ends);
            # metadata only when asked: every 8000 bytes, at an interval
            # written "8192abc" that cannot be read, or every two million.
            icy = "plain" not in path and request.headers.get("Icy-MetaData") == "1"
            audio = long_recording if "long" in path else recording
            metaint, announced = ((2000000, "2000000") if "long" in path else
                                  (8192, "8192abc") if "odd" in path else (8000, "8000"))
            body, at = bytearray(), 0
            while at < len(audio):
                body += audio[at:at + metaint]
                at += metaint
                if icy and at < len(audio):
                    if "long" in path:
                        text = far
                    else:
                        text = titles[at // 40000 - 1] if at % 40000 == 0 and at <= 120000 else b""
                    blocks = (len(text) + 15) // 16
                    body += bytes([blocks]) + text.ljust(blocks * 16, b"\0")
            request.send_response(200)
            request.send_header("Content-Type", "audio/mpeg")
            request.send_header("Content-Length", str(len(body)))
            request.send_header("icy-name", "Loopback FM")
            request.send_header("icy-br", "128")
            if icy:
                request.send_header("icy-metaint", announced)
            request.end_headers()
            request.wfile.write(bytes(body))

        self.server.route("/icy/", serve)
        with_metadata = self.engine("icy", self.server.url + "/icy/live", "--now-playing", NOW)
        without = self.engine("plain", self.server.url + "/icy/plain")
        odd = self.engine("odd", self.server.url + "/icy/odd")
        long = self.engine("long", self.server.url + "/icy/long")
        long_plain = self.engine("long-plain", self.server.url + "/icy/long-plain")
        for engine in (with_metadata, without, odd, long, long_plain):
            self.assertEqual(engine.finish(40), 0, engine.output())
        for engine, reference in ((with_metadata, without), (odd, without), (long, long_plain)):
            with open(engine.output_path, "rb") as a, open(reference.output_path, "rb") as b:
                self.assertTrue(a.read() == b.read(), "the metadata changed the audio of " + engine.output_path)
        self.assertEqual(odd.count(r'the metadata interval "8192abc" cannot be read'), 1, odd.output())
        self.assertEqual(long.count(r"now playing: Far away$"), 1, long.output())
        played = Wav(without.output_path)
        self.assertEqual(played.problems, [])
        # And the audio is the recording's whole, from its first frame:
        # sample for sample what ffmpeg decodes from the file.
        streamkit.ffmpeg("-i", self.mp3, "-c:a", "pcm_s16le", "-ac", "2", "-f", "wav",
                         self.src + "/tone.ref.wav")
        reference = Wav(self.src + "/tone.ref.wav")
        self.assertEqual((played.seconds(), played.rate), (reference.seconds(), reference.rate))
        self.assertTrue(played.samples == reference.samples, "the audio differs from ffmpeg's decode")

        self.assertEqual(with_metadata.count("now playing: " + VIETNAMESE + "$"), 1)
        self.assertEqual(with_metadata.count("now playing: " + LATIN1_SHOWN + "$"), 1)
        self.assertEqual(with_metadata.count("now playing:"), 2, with_metadata.output())
        self.assertEqual(without.count("now playing:"), 0)
        # The stream ended: its document stays for an engine started again.
        now = self.document()
        self.assertEqual(now["title"], "")
        self.assertEqual([entry["title"] for entry in now["history"]], [LATIN1_SHOWN, VIETNAMESE])
        self.assertEqual((now["codec"], now["bitrate"], now["bitrate_measured"]), ("MP3", 128000, False))
        self.assertEqual((now["sample_rate"], now["channels"], now["carrier"]), (44100, 2, "ICY"))
        self.assertEqual((now["station_name"], now["output"]), ("Loopback FM", "WAV"))

    def test_titles_set_on_a_real_icecast2_reach_the_document(self):
        icecast = shutil.which("icecast2")
        if icecast is None:
            self.skipTest("icecast2 is not installed (tools/install-deps test)")
        folder = "/tmp/icecast"
        os.makedirs(folder + "/log")
        os.chmod(folder + "/log", 0o777)
        harness.write(folder + "/icecast.xml", """<icecast>
  <limits><clients>10</clients><sources>2</sources><burst-size>65536</burst-size></limits>
  <authentication><source-password>s0urce</source-password>
    <admin-user>admin</admin-user><admin-password>adm1n</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>8000</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <fileserve>0</fileserve>
  <paths><logdir>%s/log</logdir><webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><errorlog>-</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot><changeowner><user>nobody</user><group>nogroup</group></changeowner></security>
</icecast>
""" % folder)
        server = subprocess.Popen([icecast, "-c", folder + "/icecast.xml"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (server.kill(), server.wait()))
        # A source at real pace, the recording over and over.
        source = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1",
             "-i", self.mp3, "-c", "copy", "-content_type", "audio/mpeg", "-f", "mp3",
             "icecast://source:s0urce@127.0.0.1:8000/live.mp3"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (source.kill(), source.wait()))

        def set_title(title, charset):
            query = urllib.parse.urlencode({"mount": "/live.mp3", "mode": "updinfo",
                                            "song": title, "charset": charset}, encoding=charset)
            request = urllib.request.Request("http://127.0.0.1:8000/admin/metadata?" + query)
            request.add_header("Authorization", "Basic YWRtaW46YWRtMW4=")  # admin:adm1n
            urllib.request.urlopen(request, timeout=5).read()

        deadline = time.monotonic() + 15
        while True:
            try:
                set_title("Ready", "UTF-8")
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        engine = self.engine("icecast", "http://127.0.0.1:8000/live.mp3", "--now-playing", NOW)
        engine.wait_for(r"now playing: Ready$", 15)
        for title, charset in ((VIETNAMESE, "UTF-8"), ("Café del Mar - Ibiza", "ISO-8859-1"),
                               ("", "UTF-8")):
            # Each title plays a while: one that lasts under a second is no
            # song, and the next one takes its place in the history.
            time.sleep(1.5)
            mark = engine.mark()
            set_title(title, charset)
            if title:
                engine.wait_for("now playing: " + title + "$", 15, mark)
                self.wait_until(lambda: self.document()["title"] == title, 5, "the title in the document")
            else:
                self.wait_until(lambda: self.document()["title"] == "", 15, "no title in the document")
        now = self.document()
        self.assertEqual([entry["title"] for entry in now["history"][:3]],
                         ["Café del Mar - Ibiza", VIETNAMESE, "Ready"])
        self.assertEqual((now["codec"], now["carrier"]), ("MP3", "ICY"))
        self.assertEqual(engine.terminate(), 128 + 15)
        self.assertFalse(os.path.exists(NOW), "a stopped engine takes its document along")

    def test_hls_titles_are_published_when_their_audio_is_played(self):
        # The title changes with the tone, at the sixth segment.
        second_tone = streamkit.tone_wav(self.src + "/second.wav", 2003.1, 44100, 6)
        second = streamkit.encode(second_tone, self.src + "/second.aac", "-c:a", "aac", "-b:a",
                                  "64k", "-f", "adts")
        with open(self.aac, "rb") as f:
            frames, rate = streamkit.adts_frames(f.read())
        with open(second, "rb") as f:
            frames_after = streamkit.adts_frames(f.read())[0]
        change = 6
        per_segment = round(rate / 1024)
        frames = frames[:change * per_segment] + frames_after
        packed = []
        for n, (seconds, body) in enumerate(streamkit.packed_audio_segments(frames, 1024, rate)):
            title = ("Bài hát đầu", "Nghệ sĩ") if n < change else ("Bài hát thứ hai", "Mỹ Tâm")
            packed.append((seconds, id3_tag(*title) + body))
        lines = ["#EXTM3U", "#EXT-X-TARGETDURATION:1", "#EXT-X-PLAYLIST-TYPE:VOD"]
        for n, (seconds, body) in enumerate(packed):
            harness.write("%s/packed/s%d.aac" % (self.www, n), body)
            lines += ["#EXTINF:%.5f,Playlist title" % seconds, "s%d.aac" % n]
        harness.write(self.www + "/packed/index.m3u8", "\n".join(lines + ["#EXT-X-ENDLIST"]) + "\n")
        # The same audio with its titles only in the playlist's #EXTINF.
        lines = lines[:3]
        for n, (seconds, body) in enumerate(streamkit.packed_audio_segments(frames, 1024, rate)):
            harness.write("%s/extinf/s%d.aac" % (self.www, n), body)
            lines += ["#EXTINF:%.5f,%s" % (seconds, "Bài hát đầu" if n < change else "Bài hát thứ hai"),
                      "s%d.aac" % n]
        harness.write(self.www + "/extinf/index.m3u8", "\n".join(lines + ["#EXT-X-ENDLIST"]) + "\n")

        # MPEG-TS segments with timed ID3 in a metadata stream.
        ts = streamkit.hls_vod(self.aac, self.www + "/ts")
        for n, (_, name) in enumerate(ts):
            path = "%s/ts/%s" % (self.www, name)
            with open(path, "rb") as f:
                segment = f.read()
            title = "Tiếng Việt %d" % (1 if n < 3 else 2)
            harness.write(path, with_timed_id3(segment, id3_tag(title)))
        ts_engine = self.engine("ts", self.server.url + "/ts/index.m3u8", "--now-playing", "/tmp/ts.json")

        def paced(playlist, document):
            """Reads the engine's output at four times real time (the engine
            runs seconds ahead of what is heard, and the title must wait for
            its audio); when the second title was published, as seconds of
            audio heard, when the tone changed, and the log."""
            engine = subprocess.Popen(
                [streamkit.engine_binary(), "--output", "-", "--now-playing", document,
                 self.server.url + playlist],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
            self.addCleanup(lambda: (engine.kill(), engine.wait()))
            log = []
            threading.Thread(target=lambda: log.extend(engine.stderr.read().decode().splitlines()),
                             daemon=True).start()
            heard = PacedWav(engine.stdout, 4.0)
            published = None
            deadline = time.monotonic() + 15
            while published is None and time.monotonic() < deadline:
                try:
                    if self.document(document)["title"] == "Bài hát thứ hai":
                        published = heard.frames / rate
                except (OSError, ValueError):
                    pass
                time.sleep(0.01)
            engine.wait(15)
            self.assertIsNotNone(published, "\n".join(log))
            heard_change = tone_change(heard.left, heard.rate, 997.618, 2003.1)
            self.assertIsNotNone(heard_change)
            # The pipe holds up to 0.4 s of audio the reader has not taken yet.
            self.assertGreater(published, heard_change - 0.6, "\n".join(log))
            self.assertLess(published, heard_change + 1.0, "\n".join(log))
            return log

        # A title carried only by #EXTINF is published with its audio too.
        paced("/extinf/index.m3u8", "/tmp/extinf.json")
        log = paced("/packed/index.m3u8", NOW)
        self.assertIn("[ze-stream] now playing: Nghệ sĩ - Bài hát đầu", log)
        self.assertIn("[ze-stream] now playing: Mỹ Tâm - Bài hát thứ hai", log)
        self.assertEqual(sum("now playing" in line for line in log), 2, "\n".join(log))
        now = self.document()
        self.assertEqual((now["codec"], now["carrier"], now["sample_rate"]), ("AAC-LC", "HLS", 44100))
        self.assertAlmostEqual(now["bitrate"], 64000, delta=16000)

        self.assertEqual(ts_engine.finish(20), 0, ts_engine.output())
        self.assertEqual(ts_engine.count(r"now playing: Tiếng Việt 1$"), 1, ts_engine.output())
        self.assertEqual(ts_engine.count(r"now playing: Tiếng Việt 2$"), 1, ts_engine.output())
        self.assertEqual(ts_engine.count("Playlist title"), 0)


if __name__ == "__main__":
    harness.main(network=True)
