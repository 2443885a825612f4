#!/bin/sh
# ZE-Radio's stream engine: plays one radio stream until it is stopped.
#
#   sh play_stream.sh URL FALLBACK_URL        (an empty FALLBACK_URL means none)
#
# ZE-Radio starts this script in a process group of its own and stops it by
# killing that group. What the player relies on:
#   - the PID of the process that makes the sound is in the PID file while it runs;
#   - the playing marker appears once audio really flows, never before;
#   - a stream that fails or drops is tried again (the fallback URL when the
#     other one gave no audio), a bounded number of times within a time window;
#   - the engine's now-playing document (titles, format) exists only while
#     this script runs;
#   - when it gives up the script exits, which the player shows as a lost stream.
# Sound comes from the package's own engine, bin/ze-stream, which needs
# nothing on the console but curl; mpv, or ffmpeg (fed by curl for plain HTTP
# streams) decoding into aplay, take over when the engine is missing or the
# sound device failed it. A Bluetooth speaker needs an ALSA plugin that the
# static engine cannot load: there mpv or aplay play when the console has them.
#
# ze-stream's exit statuses, named once below as the player names them; this
# script ends with the same ones when it gives up. The engine rides out
# network drop-outs itself, up to its own stall limit (30 s, for HLS at least
# the playlist's length): the retries here are for when it gives up.
#
# The runtime paths and the retry figures can be changed through environment
# variables; the defaults are the console's.

url=${1:-}
fallback=${2:-}

exit_ended=0           # the stream came to its end
exit_lost=1            # network or stream lost: tried again
exit_unplayable=2      # the address or format cannot be played: the fallback URL is tried, if any
exit_device_failed=3   # the sound device failed: another player is tried
exit_output_closed=4   # the reader of the engine's output went away: tried again

pid_file=${ZE_RADIO_STREAM_PID_FILE:-/tmp/ze_radio_stream.pid}
marker=${ZE_RADIO_PLAYING_MARKER:-/tmp/ze_radio_playing}
now_file=${ZE_RADIO_NOW_PLAYING:-/tmp/ze_radio_now.json}  # the engine's titles and format
bt_file=${ZE_RADIO_BT_ADDR_FILE:-/tmp/btdev_addr}
retry_limit=${ZE_RADIO_RETRY_LIMIT:-5}      # attempts within one window, then give up
retry_window=${ZE_RADIO_RETRY_WINDOW:-120}  # seconds
retry_delay=${ZE_RADIO_RETRY_DELAY:-2}      # seconds, grows with each failed attempt
case $retry_limit$retry_window$retry_delay in
  *[!0-9]*) retry_limit=5 retry_window=120 retry_delay=2 ;;
esac
[ "$retry_limit" -ge 1 ] || retry_limit=1
net_timeout=15                              # mpv and curl: seconds without data count as a drop
crossmix_mpv=/mnt/SDCARD/Apps/CrossMix/bin/mpv
engine_bin=${ZE_RADIO_STREAM_ENGINE:-$(dirname "$0")/ze-stream}
engine_output=${ZE_RADIO_STREAM_OUTPUT:-}   # a WAV file instead of the sound card
user_agent=${ZE_RADIO_USER_AGENT:-"Mozilla/5.0 (Linux; Android 10; TrimUI)"}

job=""

nl='
'
tab=$(printf '\t')
cr=$(printf '\r')
c1_lead=$(printf '\302')         # C2: first byte of U+0080..U+009F
separator_lead=$(printf '\342\200')  # E2 80: first bytes of U+2028, U+2029

# Messages go to standard error: standard output is audio inside a pipeline.
# A message may hold text from outside (an address, mpv's words about a
# stream), so it is written as the player writes its log: with printf, never
# echo (whose "\n" in a text would start a new line under dash), control
# characters escaped, passwords in addresses hidden. One line per message.
log() {
  text="$*"
  case $text in
    *[[:cntrl:]]*|*"$c1_lead"*|*"$separator_lead"*) text=$(escape_controls "$text") ;;
  esac
  case $text in
    *://*:*@*) text=$(hide_passwords "$text") ;;
  esac
  printf '[play_stream] %s\n' "$text" >&2
}

# The text with control characters as the player's log writes them: "\n",
# "\r", "\t", "\xHH" for the others and DEL, "\u{HHHH}" for U+0080..U+009F
# and the line and paragraph separators. Byte by byte, in a subshell.
escape_controls() {
  LC_ALL=C
  rest=$1
  out=""
  while [ -n "$rest" ]; do
    tail=${rest#?}
    c=${rest%"$tail"}
    case $c in
      "$nl") c='\n' ;;
      "$cr") c='\r' ;;
      "$tab") c='\t' ;;
      [[:cntrl:]]) c=$(printf '\\x%02x' "'$c") ;;
      "$c1_lead")
        next=${tail%"${tail#?}"}
        code=0
        [ -n "$next" ] && code=$(printf '%d' "'$next")
        if [ "$code" -ge 128 ] && [ "$code" -le 159 ]; then
          c=$(printf '\\u{%04x}' "$code")
          tail=${tail#?}
        fi ;;
      "${separator_lead%?}")
        case $tail in
          "${separator_lead#?}"$(printf '\250')*) c='\u{2028}' tail=${tail#??} ;;
          "${separator_lead#?}"$(printf '\251')*) c='\u{2029}' tail=${tail#??} ;;
        esac ;;
    esac
    out=$out$c
    rest=$tail
  done
  printf '%s' "$out"
}

# The text with the password of every address hidden, as the player's log
# does: "http://user:secret@host" becomes "http://user:***@host".
hide_passwords() {
  rest=$1
  out=""
  while :; do
    case $rest in
      *://*) ;;
      *) break ;;
    esac
    out=$out${rest%%://*}://
    rest=${rest#*://}
    authority=${rest%%[/?#[:space:][:cntrl:]]*}
    case $authority in
      *@*)
        user_part=${authority%@*}
        case $user_part in
          *:*)
            out=$out${user_part%%:*}:***@
            rest=${rest#"$user_part"@} ;;
        esac ;;
    esac
  done
  printf '%s' "$out$rest"
}

now() {
  date +%s
}

# Picks the sound engine: sets engine (ze-stream, mpv or ffmpeg) and the tool
# paths. Without an argument the bundled engine comes first; "fallback" skips
# it (the engine failed on the sound device).
find_engine() {
  bundled=0
  [ "${1:-}" != fallback ] && [ -x "$engine_bin" ] && bundled=1
  if [ "$bundled" = 1 ] && ! bluetooth_device >/dev/null; then
    engine=ze-stream
    return 0
  fi
  if [ -x "$crossmix_mpv" ]; then
    mpv=$crossmix_mpv
  else
    mpv=$(command -v mpv 2>/dev/null) || mpv=""
  fi
  if [ -n "$mpv" ]; then
    engine=mpv
    return 0
  fi
  if command -v ffmpeg >/dev/null 2>&1 && command -v aplay >/dev/null 2>&1; then
    engine=ffmpeg
    curl=$(command -v curl 2>/dev/null) || curl=""
    return 0
  fi
  if [ "$bundled" = 1 ]; then
    # Bluetooth without mpv or ffmpeg: the engine into aplay, which can
    # reach the speaker, or else the engine on the built-in card.
    engine=ze-stream
    if command -v aplay >/dev/null 2>&1; then
      engine=ze-stream-aplay
    else
      log "Bluetooth audio needs mpv or aplay, which this console lacks; playing on the built-in speaker"
    fi
    return 0
  fi
  return 1
}

# Prints the ALSA device of the Bluetooth speaker when audio goes there.
bluetooth_device() {
  [ -e "$bt_file" ] || return 1
  address=$(tr -d ' \t\r\n' < "$bt_file" 2>/dev/null) || address=""
  if [ -n "$address" ]; then
    printf '%s\n' "bluealsa:DEV=$address"
  else
    echo bluealsa
  fi
}

# Runs the given command in place of a small shell that first writes its PID,
# so the PID file names the sound-making process itself.
run_recording_pid() {
  sh -c 'echo $$ > "$0"; exec "$@"' "$pid_file" "$@"
}

audio_started() {
  printf 1 > "$marker"
  log "audio started"
}

# Reads mpv's messages: the audio output opens only once decoded audio is
# ready, which is when the stream counts as playing.
watch_mpv() {
  while IFS= read -r line; do
    case $line in
      "AO: ["*) audio_started ;;
      ""|" "*|"File tags:"*) ;;
      *) log "mpv: $line" ;;
    esac
  done
}

play_with_mpv() {
  stream=$1
  set -- --no-video --ytdl=no --cache=yes --demuxer-max-bytes=4096KiB \
    --demuxer-readahead-secs=10 "--network-timeout=$net_timeout" \
    "--user-agent=$user_agent" --msg-level=all=error,cplayer=info
  if device=$(bluetooth_device); then
    set -- "$@" --ao=alsa "--audio-device=alsa/$device"
  fi
  run_recording_pid "$mpv" "$@" "$stream" 2>&1 | watch_mpv
}

# Passes decoded audio on to aplay; the marker is made once the first block
# has gone through, so it means sound is on its way to the speaker.
pass_audio() {
  exec 3>&1
  records=$(dd bs=4096 count=1 2>&1 >&3)
  exec 3>&-
  case $records in
    "0+0 "*) return 0 ;;  # the decoder ended without any audio
  esac
  audio_started
  exec cat
}

fetch() {
  # The program's one curl policy (src/base/curl_command.cc): -q first so a
  # ~/.curlrc changes nothing, -g so "[0]" or "{a,b}" in an address are taken
  # literally, http and https only, also after at most 10 redirects, and -k:
  # the console has no certificate store; the data is only audio.
  "$curl" -q -g -s -S -L --max-redirs 10 -k --proto =http,https --proto-redir =http,https \
    -f --connect-timeout 10 --speed-limit 1 --speed-time "$net_timeout" -A "$user_agent" "$1"
}

decode() {
  source=$1
  shift
  ffmpeg -nostdin -hide_banner -loglevel error "$@" -i "$source" -vn \
    -f s16le -acodec pcm_s16le -ar 44100 -ac 2 pipe:1
}

play_with_ffmpeg() {
  stream=$1
  set -- -q -t raw -f S16_LE -r 44100 -c 2
  if device=$(bluetooth_device); then
    set -- "$@" -D "$device"
  fi
  case $stream in
    *.m3u8*|*.M3U8*) direct=1 ;;  # playlists need ffmpeg's own HTTP client
    *) if [ -n "$curl" ]; then direct=0; else direct=1; fi ;;
  esac
  if [ "$direct" = 1 ]; then
    decode "$stream" -user_agent "$user_agent" -rw_timeout "${net_timeout}000000" |
      pass_audio | run_recording_pid aplay "$@"
  else
    fetch "$stream" | decode pipe:0 | pass_audio | run_recording_pid aplay "$@"
  fi
}

# The bundled engine makes the marker itself once its first audio has
# reached the sound card.
play_with_engine() {
  set -- "$1"
  [ -n "$engine_output" ] && set -- --output "$engine_output" "$1"
  run_recording_pid "$engine_bin" --marker "$marker" --now-playing "$now_file" \
    --user-agent "$user_agent" "$@"
}

# The bundled engine's audio as a WAV stream into aplay, for a Bluetooth
# speaker on a console without mpv.
play_with_engine_aplay() {
  device=$(bluetooth_device)
  "$engine_bin" --output - --user-agent "$user_agent" "$1" |
    pass_audio | run_recording_pid aplay -q -D "$device"
}

# Plays one URL until its stream ends; leaves the marker in place when audio
# flowed during the attempt. Sets status to the engine's exit status.
play_once() {
  rm -f "$marker"
  case $engine in
    ze-stream) play_with_engine "$1" & ;;
    ze-stream-aplay) play_with_engine_aplay "$1" & ;;
    mpv) play_with_mpv "$1" & ;;
    *) play_with_ffmpeg "$1" & ;;
  esac
  job=$!
  wait "$job"
  status=$?
  job=""
  rm -f "$pid_file"
}

stop_now() {
  trap - TERM INT HUP
  player=""
  [ -r "$pid_file" ] && read -r player < "$pid_file"
  rm -f "$pid_file" "$marker" "$now_file"
  [ -n "$player" ] && kill -TERM "$player" 2>/dev/null
  [ -n "$job" ] && kill -TERM "$job" 2>/dev/null
  # Everything else this script started is in its process group.
  kill -TERM -$$ 2>/dev/null
  exit 143
}

# A new station begins without the titles of the one before, and whatever
# ends this script takes its station's document along.
rm -f "$now_file"
trap 'rm -f "$now_file"' EXIT
trap stop_now TERM INT HUP

# The program's one address test (src/base/address.cc): http or https in any
# letter case, a host, no blank or control character, at most 8192 bytes.
# Anything else (an address starting with "-" above all) would reach curl,
# ffmpeg or mpv as an option, or could not be fetched.
is_address() {
  [ "${#1}" -le 8192 ] || return 1
  case $1 in
    *[[:cntrl:][:space:]]*) return 1 ;;
  esac
  case $1 in
    [Hh][Tt][Tt][Pp]://[!/?#]*|[Hh][Tt][Tt][Pp][Ss]://[!/?#]*) return 0 ;;
    *) return 1 ;;
  esac
}
is_address "$url" || url=""
is_address "$fallback" || fallback=""

if [ -z "$url" ]; then
  url=$fallback
  fallback=""
fi
[ "$fallback" = "$url" ] && fallback=""
if [ -z "$url" ]; then
  log "no usable stream address"
  exit $exit_unplayable
fi
if ! find_engine; then
  log "no audio player found (mpv, or ffmpeg with aplay)"
  exit $exit_device_failed
fi

current=$url
log "playing $current with $engine"
window_start=$(now)
failures=0
while :; do
  play_once "$current"
  heard=0
  [ -e "$marker" ] && heard=1
  rm -f "$marker"

  ended=$(now)
  if [ $((ended - window_start)) -ge "$retry_window" ]; then
    window_start=$ended
    failures=0
  fi
  failures=$((failures + 1))
  if [ "$failures" -ge "$retry_limit" ]; then
    log "giving up after $failures attempts within ${retry_window}s"
    exit $exit_lost
  fi

  if [ "$engine" = ze-stream ] && [ "$status" = "$exit_device_failed" ]; then
    # The sound device failed the engine: another player may still reach it.
    if find_engine fallback; then
      log "the sound device failed; trying $engine"
    else
      log "the sound device failed"
      exit $exit_device_failed
    fi
  elif [ "$engine" = ze-stream ] && [ "$status" = "$exit_unplayable" ] && [ "$heard" = 0 ]; then
    # This address cannot be played: only the other one is worth a try.
    if [ -z "$fallback" ]; then
      log "cannot play $current"
      exit $exit_unplayable
    fi
    if [ "$current" = "$url" ]; then current=$fallback; else current=$url; fi
    fallback=""
    url=$current
    log "cannot play that address; trying $current ($failures/$retry_limit)"
    continue
  fi
  if [ "$heard" = 1 ]; then
    log "stream ended; reconnecting to $current ($failures/$retry_limit)"
  elif [ -n "$fallback" ]; then
    if [ "$current" = "$url" ]; then current=$fallback; else current=$url; fi
    log "no audio; trying $current ($failures/$retry_limit)"
  else
    log "no audio; trying $current again ($failures/$retry_limit)"
  fi
  # In the background, so that a stop signal is handled at once.
  sleep $((retry_delay * failures)) &
  job=$!
  wait "$job"
  job=""
done
