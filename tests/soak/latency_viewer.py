"""The control of nerla-soak's latency figures: LiveKit's own Python SDK
receiving the --code publisher's stream in the same run, on the same engine.

Joins the room with the token in LIVEKIT_TOKEN, takes every video track in
RGBA (as the module asks) and every audio track at 48 kHz mono, and writes
to --out, one line each, in nanoseconds of CLOCK_MONOTONIC (the publisher's
and OBS's clock):

    v NUMBER NS   a frame whose code reads NUMBER (modulo 4096) arrived
    b NS          a beep's first loud sample, at the place in its frame
                  that a source stamped on arrival gives it

Runs until standard input closes or SIGTERM; "joined" on standard output
once it is in the room.
"""

import argparse
import asyncio
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "livekit"))
import stack  # noqa: E402

stack.reexec_in_livekit_env(__file__)

import numpy as np  # noqa: E402
from livekit import rtc  # noqa: E402

CODE_BITS = 12
QUIET_NS = 300_000_000
LOUD = 0.05 * 32767


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def read_code(rgba, width, height):
    """The frame's number, or None when its cells do not read as a number
    and its inverse."""
    y = height // 4
    cells = 2 * CODE_BITS
    xs = [(2 * i + 1) * width // (2 * cells) for i in range(cells)]
    row = rgba[y]
    bits = [int(row[x, 0]) > 128 for x in xs]
    if any(a == b for a, b in zip(bits[:CODE_BITS], bits[CODE_BITS:])):
        return None
    value = 0
    for b in bits[:CODE_BITS]:
        value = value << 1 | int(b)
    return value


async def take_video(track, out):
    stream = rtc.VideoStream(track, format=rtc.VideoBufferType.RGBA)
    async for event in stream:
        at = now_ns()
        frame = event.frame
        pixels = np.frombuffer(frame.data, dtype=np.uint8).reshape(frame.height, frame.width, 4)
        code = read_code(pixels, frame.width, frame.height)
        if code is not None:
            out.write(f"v {code} {at}\n")


async def take_audio(track, out):
    stream = rtc.AudioStream(track, sample_rate=48000, num_channels=1)
    last_loud = 0
    async for event in stream:
        at = now_ns()
        samples = np.frombuffer(event.frame.data, dtype=np.int16)
        loud = np.flatnonzero(np.abs(samples.astype(np.int32)) > LOUD)
        for i in loud:
            t = at + int(i) * 1_000_000_000 // 48000
            if last_loud == 0 or t - last_loud > QUIET_NS:
                out.write(f"b {t}\n")
            last_loud = t


async def run(args):
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for number in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(number, stop.set)

    def on_stdin():
        if not os.read(sys.stdin.fileno(), 4096):
            loop.remove_reader(sys.stdin.fileno())
            stop.set()
    loop.add_reader(sys.stdin.fileno(), on_stdin)

    out = open(args.out, "w", buffering=1)
    room = rtc.Room()
    tasks = []

    def on_subscribed(track, *_):
        if track.kind == rtc.TrackKind.KIND_VIDEO:
            tasks.append(asyncio.ensure_future(take_video(track, out)))
        elif track.kind == rtc.TrackKind.KIND_AUDIO:
            tasks.append(asyncio.ensure_future(take_audio(track, out)))
    room.on("track_subscribed", on_subscribed)
    try:
        await asyncio.wait_for(room.connect(args.url, os.environ["LIVEKIT_TOKEN"],
                                            rtc.RoomOptions(auto_subscribe=True)), 30)
    except Exception as error:
        sys.stdout.write(f"error connect failed: {error!r}\n")
        sys.stdout.flush()
        return 1
    sys.stdout.write("joined\n")
    sys.stdout.flush()
    await stop.wait()
    for task in tasks:
        task.cancel()
    try:
        await asyncio.wait_for(room.disconnect(), 10)
    except (asyncio.TimeoutError, Exception):
        pass
    out.close()
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--url", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    stack.exit_with(asyncio.run(run(args)))


if __name__ == "__main__":
    main()
