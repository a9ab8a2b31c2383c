"""A publishing participant for a real LiveKit server: colour bars and a tone.

Runs with the interpreter of the environment that scripts/livekit-env makes
(LiveKit's Python SDK). It reports on standard output, one JSON object a line:
{"event": "joined", ...}, {"event": "published", "kind": "video"|"audio", ...},
{"event": "left", ...}, {"event": "error", "error": ...}. It ends by itself
after --leave-after seconds, when standard input closes (with --stdin-leash),
or on SIGTERM/SIGINT, and never waits without bound.

The picture is the stand-in's test pattern: eight bars (white, yellow, cyan,
green, magenta, red, blue, black) moving one pixel a frame, 320x180 at 30
frames a second by default. The sound is a 440 Hz sine at -12 dBFS, 48 kHz.

--flash: a black picture and silence, except that once a second (on the
whole second from the start of publishing) one white frame shows and a beep
of the same length sounds, both from one clock, so that a receiver can
measure how far its picture and sound drift apart. --flash-every sets the
period: flashes seconds apart pair no beep with the wrong flash.

--code: each frame carries its number, so that a receiver knows which frame
it shows: a band across the upper quarter of 24 cells, the number modulo
4096 in 12 bits (most significant first, white for 1) and then the same bits
inverted, so that a frame blended or torn between two numbers reads as
none. With --flash the flash lights the lower half only. --mark N: the same
band with N in every frame instead of the frame's number, so that a receiver
tells publishers apart by their pictures.

--capture-log PATH: the time of each frame's capture ("v NUMBER NS") and of
each beep's first sample ("b NS"), in nanoseconds of CLOCK_MONOTONIC, the
clock OBS and the receivers of the same machine stamp with.

--unnamed: both tracks published with the name '', as a browser guest
publishes them. --screen-share: a screen share beside the camera (one
colour, --screen-colour, 640x360 at 10 frames a second, still).
"""

import argparse
import asyncio
import json
import math
import os
import signal
import sys
import time

import numpy as np
from livekit import rtc

import stack  # beside this file

# 0xRRGGBB, left to right, as the stand-in draws them.
BARS = [0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000]
SAMPLE_RATE = 48000
AUDIO_FRAME_MS = 10
# -12 dBFS, as the stand-in's tone.
AMPLITUDE = 32767.0 * 0.25118864315
SCREEN_WIDTH, SCREEN_HEIGHT, SCREEN_FPS = 640, 360, 10.0


def say(event, **fields):
    fields["event"] = event
    fields["t"] = round(time.monotonic(), 3)
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def bars_row(width):
    """One row of the pattern at offset 0, RGBA."""
    row = np.zeros((width, 4), dtype=np.uint8)
    for x in range(width):
        colour = BARS[x * 8 // width]
        row[x] = (colour >> 16 & 255, colour >> 8 & 255, colour & 255, 255)
    return row


CODE_BITS = 12
CODE_CELLS = 2 * CODE_BITS


def code_cells(n):
    """The cells of frame n's code, left to right: True for white."""
    value = n % (1 << CODE_BITS)
    bits = [bool(value >> (CODE_BITS - 1 - i) & 1) for i in range(CODE_BITS)]
    return bits + [not b for b in bits]


class Pictures:
    def __init__(self, width, height, flash, still, code=False, mark=None):
        self.width, self.height = width, height
        self.flash, self.still, self.code, self.mark = flash, still, code or mark is not None, mark
        self.row = bars_row(width)
        self.white = np.full((height, width, 4), 255, dtype=np.uint8).tobytes()
        black = np.zeros((height, width, 4), dtype=np.uint8)
        black[:, :, 3] = 255
        self.black_array = black
        self.black = black.tobytes()

    def coded(self, n, lit):
        data = self.black_array.copy()
        top, bottom = self.height // 8, self.height * 3 // 8
        for i, white in enumerate(code_cells(n)):
            if white:
                data[top:bottom, i * self.width // CODE_CELLS:(i + 1) * self.width // CODE_CELLS, :3] = 255
        if lit:
            data[self.height // 2:, :, :3] = 255
        return data.tobytes()

    def frame(self, n, lit):
        if self.code:
            data = self.coded(n if self.mark is None else self.mark, lit and self.flash)
        elif self.flash:
            data = self.white if lit else self.black
        else:
            # Column x shows the colour of column x + n, as the stand-in's.
            shift = 0 if self.still else n % self.width
            row = np.roll(self.row, -shift, axis=0)
            data = np.ascontiguousarray(np.broadcast_to(row, (self.height, self.width, 4))).tobytes()
        return rtc.VideoFrame(self.width, self.height, rtc.VideoBufferType.RGBA, data)


class Sounds:
    def __init__(self, frequency, channels, flash):
        self.frequency, self.channels, self.flash = frequency, channels, flash
        self.samples = SAMPLE_RATE * AUDIO_FRAME_MS // 1000

    def frame(self, n, lit_samples):
        """Audio frame n; lit_samples: for --flash, which samples of it beep
        (a boolean array)."""
        t = np.arange(n * self.samples, (n + 1) * self.samples, dtype=np.float64)
        wave = AMPLITUDE * np.sin(2.0 * math.pi * self.frequency * t / SAMPLE_RATE)
        if self.flash:
            wave = np.where(lit_samples, wave, 0.0)
        mono = np.rint(wave).astype(np.int16)
        data = np.repeat(mono, self.channels) if self.channels > 1 else mono
        return rtc.AudioFrame(data.tobytes(), SAMPLE_RATE, self.channels, self.samples)


def screen_picture(width, height, colour):
    """A still screen share: one colour, RGBA."""
    frame = np.empty((height, width, 4), dtype=np.uint8)
    frame[:, :] = (colour >> 16 & 255, colour >> 8 & 255, colour & 255, 255)
    return frame.tobytes()


def flash_lit(seconds, flash_s, period=1.0):
    """Whether the instant `seconds` after the start lies in a flash."""
    return (seconds % period) < flash_s


async def paced(start, rate, stop, behind):
    """Frame numbers, each at its time (start + n / rate), until stop is set.
    Frames go out at their own time, so that a source's queue stays short and
    the sound is not ahead of the picture; a stalled process (more than
    `behind` seconds late) skips frames rather than sending a burst."""
    n = 0
    while not stop.is_set():
        due = start + n / rate
        delay = due - time.monotonic()
        if delay > 0:
            try:
                await asyncio.wait_for(stop.wait(), delay)
                return
            except asyncio.TimeoutError:
                pass
        elif delay < -behind:
            n = int((time.monotonic() - start) * rate)
            continue
        yield n
        n += 1


class CaptureLog:
    """--capture-log: capture times on CLOCK_MONOTONIC, written as they
    happen (line-buffered), or nothing."""

    def __init__(self, path):
        self.file = open(path, "w", buffering=1) if path else None

    def write(self, line):
        if self.file:
            self.file.write(line + "\n")


async def video_loop(source, pictures, fps, start, flash_s, period, stop, capture_log):
    async for n in paced(start, fps, stop, 4.0 / fps):
        lit = flash_lit(n / fps, flash_s, period)
        frame = pictures.frame(n, lit)
        capture_log.write(f"v {n} {time.clock_gettime_ns(time.CLOCK_MONOTONIC)}")
        source.capture_frame(frame, timestamp_us=int(n * 1000000 / fps))


async def screen_loop(source, width, height, colour, start, stop):
    data = screen_picture(width, height, colour)
    async for n in paced(start, SCREEN_FPS, stop, 4.0 / SCREEN_FPS):
        source.capture_frame(rtc.VideoFrame(width, height, rtc.VideoBufferType.RGBA, data),
                             timestamp_us=int(n * 1000000 / SCREEN_FPS))


async def audio_loop(source, sounds, start, flash_s, period, stop, capture_log):
    async for n in paced(start, 1000.0 / AUDIO_FRAME_MS, stop, 0.2):
        lit = None
        if sounds.flash:
            times = (n * sounds.samples + np.arange(sounds.samples)) / SAMPLE_RATE
            lit = (times % period) < flash_s
        frame = sounds.frame(n, lit)
        if lit is not None:
            before = n > 0 and ((n * sounds.samples - 1) / SAMPLE_RATE % period) < flash_s
            starts = lit & ~np.concatenate(([before], lit[:-1]))
            if starts.any():
                # The beep's first sample, at its place in the frame handed over now.
                offset_ns = int(np.argmax(starts)) * 1000000000 // SAMPLE_RATE
                capture_log.write(f"b {time.clock_gettime_ns(time.CLOCK_MONOTONIC) + offset_ns}")
        await source.capture_frame(frame)
        n += 1


async def mute_for(track, after, seconds, stop):
    """Camera off after `after` seconds, as a browser turns it off (a mute
    of the published track), and on again `seconds` later."""
    for delay, muted in ((after, True), (seconds, False)):
        try:
            await asyncio.wait_for(stop.wait(), delay)
            return
        except asyncio.TimeoutError:
            pass
        if muted:
            track.mute()
        else:
            track.unmute()
        say("muted" if muted else "unmuted", kind="video")


def mint_token(args):
    from livekit import api
    grants = api.VideoGrants(room_join=True, room=args.room, can_publish=True, can_subscribe=False,
                             can_publish_data=True)
    token = api.AccessToken(args.api_key, os.environ["LIVEKIT_API_SECRET"]).with_identity(args.identity)
    return token.with_name(args.name or args.identity).with_grants(grants).to_jwt()


async def run(args):
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for number in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(number, stop.set)
    if args.stdin_leash:
        # The parent's end of the pipe closes when the parent dies.
        def on_stdin():
            if not os.read(sys.stdin.fileno(), 4096):
                loop.remove_reader(sys.stdin.fileno())
                stop.set()
        loop.add_reader(sys.stdin.fileno(), on_stdin)

    if args.delay > 0:
        try:
            await asyncio.wait_for(stop.wait(), args.delay)
            say("left", reason="stopped before joining")
            return 0
        except asyncio.TimeoutError:
            pass

    token = args.token or os.environ.get("LIVEKIT_TOKEN") or mint_token(args)
    room = rtc.Room()
    options = rtc.RoomOptions(auto_subscribe=False, connect_timeout=args.connect_timeout)
    try:
        await asyncio.wait_for(room.connect(args.url, token, options), args.connect_timeout * 3 + 5)
    except Exception as error:  # the SDK raises its own ConnectError
        say("error", error=f"connect failed: {error!r}")
        return 1
    say("joined", identity=room.local_participant.identity, room=room.name)

    tasks = []
    video_name, audio_name = ("", "") if args.unnamed else (args.video_name, args.audio_name)
    screen_name = "" if args.unnamed else "screen"
    start = time.monotonic() + 0.2
    flash_s = args.flash_frames / args.fps
    capture_log = CaptureLog(args.capture_log)
    try:
        if args.video:
            source = rtc.VideoSource(args.width, args.height)
            track = rtc.LocalVideoTrack.create_video_track(video_name, source)
            # The SDK's preset for small pictures would halve the frame rate
            # (15 fps at 180 lines) and add simulcast layers: one layer at the
            # asked rate, with bits enough for the bars' sharp edges.
            video_source = {"camera": rtc.TrackSource.SOURCE_CAMERA,
                            "screen_share": rtc.TrackSource.SOURCE_SCREENSHARE}[args.video_source]
            if args.simulcast:
                # As a browser or an app on the SDK publishes a camera: the
                # engine's own layers and bit rates for the size.
                options = rtc.TrackPublishOptions(source=video_source, simulcast=True)
            else:
                options = rtc.TrackPublishOptions(source=video_source, simulcast=False)
                options.video_encoding.max_framerate = args.fps
                options.video_encoding.max_bitrate = max(500_000, int(args.width * args.height * args.fps * 0.2))
            publication = await asyncio.wait_for(room.local_participant.publish_track(track, options), 20)
            say("published", kind="video", sid=publication.sid, name=video_name, source=args.video_source)
            pictures = Pictures(args.width, args.height, args.flash, args.still, args.code, args.mark)
            tasks.append(asyncio.create_task(video_loop(source, pictures, args.fps, start, flash_s,
                                                        args.flash_every, stop, capture_log)))
            if args.mute_video_after > 0:
                tasks.append(asyncio.create_task(mute_for(track, args.mute_video_after, args.mute_for, stop)))
        if args.audio:
            source = rtc.AudioSource(SAMPLE_RATE, args.channels, queue_size_ms=args.audio_queue_ms)
            track = rtc.LocalAudioTrack.create_audio_track(audio_name, source)
            publication = await asyncio.wait_for(room.local_participant.publish_track(
                track, rtc.TrackPublishOptions(source=rtc.TrackSource.SOURCE_MICROPHONE)), 20)
            say("published", kind="audio", sid=publication.sid, name=audio_name, source="microphone")
            sounds = Sounds(args.frequency, args.channels, args.flash)
            tasks.append(asyncio.create_task(audio_loop(source, sounds, start, flash_s, args.flash_every, stop,
                                                        capture_log)))
        if args.screen_share:
            source = rtc.VideoSource(SCREEN_WIDTH, SCREEN_HEIGHT)
            track = rtc.LocalVideoTrack.create_video_track(screen_name, source)
            options = rtc.TrackPublishOptions(source=rtc.TrackSource.SOURCE_SCREENSHARE, simulcast=False)
            options.video_encoding.max_framerate = SCREEN_FPS
            options.video_encoding.max_bitrate = 500_000
            publication = await asyncio.wait_for(room.local_participant.publish_track(track, options), 20)
            say("published", kind="video", sid=publication.sid, name=screen_name, source="screen_share")
            colour = int(args.screen_colour, 16)
            tasks.append(asyncio.create_task(screen_loop(source, SCREEN_WIDTH, SCREEN_HEIGHT, colour, start, stop)))
        disconnected = asyncio.Event()
        room.on("disconnected", lambda *_: disconnected.set())
        waits = [asyncio.create_task(stop.wait()), asyncio.create_task(disconnected.wait())]
        timeout = args.leave_after if args.leave_after > 0 else None
        await asyncio.wait(waits, timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
        reason = "disconnected by the server" if disconnected.is_set() else (
            "stopped" if stop.is_set() else "leave-after elapsed")
        for wait in waits:
            wait.cancel()
    except Exception as error:
        say("error", error=repr(error))
        reason = "error"
    stop.set()
    for task in tasks:
        try:
            await asyncio.wait_for(task, 5)
        except (asyncio.TimeoutError, Exception):
            task.cancel()
    try:
        await asyncio.wait_for(room.disconnect(), 10)
    except (asyncio.TimeoutError, Exception):
        pass
    say("left", reason=reason)
    return 1 if reason == "error" else 0


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--url", required=True, help="ws://HOST:PORT of the server")
    parser.add_argument("--token", help="an access token (else LIVEKIT_TOKEN, else minted from the key)")
    parser.add_argument("--api-key", help="with LIVEKIT_API_SECRET in the environment: mint a token")
    parser.add_argument("--identity", default="presenter")
    parser.add_argument("--name", default="")
    parser.add_argument("--room", default="Studio Call")
    parser.add_argument("--width", type=int, default=320)
    parser.add_argument("--height", type=int, default=180)
    parser.add_argument("--fps", type=float, default=30.0)
    parser.add_argument("--no-video", dest="video", action="store_false")
    parser.add_argument("--no-audio", dest="audio", action="store_false")
    parser.add_argument("--video-name", default="camera")
    parser.add_argument("--audio-name", default="microphone")
    parser.add_argument("--frequency", type=float, default=440.0)
    parser.add_argument("--channels", type=int, default=1, choices=(1, 2))
    parser.add_argument("--unnamed", action="store_true", help="tracks named '', as a browser names them")
    parser.add_argument("--screen-share", action="store_true", help="a screen share beside the camera")
    parser.add_argument("--screen-colour", default="ff8000", help="the screen share's colour, RRGGBB")
    parser.add_argument("--still", action="store_true", help="bars that do not move")
    parser.add_argument("--simulcast", action="store_true",
                        help="the SDK's default simulcast layers and bit rates instead of one layer")
    parser.add_argument("--video-source", choices=("camera", "screen_share"), default="camera")
    parser.add_argument("--mute-video-after", type=float, default=0.0, help="seconds after publishing; 0: never")
    parser.add_argument("--mute-for", type=float, default=2.0, help="seconds the video stays muted")
    parser.add_argument("--flash", action="store_true", help="a white frame and a beep once a second")
    parser.add_argument("--flash-frames", type=int, default=1, help="frames a flash lasts")
    parser.add_argument("--flash-every", type=float, default=1.0, help="seconds from one flash to the next")
    parser.add_argument("--code", action="store_true", help="each frame's number drawn into it")
    parser.add_argument("--mark", type=int, help="this number drawn into every frame, as --code draws")
    parser.add_argument("--capture-log", help="a file for each frame's and beep's capture time")
    parser.add_argument("--audio-queue-ms", type=int, default=100,
                        help="how much sound the SDK's audio source may hold before sending it")
    parser.add_argument("--delay", type=float, default=0.0, help="seconds to wait before joining")
    parser.add_argument("--leave-after", type=float, default=0.0, help="seconds after joining; 0: stay")
    parser.add_argument("--connect-timeout", type=float, default=10.0)
    parser.add_argument("--stdin-leash", action="store_true", help="leave when standard input closes")
    args = parser.parse_args(argv)
    if not args.token and not os.environ.get("LIVEKIT_TOKEN") and not (
            args.api_key and os.environ.get("LIVEKIT_API_SECRET")):
        parser.error("give --token, LIVEKIT_TOKEN, or --api-key with LIVEKIT_API_SECRET")
    if args.width <= 0 or args.height <= 0 or args.fps <= 0 or args.flash_frames <= 0 or args.flash_every <= 0:
        parser.error("width, height, fps, flash frames and the flash period must be positive")
    if (args.code or args.mark is not None) and args.width < CODE_CELLS:
        parser.error(f"--code and --mark need a picture at least {CODE_CELLS} pixels wide")
    if args.mark is not None and not 0 <= args.mark < 1 << CODE_BITS:
        parser.error(f"--mark is a number from 0 to {(1 << CODE_BITS) - 1}")
    if len(args.screen_colour) != 6 or any(c not in "0123456789abcdefABCDEF" for c in args.screen_colour):
        parser.error("--screen-colour is six hex digits, RRGGBB")
    return args


def main(argv):
    args = parse(argv)
    try:
        return asyncio.run(run(args))
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    stack.exit_with(main(sys.argv[1:]))
