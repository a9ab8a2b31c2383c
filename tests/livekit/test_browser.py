"""Guests as real meetings publish them, against the real server: a browser
guest (browser.py: Chromium on LiveKit's JavaScript SDK) with unnamed tracks,
camera and microphone muted and unmuted, a screen share, and leaving; the
a browser guest's stereo tone; the Python publishers' unnamed tracks and
screen share; and the
browser guest through stack.py's command line. A viewer on LiveKit's Python
SDK checks what arrives.

  test_browser.py [--work DIR] [--only NAME]
  test_browser.py --measure     frame rates of screen shares, for choosing
                                how long a picture may go without frames
"""

import asyncio
import json
import os
import subprocess
import sys
import time

import stack

if __name__ == "__main__":
    stack.reexec_in_livekit_env(__file__)

import numpy as np  # noqa: E402

import browser  # noqa: E402
from test_stack import check_bars  # noqa: E402
from viewer import Viewer, channel_tones, check_plain_room_service  # noqa: E402

ROOM = "Browser Room"


def log(message):
    print(f"[test_browser {time.strftime('%H:%M:%S')}] {message}", flush=True)


def changed_pixels(a, b, by=40):
    """How many pixels differ by more than `by` levels in some channel."""
    if a.shape != b.shape:
        return a.size
    return int((np.abs(a - b).max(axis=2) > by).sum())


def tracks_by_source(participant):
    return {t["source"]: t for t in participant["tracks"]}


async def listed(lk, predicate, what):
    """wait_track for the browser guest of ROOM, without holding up the
    viewer's loop."""
    return await asyncio.to_thread(wait_track, lk, ROOM, "guest", predicate, what)


def wait_track(lk, room, identity, predicate, what, timeout=20):
    """The participant's tracks ({source: track}) once predicate holds."""
    found = lk.server.wait_participants(room, lambda ps: any(
        p["identity"] == identity and predicate(tracks_by_source(p)) for p in ps), timeout)
    log(f"{identity}: {what}")
    return tracks_by_source(next(p for p in found if p["identity"] == identity))


async def browser_case(lk):
    guest = lk.browser("guest", ROOM, name="Browser Guest")
    # The server hands out its loopback STUN entry and nothing else: no name
    # of the outside world for the browser to resolve.
    ice = guest.evaluate("guest.iceServers()")
    assert ice and all(url.startswith("stun:127.0.0.1:") for url in ice), ice

    tracks = wait_track(lk, ROOM, "guest", lambda t: {"CAMERA", "MICROPHONE"} <= set(t),
                        "camera and microphone listed")
    camera, microphone = tracks["CAMERA"], tracks["MICROPHONE"]
    assert camera["name"] == "" and microphone["name"] == "", tracks
    assert camera["type"] == "VIDEO" and microphone["type"] == "AUDIO", tracks
    # The SDK's default capture (1280x720) in its default simulcast layers.
    assert len(camera["layers"]) >= 2 and camera["layers"][-1] == [1280, 720], camera
    log(f"camera layers {camera['layers']}")
    assert not camera["muted"] and not microphone["muted"], tracks
    assert camera["sid"] != microphone["sid"]

    async with Viewer(lk.server.url, lk.server.token("checker", ROOM)) as viewer:
        await viewer.wait_for("the browser's camera", lambda: len(viewer.frames_of("guest", "camera")) >= 30, 20)
        assert viewer.sid("guest", "camera") == camera["sid"], (viewer.sources, camera)
        frames = viewer.frames_of("guest", "camera")
        first, last = frames[-30][1], frames[-1][1]
        log(f"camera: {last.shape[1]}x{last.shape[0]}, {changed_pixels(first, last)} pixels changed in 29 frames")
        # The fake camera's clock turns: the picture moves.
        assert changed_pixels(first, last) > 50, "the browser's camera does not move"
        await viewer.wait_for("the browser's microphone", lambda: len(viewer.audio.get(microphone["sid"], [])) >= 50,
                              10)

        # Camera off: the publication stays and is muted; the viewer hears
        # of it and its frames stop.
        await asyncio.to_thread(guest.camera, False)
        tracks = await listed(lk, lambda t: t.get("CAMERA", {}).get("muted"), "camera muted")
        assert tracks["CAMERA"]["sid"] == camera["sid"] and not tracks["MICROPHONE"]["muted"], tracks
        await viewer.wait_for("the camera's mute event", lambda: (camera["sid"], True) in
                              [(sid, muted) for _, who, sid, muted in viewer.mutes if who == "guest"], 10)
        muted_at = viewer.counts[camera["sid"]]
        await asyncio.sleep(1.0)
        during = viewer.counts[camera["sid"]] - muted_at
        log(f"camera off: {during} frames in the second after the mute")
        assert during <= 3, f"{during} frames arrived a second after the camera went off"

        await asyncio.to_thread(guest.camera, True)
        await listed(lk, lambda t: not t.get("CAMERA", {}).get("muted", True), "camera unmuted")
        back = viewer.counts[camera["sid"]]
        await viewer.wait_for("frames after camera on", lambda: viewer.counts[camera["sid"]] >= back + 15, 10)
        assert (camera["sid"], False) in [(sid, muted) for _, _, sid, muted in viewer.mutes]

        await asyncio.to_thread(guest.microphone, False)
        tracks = await listed(lk, lambda t: t.get("MICROPHONE", {}).get("muted"), "microphone muted")
        assert not tracks["CAMERA"]["muted"], tracks
        await asyncio.to_thread(guest.microphone, True)
        await listed(lk, lambda t: not t.get("MICROPHONE", {}).get("muted", True), "microphone unmuted")

        # A screen share beside the camera, unnamed too: only its sid and
        # its source tell the two pictures apart.
        await asyncio.to_thread(guest.screen_share, True)
        tracks = await listed(lk, lambda t: "SCREEN_SHARE" in t, "screen share listed")
        screen = tracks["SCREEN_SHARE"]
        assert screen["name"] == "" and screen["type"] == "VIDEO" and screen["sid"] != camera["sid"], tracks
        await viewer.wait_for("the screen share's pictures",
                              lambda: len(viewer.frames_of("guest", "screen_share")) >= 10, 20)
        assert viewer.sid("guest", "screen_share") == screen["sid"]
        shared = viewer.frames_of("guest", "screen_share")[-1][1]
        log(f"screen share: {shared.shape[1]}x{shared.shape[0]}, layers {screen['layers']}")
        await asyncio.to_thread(guest.screen_share, False)
        await listed(lk, lambda t: "SCREEN_SHARE" not in t and "CAMERA" in t, "screen share ended")

        # Leaving says goodbye: the server drops the guest at once.
        await asyncio.to_thread(guest.leave)
        await asyncio.to_thread(lk.server.wait_participants, ROOM,
                                lambda ps: "guest" not in {p["identity"] for p in ps}, 10)
    assert {"published", "muted", "unmuted", "unpublished", "disconnected"} <= {e["event"] for e in guest.events()}
    log("browser guest: unnamed tracks, simulcast, mutes, screen share, leave: ok")


async def stereo_case(lk):
    """A stereo guest. LiveKit's Python SDK (1.1.13) cannot publish one: its
    engine never marks a track stereo, so the server negotiates mono Opus
    and a two-channel source arrives downmixed. The browser's SDK marks a
    two-channel track stereo and sends it so (Opus stereo=1, 2 channels).

    Receiving it takes the engine's single peer connection: with the
    default two (one to publish, one to subscribe) the engine's answer for
    the subscriber asks for no stereo, and two channels arrive that both
    hold the downmix."""
    guest = lk.browser("stereo", ROOM, name="Stereo Guest", camera=False, stereo=(440, 880))
    microphone = wait_track(lk, ROOM, "stereo", lambda t: "MICROPHONE" in t, "stereo tone listed")["MICROPHONE"]
    assert microphone["stereo"] and microphone["name"] == "", microphone
    heard = {}
    for single in (True, False):
        token = lk.server.token(f"checker-{int(single)}", ROOM)
        async with Viewer(lk.server.url, token, channels=2, single_peer_connection=single) as viewer:
            await viewer.wait_for("a second of the tone", lambda: len(viewer.audio.get(microphone["sid"], [])) >= 100,
                                  20)
            heard[single] = channel_tones(viewer.audio[microphone["sid"]])
        log(f"{'one peer connection' if single else 'two peer connections'}: "
            + ", ".join(f"{f:.1f} Hz at {level:.1f} dBFS" for f, level in heard[single]))
    tones = heard[True]
    assert len(tones) == 2, tones
    for (frequency, level), expected in zip(tones, (440, 880)):
        assert abs(frequency - expected) < 8 and -15 < level < -9, tones
    guest.stop()
    log("stereo guest: 440 Hz left, 880 Hz right: ok")


async def python_case(lk):
    unnamed = lk.publish("unnamed", ROOM, name="Unnamed", unnamed=True)
    presenter = lk.publish("presenter", ROOM, name="Presenter", screen_share=True, screen_colour="ff8000")
    listed = lk.server.wait_participants(ROOM, lambda ps: sum(len(p["tracks"]) for p in ps) == 5)
    by_identity = {p["identity"]: tracks_by_source(p) for p in listed}
    assert {s: t["name"] for s, t in by_identity["unnamed"].items()} == {"CAMERA": "", "MICROPHONE": ""}, listed
    assert set(by_identity["presenter"]) == {"CAMERA", "MICROPHONE", "SCREEN_SHARE"}, listed
    assert by_identity["presenter"]["SCREEN_SHARE"]["name"] == "screen"
    check_plain_room_service(lk.server, ROOM, listed)

    async with Viewer(lk.server.url, lk.server.token("checker", ROOM)) as viewer:
        await viewer.wait_for("every picture", lambda: len(viewer.frames_of("unnamed", "camera")) >= 10
                              and len(viewer.frames_of("presenter", "screen_share")) >= 10
                              and len(viewer.frames_of("presenter", "camera")) >= 10, 20)
        check_bars(viewer.frames_of("unnamed", "camera")[-1][1])
        check_bars(viewer.frames_of("presenter", "camera")[-1][1])
        shared = viewer.frames_of("presenter", "screen_share")[-1][1]
        assert shared.shape == (360, 640, 3), shared.shape
        middle = np.median(shared[40:-40, 40:-40].reshape(-1, 3), axis=0)
        assert np.abs(middle - (0xFF, 0x80, 0x00)).max() <= 24, middle
    for publisher in (unnamed, presenter):
        publisher.stop()
    log("python publishers: unnamed tracks, screen share beside the camera: ok")


async def cli_case(work):
    command = [sys.executable, os.path.join(stack.HERE, "stack.py")]
    serve = subprocess.Popen(command + ["serve", "--work", os.path.join(work, "cli-server"), "--room", ROOM,
                                        "--publisher", json.dumps({"identity": "guest", "browser": True,
                                                                   "microphone": False})],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             preexec_fn=stack._die_with_parent)
    loop = asyncio.get_running_loop()

    async def line():
        return json.loads(await asyncio.wait_for(loop.run_in_executor(None, serve.stdout.readline), 90))

    async def ask(identity, name):
        serve.stdin.write(json.dumps({"identity": identity, "command": name}) + "\n")
        serve.stdin.flush()
        return await line()

    try:
        info = await line()
        assert [(p["identity"], p.get("browser")) for p in info["publishers"]] == [("guest", True)], info
        rooms = stack.RoomService(info["http_url"], info["api_key"], info["api_secret"])

        async def camera_listed(muted):
            # The server lists a track once its media flows.
            deadline = time.monotonic() + 10
            while True:
                tracks = [t for p in await asyncio.to_thread(rooms.list_participants, ROOM) for t in p["tracks"]]
                if [t for t in tracks if t["source"] == "CAMERA" and t["muted"] == muted]:
                    return
                assert time.monotonic() < deadline, tracks
                await asyncio.sleep(0.2)

        await camera_listed(False)
        answer = await ask("guest", "camera-off")
        assert answer["ok"] and [t["muted"] for t in answer["result"] if t["source"] == "camera"] == [True], answer
        await camera_listed(True)
        for wrong, error in ((("nobody", "leave"), "no browser guest"), (("guest", "dance"), "unknown")):
            answer = await ask(*wrong)
            assert not answer["ok"] and error in answer["error"], answer
        assert (await ask("guest", "leave"))["ok"]
        serve.stdin.close()
        assert serve.wait(30) == 0
    finally:
        if serve.poll() is None:
            serve.kill()
            serve.wait(10)
    log("command line: a browser guest started and commanded: ok")


async def measure(lk):
    """What a screen share sends when nothing on it moves (a still page),
    beside the browser's own fake screen (which moves): frames a second sent
    by the browser, per simulcast layer, and received by a viewer, over 10 s."""
    guest = lk.browser("sharer", ROOM, camera=False, microphone=False)
    kinds = {}
    for kind, share in (("fake screen (moving)", guest.screen_share), ("still page", guest.still_share)):
        known = set(kinds)
        kinds.update({t["sid"]: kind for t in await asyncio.to_thread(share, True) if t["sid"] not in known})
    async with Viewer(lk.server.url, lk.server.token("counter", ROOM)) as viewer:
        await asyncio.sleep(3)
        sent, received, start = await asyncio.to_thread(guest.frames_sent), dict(viewer.counts), time.monotonic()
        await asyncio.sleep(10)
        sent_after, received_after = await asyncio.to_thread(guest.frames_sent), dict(viewer.counts)
        seconds = time.monotonic() - start
    for sid, kind in kinds.items():
        layers = {rid: (frames - sent[sid]["layers"].get(rid, 0)) / seconds
                  for rid, frames in sent_after[sid]["layers"].items()}
        log(f"{kind}: sent a second, by layer: "
            + ", ".join(f"{rid or '-'} {rate:.1f}" for rid, rate in sorted(layers.items()))
            + f"; received {(received_after.get(sid, 0) - received.get(sid, 0)) / seconds:.1f} a second "
            f"({received_after.get(sid, 0)} frames since it was published)")


CASES = {"browser": browser_case, "stereo": stereo_case, "python": python_case}
OWN_CASES = {"cli": cli_case}  # starts its own stack through the command line


def main(argv):
    parser = stack.case_arguments("browser", {**CASES, **OWN_CASES})
    parser.add_argument("--measure", action="store_true")
    args = parser.parse_args(argv)
    if not args.measure:
        return stack.run_cases(args, CASES, OWN_CASES)

    async def run():
        with stack.Stack(os.path.join(args.work, "measure")) as lk:
            await measure(lk)

    os.makedirs(args.work, exist_ok=True)
    asyncio.run(run())
    print("ok")
    return 0


if __name__ == "__main__":
    stack.exit_with(main(sys.argv[1:]))
