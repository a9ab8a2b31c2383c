"""The demo behind scripts/demo: OBS Studio with a Nerla source in its scene,
a development access service and a meeting with two participants (a
presenter with colour bars and a tone, an audio-only guest).

  --livekit   the meeting runs on a real LiveKit server (tests/livekit) with
              two publishing participants, and the service mints real access
              tokens; the installed module must be built on the engine.
              Without it, the LiveKit stand-in plays the meeting.
  --show      OBS opens on the current display, the source is set up and
              waits for Connect; ends when OBS is closed (or on Ctrl-C).
  (default)   headless: own Xvfb, connects, picks the presenter, writes
              scene.png and summary.txt into --out.
"""

import argparse
import json
import os
import sys

import harness
from harness import log

sys.path.insert(0, os.path.join(os.path.dirname(harness.HERE), "livekit"))
import stack  # noqa: E402

SOURCE = "Nerla Meeting"
ROOM = "Studio Call"


def start_meeting(root):
    """A real server with the meeting's two participants, and the service's
    meetings file and options for it: (stack, meetings file, service options)."""
    lk = stack.Stack(os.path.join(root, "livekit")).start()
    log(f"LiveKit server on {lk.server.url}")
    lk.publish("presenter", ROOM, name="Presenter")
    lk.publish("voice", ROOM, name="Voice Guest", video=False, frequency=660)
    log("publishing: Presenter (colour bars, 440 Hz), Voice Guest (660 Hz, no picture)")
    meetings = {"meetings": [{
        "code": "studio-call", "mintToken": True, "room": ROOM, "wsUrl": lk.server.url,
        "sources": [{"identity": "presenter", "name": "Presenter", "isOnline": True},
                    {"identity": "voice", "name": "Voice Guest", "isOnline": True},
                    {"identity": "absent", "name": "Absent Guest", "isOnline": False}]}]}
    meetings_path = os.path.join(root, "meetings.json")
    with open(meetings_path, "w") as f:
        json.dump(meetings, f, indent=1)
    secret_path = os.path.join(root, "livekit-secret")
    # The service reads the secret from a file of the owner's only.
    fd = os.open(secret_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(lk.server.api_secret + "\n")
    return lk, meetings_path, ["--api-key", lk.server.api_key, "--api-secret-file", secret_path]


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="the throw-away OBS home, plug-in installed in it")
    parser.add_argument("--dev-service", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--show", action="store_true")
    parser.add_argument("--livekit", action="store_true", help="a real LiveKit server instead of the stand-in")
    parser.add_argument("--module", help="with --data: copy this module and --libraries into a fresh --root")
    parser.add_argument("--libraries", nargs="*", default=[], help="the backend's libraries, beside the module")
    parser.add_argument("--data", help="the module's data folder, with --module")
    args = parser.parse_args(argv)

    plugin = {"module": args.module, "libraries": args.libraries, "data": args.data} if args.module else None
    session = harness.Session(args.root, plugin=plugin, dev_service=args.dev_service, own_display=not args.show,
                              fresh=plugin is not None, real_livekit=args.livekit)
    harness._sessions.append(session)
    session.prepare()
    lk = None
    if args.livekit:
        lk, session.meetings, session.service_args = start_meeting(args.root)
    else:
        session.meetings = os.path.join(harness.DATA, "meetings.json")
        session.scenario = os.path.join(harness.DATA, "scenario.json")
    session.start_display()
    session.start_service()
    link = harness.meeting_link(session.service_port, "studio-call")
    session.scene_inputs = [{"name": SOURCE, "id": "nerla_livekit_source",
                             "settings": {"meeting_link": link, "participant_name": "OBS Demo"}}]
    session.write_scene_collection()
    session.start_obs()
    session.wait_log(r"^nerla-livekit loaded$", 20)

    if args.show:
        log(f"OBS is open. Select '{SOURCE}', open its Properties and press Connect;")
        log(f"the meeting link is {link}. Close OBS (or press Ctrl-C) to end the demo.")
        session.client.close()
        session.client = None
        session.processes["obs"].wait()
        session.stop()
        if lk:
            lk.stop()
        return 0

    os.makedirs(args.out, exist_ok=True)
    try:
        return headless_run(args, session, lk)
    except Exception:
        # What a failed run leaves for diagnosis.
        with open(os.path.join(args.out, "obs-log.txt"), "w") as f:
            f.write(session.log_text())
        log("failed; OBS's log is in obs-log.txt. The module's last lines:\n  "
            + "\n  ".join(session.module_lines()[-20:]))
        if lk:
            log("the LiveKit server's last lines:\n" + lk.server.log_tail(3000))
        raise


# The presenter's colour bars, 0xRRGGBB.
BARS = [0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000]


def check_bars(session):
    """How many of the bars' colours the scene's middle row shows, left to
    right in the pattern's order (a small picture, quick to decode; the
    stand-in's bars scroll, so the order may start at any bar); fails below
    seven (one may be cut at an edge) or when a bar is out of its place."""
    width, height, rows = session.screenshot_source("Scene", width=160)
    row = rows[height // 2]
    runs = []  # (bar, length) along the row
    for r, g, b, _ in row:
        index = next((i for i, colour in enumerate(BARS)
                      if max(abs(r - (colour >> 16)), abs(g - (colour >> 8 & 255)), abs(b - (colour & 255))) <= 48),
                     None)
        if runs and runs[-1][0] == index:
            runs[-1] = (index, runs[-1][1] + 1)
        else:
            runs.append((index, 1))
    # A pixel or two between bars may be a blend of both.
    order = [index for index, length in runs if index is not None and length > 2]
    found = set(order)
    if len(found) < 7:
        raise AssertionError(f"the scene shows {len(found)} of the bars' colours: {sorted(found)}")
    for left, right in zip(order, order[1:]):
        if right != (left + 1) % len(BARS):
            raise AssertionError(f"bar {right} follows bar {left} in the scene's middle row: {order}")
    return len(found)


def headless_run(args, session, lk):
    client = session.client
    mark = session.press(SOURCE, "connect")
    joined = session.wait_log(r"^nerla-livekit: joined room '.*'$", 30, after=mark).group(0)
    items = client.call("GetInputPropertiesListPropertyItems",
                        {"inputName": SOURCE, "propertyName": "source_identity"})["propertyItems"]
    client.call("SetInputSettings", {"inputName": SOURCE, "inputSettings": {"source_identity": "presenter"}})
    bound = session.wait_log(r"^nerla-livekit: bound 'presenter' .*$", 30, after=mark).group(0)
    rate_mark = session.mark()
    rate = session.wait_log(r"^nerla-livekit: ([\d.]+) video/s .*$", 30, after=rate_mark)
    if float(rate.group(1)) <= 0:
        raise AssertionError("no video arrives: " + rate.group(0))
    scene_png = os.path.join(args.out, "scene.png")
    with open(scene_png, "wb") as f:
        f.write(session.source_png("Scene", 1280, 720))

    bars = check_bars(session)

    participants = ", ".join(f"{i['itemName']} ({i['itemValue']})" for i in items if i["itemValue"])
    backend = f"a real LiveKit server ({lk.server.url})" if lk else "the LiveKit stand-in"
    summary = "\n".join([
        f"meeting on {backend}",
        joined,
        bound,
        rate.group(0),
        f"participants offered: {participants}",
        f"scene picture: {os.path.basename(scene_png)}, {bars} of the 8 bars' colours in its middle row",
    ]) + "\n"
    with open(os.path.join(args.out, "summary.txt"), "w") as f:
        f.write(summary)
    with open(os.path.join(args.out, "obs-log.txt"), "w") as f:
        f.write(session.log_text())
    print(summary, end="")
    session.stop()
    if lk:
        lk.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
