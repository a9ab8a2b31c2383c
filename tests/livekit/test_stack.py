"""stack.py and publisher.py against the real server, seen by a viewer that
uses LiveKit's Python SDK: the bars' colours and motion, the tones, late and
leaving participants, the room service, the flash mode's pairs of white frame
and beep, and the command line.

  test_stack.py [--work DIR] [--only NAME]
"""

import asyncio
import json
import os
import subprocess
import sys
import time

import stack

if __name__ == "__main__":
    # numpy and LiveKit's SDK live in the environment of scripts/livekit-env.
    stack.reexec_in_livekit_env(__file__)

import numpy as np  # noqa: E402

from viewer import Viewer, channel_tones, check_plain_room_service  # noqa: E402

ROOM = "Studio Call"
# 0xRRGGBB, the publisher's order.
BARS = [0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000]
BAR_RGB = np.array([(c >> 16 & 255, c >> 8 & 255, c & 255) for c in BARS], dtype=np.int32)
# The pictures here are small: room for 90 of each, and 30 s of sound.
KEEP = dict(keep=90, keep_audio=3000)


def log(message):
    print(f"[test_stack {time.strftime('%H:%M:%S')}] {message}", flush=True)


def bar_sequence(row):
    """The colours of one row as bar indices, runs merged; short runs (the
    codec's edges) left out."""
    distance = ((row[:, None, :] - BAR_RGB[None, :, :]) ** 2).sum(axis=2)
    nearest = distance.argmin(axis=1)
    runs = []
    start = 0
    for x in range(1, len(nearest) + 1):
        if x == len(nearest) or nearest[x] != nearest[start]:
            runs.append((int(nearest[start]), x - start, start))
            start = x
    return [(index, length, at) for index, length, at in runs if length >= 6]


def check_bars(frame):
    """The middle row holds the eight bars in order, as a rotation (they
    move); returns the first bar's start, for comparing frames."""
    runs = bar_sequence(frame[frame.shape[0] // 2])
    order = [index for index, _, _ in runs]
    # A bar cut by the frame's edge shows at both ends, or, in a narrow
    # picture, at neither.
    if len(order) > 1 and order[0] == order[-1]:
        order = order[:-1]
    assert len(order) >= 7 and all((a + 1) % 8 == b for a, b in zip(order, order[1:])), \
        f"bars out of order: {runs}"
    for index, length, at in runs:
        # Away from the edges the colour is within a few levels.
        middle = frame[frame.shape[0] // 2, at + length // 2]
        assert np.abs(middle - BAR_RGB[index]).max() <= 24, f"bar {index}: {middle.tolist()}"
    zero = [at for index, _, at in runs if index == 0]
    return zero[0] if zero else None


async def media_case(lk):
    presenter = lk.publish("presenter", ROOM, name="Presenter")
    voice = lk.publish("voice", ROOM, name="Voice Guest", video=False, frequency=660, channels=2)
    late = lk.publish("late", ROOM, name="Late Guest", audio=False, width=64, height=36, fps=10,
                      delay=1.5, leave_after=3)
    listed = lk.server.wait_participants(ROOM, lambda ps: sum(len(p["tracks"]) for p in ps) == 3)
    by_identity = {p["identity"]: p for p in listed}
    assert set(by_identity) == {"presenter", "voice"}, listed
    assert sorted((t["type"], t["name"]) for t in by_identity["presenter"]["tracks"]) == \
        [("AUDIO", "microphone"), ("VIDEO", "camera")], listed
    assert [t["type"] for t in by_identity["voice"]["tracks"]] == ["AUDIO"], listed
    assert by_identity["presenter"]["name"] == "Presenter" and by_identity["presenter"]["permission"]["can_publish"]
    check_plain_room_service(lk.server, ROOM, listed)

    async with Viewer(lk.server.url, lk.server.token("checker", ROOM), **KEEP) as viewer:
        await viewer.wait_for("the presenter's pictures and both tones",
                              lambda: len(viewer.frames_of("presenter")) >= 45
                              and len(viewer.audio_of("presenter")) >= 100
                              and len(viewer.audio_of("voice")) >= 100, 20)
        # Past the first second, at the asked rate (the SDK's preset for
        # small pictures would halve it).
        await asyncio.sleep(max(0.0, viewer.frames_of("presenter")[0][0] + 1.0 - time.monotonic()))
        await viewer.wait_for("60 more pictures", lambda: len(viewer.frames_of("presenter")) >= 90, 10)
        frames = viewer.frames_of("presenter")
        rate = 59 / (frames[-1][0] - frames[-60][0])
        log(f"presenter: {rate:.1f} pictures a second")
        assert rate > 0.6 * 30, rate
        first, last = frames[-31][1], frames[-1][1]
        assert first.shape == (180, 320, 3), first.shape
        start_a, start_b = check_bars(first), check_bars(last)
        # One pixel a frame: thirty frames later the bars stand elsewhere.
        assert start_a != start_b, "the bars do not move"
        for identity, expected, channels in (("presenter", 440, 1), ("voice", 660, 2)):
            frequency, level = channel_tones(viewer.audio_of(identity))[0]
            log(f"{identity}: {frequency:.1f} Hz at {level:.1f} dBFS, {viewer.audio_of(identity)[-1][3]} channel(s)")
            assert abs(frequency - expected) < 8, (identity, frequency)
            assert -15 < level < -9, (identity, level)
            assert viewer.audio_of(identity)[-1][3] in (1, channels)
        await viewer.wait_for("the late guest's picture", lambda: len(viewer.frames_of("late")) >= 5, 15)
        assert viewer.frames_of("late")[-1][1].shape == (36, 64, 3)
        check_bars(viewer.frames_of("late")[-1][1])
    left = late.wait_left(15)
    assert left["reason"] == "leave-after elapsed", left
    lk.server.wait_participants(ROOM, lambda ps: "late" not in {p["identity"] for p in ps})

    lk.server.delete_room(ROOM)
    for publisher in (presenter, voice):
        assert publisher.wait_left(15)["reason"] == "disconnected by the server"
    assert lk.server.list_participants(ROOM) == []
    log("media: bars, motion, tones, late guest, room service: ok")


def onsets(times, lit, min_gap=0.5):
    """Times at which lit turns true after being false, one per flash. A
    stream's first frames are no onset: the first picture a viewer decodes
    comes when the stream starts, here a flash's white frame half a second
    after its beep, not at the flash's time."""
    found = []
    dark_before = False
    for t, on in zip(times, lit):
        if on and dark_before and (not found or t - found[-1] > min_gap):
            found.append(t)
        dark_before = not on
    return found


async def flash_case(lk):
    capture = os.path.join(lk.server.work, "flasher-capture.log")
    lk.publish("flasher", "Flash Room", name="Flasher", flash=True, flash_frames=2, capture_log=capture)

    def seen(viewer):
        frames = viewer.frames_of("flasher")
        chunks = viewer.audio_of("flasher")
        white = onsets([t for t, _ in frames], [f.mean() > 128 for _, f in frames])
        beeps = onsets([t for t, *_ in chunks],
                       [np.sqrt(np.mean(c[1].astype(np.float64) ** 2)) > 1000 for _, c, _, _ in chunks])
        return frames, white, beeps

    async with Viewer(lk.server.url, lk.server.token("measurer", "Flash Room"), keep=400, keep_audio=3000) as viewer:
        await viewer.wait_for("five seconds of flashes", lambda: len(viewer.frames_of("flasher")) >= 150, 25)
        # A publisher stalled by a busy machine skips what fell due meanwhile
        # (a flash, or a beep): wait for four of each, bounded.
        deadline = time.monotonic() + 15
        frames, white, beeps = seen(viewer)
        while (len(white) < 4 or len(beeps) < 4) and time.monotonic() < deadline:
            await asyncio.sleep(0.5)
            frames, white, beeps = seen(viewer)
    dark = sum(1 for _, f in frames if f.mean() < 40)
    assert dark > len(frames) * 0.8, f"{dark} of {len(frames)} frames dark"
    assert len(white) >= 4 and len(beeps) >= 4, (white, beeps)
    for series in (white, beeps):
        # Whole seconds apart: one, or more where a stall skipped a flash.
        # These are arrival times, which a busy machine delays by up to a
        # few hundred ms; within half a second no flash is taken for another.
        gaps = np.diff(series)
        assert np.all((np.abs(gaps - np.rint(gaps)) < 0.45) & (np.rint(gaps) >= 1)), \
            f"flashes not whole seconds apart: {gaps}"
    # Each white frame has its beep, where the publisher sent one (its log of
    # beeps is on this clock); the difference is the receiver's drift. (The
    # recording ends at a frame, so its last flash may lack its beep.)
    with open(capture) as f:
        sent = [int(line.split()[1]) / 1e9 for line in f if line.startswith("b ")]
    offsets = [min((w - b for b in beeps), key=abs) for w in white
               if w < beeps[-1] + 0.5 and any(w - 0.6 < b <= w + 0.1 for b in sent)]
    assert len(offsets) >= 3 and all(abs(o) < 0.5 for o in offsets), (offsets, white, beeps, sent)
    log(f"flash: {len(white)} white frames, {len(beeps)} beeps; picture later than sound by "
        f"{1000 * np.mean(offsets):+.0f} ms on average (spread {1000 * np.ptp(offsets):.0f} ms)")


async def cli_case(work):
    command = [sys.executable, os.path.join(stack.HERE, "stack.py")]
    serve = subprocess.Popen(command + ["serve", "--work", os.path.join(work, "cli-server"), "--room", "CLI Room",
                                        "--publisher", json.dumps({"identity": "cli-pub", "audio": False}),
                                        "--viewer", "cli-viewer"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=stack._die_with_parent)
    try:
        line = await asyncio.wait_for(asyncio.get_running_loop().run_in_executor(None, serve.stdout.readline), 60)
        info = json.loads(line)
        assert info["url"].startswith("ws://127.0.0.1:") and info["http_url"].startswith("http://127.0.0.1:"), info
        assert [(p["identity"], p["room"]) for p in info["publishers"]] == [("cli-pub", "CLI Room")], info
        token = info["tokens"][0]
        _, claims = stack.decode_token(token["token"], info["api_secret"])
        assert claims["sub"] == "cli-viewer" and claims["video"]["room"] == "CLI Room", claims

        env = dict(os.environ, LIVEKIT_API_SECRET=info["api_secret"])
        keys = ["--api-key", info["api_key"]]
        minted = subprocess.run(command + ["token", *keys, "--identity", "x", "--room", "CLI Room", "--publish"],
                                env=env, capture_output=True, text=True, timeout=30, check=True).stdout.strip()
        assert stack.decode_token(minted, info["api_secret"])[1]["video"]["canPublish"] is True
        published = subprocess.run(command + ["publish", "--url", info["url"], *keys, "--identity", "cli-voice",
                                              "--room", "CLI Room", "--no-video", "--leave-after", "1.5"],
                                   env=env, capture_output=True, text=True, timeout=60)
        events = [json.loads(line)["event"] for line in published.stdout.splitlines()]
        assert published.returncode == 0 and events == ["joined", "published", "left"], (events, published.stderr)

        async with Viewer(info["url"], token["token"], **KEEP) as viewer:
            await viewer.wait_for("the CLI publisher", lambda: len(viewer.frames_of("cli-pub")) >= 10, 20)
            check_bars(viewer.frames_of("cli-pub")[-1][1])
            listed = json.loads(subprocess.run(
                command + ["participants", "--http-url", info["http_url"], *keys, "--room", "CLI Room"],
                env=env, capture_output=True, text=True, timeout=30, check=True).stdout)
            assert sorted(p["identity"] for p in listed) == ["cli-pub", "cli-viewer"], listed
        # Closing its standard input ends the whole stack.
        serve.stdin.close()
        assert serve.wait(30) == 0
        try:
            stack.RoomService(info["http_url"], info["api_key"], info["api_secret"], use_sdk=False).list_participants("x")
            raise AssertionError("the server outlived stack.py serve")
        except OSError:
            pass
    finally:
        if serve.poll() is None:
            serve.kill()
            serve.wait(10)
    log("command line: serve, token, publish, participants: ok")


CASES = {"media": media_case, "flash": flash_case}
OWN_CASES = {"cli": cli_case}  # starts its own stack through the command line


def main(argv):
    args = stack.case_arguments("stack", {**CASES, **OWN_CASES}).parse_args(argv)
    return stack.run_cases(args, CASES, OWN_CASES)


if __name__ == "__main__":
    stack.exit_with(main(sys.argv[1:]))
