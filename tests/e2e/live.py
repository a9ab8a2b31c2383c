"""OBS Studio with the module on LiveKit's engine against a real LiveKit
server (tests/livekit/stack.py), for the e2e_live_* tests. Run inside
tests/livekit/netns-run: WebRTC needs the test's own network namespace.

One run: a server with a presenter (still colour bars and a 440 Hz tone),
the development service minting tokens for its meetings, Xvfb and OBS. The
meetings:

  studio-call   minted tokens for the room "Studio Call" (the presenter)
  forged-call   a fixed token for that room signed with a wrong secret
  garbage-call  a fixed token that is no JWT at all
  closed-call   minted tokens, but the server address is a closed port
  browser-call  the room "Browser Call", offering the browser guest "guest"
  share-call    the room "Share Call", offering the presenter "sharer"
  stereo-call   the room "Stereo Call", offering the stereo guest "stereo"

The participants of the last three are each test's own (live.lk.browser,
live.lk.publish), started before it connects.
"""

import argparse
import collections
import os
import re
import time

import harness
from dialog import PropertiesDialog
from harness import log, wait_for
import stack  # beside harness, which puts its folder on the path
from test_road import BARS, SOURCE, is_blank, locale_texts

ROOM = "Studio Call"
# code: (room, identity, name) of the meetings of one guest each.
GUEST_MEETINGS = {
    "browser-call": ("Browser Call", "guest", "Browser Guest"),
    "share-call": ("Share Call", "sharer", "Sharer"),
    "stereo-call": ("Stereo Call", "stereo", "Stereo Guest"),
}
VIEWER_NAME = "E2E Watcher"
WIDTH, HEIGHT = 320, 180
# Debian's OBS 29 here counts one leaked allocation at exit of its own: as
# many without the module loaded at all.
OBS_OWN_LEAKS = 1
# And one more for each switch to an existing scene collection
# (SetCurrentSceneCollection), also without the module.
OBS_LEAKS_PER_COLLECTION_SWITCH = 1


def parse_args(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", required=True)
    parser.add_argument("--libraries", nargs="+", required=True, help="the engine backend's libraries")
    parser.add_argument("--data", required=True, help="the module's data directory")
    parser.add_argument("--dev-service", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--artefacts", required=True)
    return parser.parse_args(argv)


class Live:
    """What one test works with: session (harness.Session), lk (stack.Stack),
    texts (the module's locale), artefacts, the forged token."""

    def __init__(self, session, lk, texts, artefacts, name, forged_token, garbage_token):
        self.session, self.lk, self.texts, self.artefacts, self.name = session, lk, texts, artefacts, name
        self.forged_token, self.garbage_token = forged_token, garbage_token
        self.client = session.client

    @property
    def rooms(self):
        return self.lk.server.rooms()

    def link(self, code):
        return harness.meeting_link(self.session.service_port, code)

    def create_source(self, code, name=SOURCE):
        """A Nerla source in the scene for this meeting; its scene item id."""
        return self.session.create_source(name, self.link(code), participant=VIEWER_NAME)

    def open_dialog(self, name=SOURCE, prefix=None):
        self.client.call("OpenInputPropertiesDialog", {"inputName": name})
        dialog = PropertiesDialog(self.session, name, self.texts, self.artefacts, prefix or self.name)
        dialog.wait_open()
        return dialog

    def connected_text(self, room=ROOM):
        return f"{self.texts['Nerla.Playout.Connected']} {room}"

    def click_connect(self, dialog, room=ROOM, timeout=40):
        """Clicks Connect and reads the dialog until it shows the room joined."""
        mark = dialog.press_connect()
        connected = self.connected_text(room)
        shot = dialog.read("the connected form", lambda s: dialog.status(s) == connected and dialog.button(s)[0]
                           == self.texts["Nerla.Playout.Disconnect"], timeout)
        self.session.wait_log(rf"^nerla-livekit: joined room '{room}'$", 10, after=mark)
        return shot, mark

    def connect_presenter(self, dialog):
        """Clicks Connect and waits for the module to bind the presenter."""
        shot, mark = self.click_connect(dialog)
        self.session.wait_log(r"^nerla-livekit: bound 'presenter' ", 15, after=mark)
        return shot, mark

    def join_presenter(self, code="studio-call"):
        """A source for the meeting, its dialog opened and Connect clicked
        until the presenter is bound; (scene item, dialog, shot, mark)."""
        item = self.create_source(code)
        dialog = self.open_dialog()
        shot, mark = self.connect_presenter(dialog)
        return item, dialog, shot, mark

    def click_disconnect(self, dialog, timeout=30):
        shot = dialog.read("the Disconnect button",
                           lambda s: dialog.button(s)[0] == self.texts["Nerla.Playout.Disconnect"])
        mark = self.session.mark()
        dialog.click_button(shot, "Nerla.Playout.Disconnect")
        shot = dialog.read("the disconnected form", lambda s: dialog.status(s) == self.texts[
            "Nerla.Playout.Disconnected"] and dialog.button(s)[0] == self.texts["Nerla.Playout.Connect"], timeout)
        self.session.wait_log(r"^nerla-livekit: left the room$", 15, after=mark)
        return shot

    def viewers(self, room=ROOM):
        """The room's participants that the service minted tokens for."""
        return [p for p in self.rooms.list_participants(room) if p["identity"].startswith("viewer-")]

    def leave_reasons(self, identity):
        """The reasons the server's log gives for the participant's closing
        ("CLIENT_REQUEST_LEAVE" for a client that said goodbye)."""
        reasons = []
        with open(self.lk.server.log_path, errors="replace") as f:
            for line in f:
                if "participant closing" in line and f'"participant": "{identity}"' in line:
                    m = re.search(r'"reason": "([A-Z_]+)"', line)
                    reasons.append(m.group(1) if m else "?")
        return reasons

    def check_alive(self):
        obs = self.session.processes["obs"]
        assert obs.poll() is None, f"OBS ended, code {obs.returncode}"
        assert self.client.call("GetVersion", timeout=10)["obsVersion"]

    def save_source_png(self, name, source=SOURCE):
        path = os.path.join(self.artefacts, f"{self.name}-{name}.png")
        with open(path, "wb") as f:
            f.write(self.session.source_png(source))
        log(f"kept {os.path.basename(path)}")

    def is_blank(self, item):
        return is_blank(self.session, item)

    def quit_obs(self):
        """Quits OBS as its normal shutdown does; (exit code, quit by itself)."""
        code, by_itself = self.session.stop_obs(timeout=60)
        log(f"OBS quit by itself: {by_itself}, exit code {code}")
        return code, by_itself

    def finish(self, dialog):
        """A run's last steps once its checks passed: OBS still answers, then
        the dialog is saved and OBS quits as a user would; the run's code."""
        self.check_alive()
        dialog.close("Save")
        self.quit_obs()
        return 0


# -- what the picture and the sound show ---------------------------------------

# Each bar's core: the codec (VP8 on 4:2:0 chroma, one chroma sample per 2x2
# pixels, plus the scaler's filter taps) smears colour across a bar's edges;
# 8 pixels in from each edge are left out of the judgement.
EDGE = 8
# Per channel, of the median of a bar's core: BT.601 limited-range YUV and
# back costs up to about 3 levels, the encoder at the publisher's bit rate a
# few more; measured here: medians within 5, every core pixel within 6. The
# margin is for a loaded machine, where the encoder spends fewer bits. A wrong
# bar (the nearest other colour differs by 255 in some channel), a swap of R
# and B or a picture of another participant lies far outside.
BAR_TOLERANCE = 24
# Per pixel of a core: the codec's ringing near the edges.
PIXEL_TOLERANCE = 48


def bar_report(width, height, rows):
    """For each bar: (expected, median of its core, worst pixel deviation)."""
    report = []
    bar_width = width // len(BARS)
    for index, expected in enumerate(BARS):
        left, right = index * bar_width + EDGE, (index + 1) * bar_width - EDGE
        pixels = [rows[y][x][:3] for y in range(EDGE, height - EDGE, 4) for x in range(left, right)]
        median = tuple(sorted(p[c] for p in pixels)[len(pixels) // 2] for c in range(3))
        worst = max(max(abs(p[c] - expected[c]) for c in range(3)) for p in pixels)
        report.append((expected, median, worst))
    return report


def check_bars(width, height, rows, expected_size=(WIDTH, HEIGHT)):
    assert (width, height) == expected_size, f"the picture is {width}x{height}, not {expected_size}"
    report = bar_report(width, height, rows)
    log("bars (expected, median, worst pixel): " + "; ".join(f"{e} {m} {w}" for e, m, w in report))
    for expected, median, worst in report:
        off = max(abs(median[c] - expected[c]) for c in range(3))
        assert off <= BAR_TOLERANCE, f"bar {expected} shows {median} ({off} levels off)"
        assert worst <= PIXEL_TOLERANCE, f"bar {expected} has a pixel {worst} levels off"
    return report


def meter_peaks(client, name, seconds):
    """The highest channel peak (linear) of the input over the volume meter
    events of the next seconds; None when no event named it."""
    best = None
    client.drain_events()
    deadline = time.monotonic() + seconds

    def take(event):
        nonlocal best
        if event.get("eventType") == "InputVolumeMeters":
            for entry in event["eventData"]["inputs"]:
                if entry["inputName"] == name:
                    for channel in entry["inputLevelsMul"]:
                        best = max(best or 0.0, channel[1])
        return False

    while time.monotonic() < deadline:
        client.wait_event(take, max(0.05, deadline - time.monotonic()))
    return best


def meter_channels(client, name, seconds):
    """Each channel's highest peak (linear) over the input's volume meter
    events of the next seconds; [] when no event named it."""
    best = []
    client.drain_events()
    deadline = time.monotonic() + seconds

    def take(event):
        if event.get("eventType") == "InputVolumeMeters":
            for entry in event["eventData"]["inputs"]:
                if entry["inputName"] == name:
                    for index, channel in enumerate(entry["inputLevelsMul"]):
                        if index == len(best):
                            best.append(0.0)
                        best[index] = max(best[index], channel[1])
        return False

    while time.monotonic() < deadline:
        client.wait_event(take, max(0.05, deadline - time.monotonic()))
    return best


def check_exit_log(text, own_leaks=OBS_OWN_LEAKS):
    """OBS's log after it quit: no more leaks than OBS's own, no crash."""
    leaks = [line for line in text.splitlines() if "Number of memory leaks" in line]
    log(f"OBS's log at exit: {leaks}")
    count = int(leaks[-1].rsplit(":", 1)[1]) if leaks else None
    assert count is not None and count <= own_leaks, leaks
    for word in ("Crash", "crash", "Segmentation", "Aborted", "panic"):
        assert word not in text, f"OBS's log mentions {word!r}"


def threads(pid):
    """The process's threads by name: Counter of /proc/PID/task/*/comm."""
    names = collections.Counter()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names[f.read().strip()] += 1
        except OSError:
            pass  # it ended meanwhile
    return names


# -- the run -------------------------------------------------------------------


def meetings(server, closed_port, forged_token, garbage_token):
    presenter = [{"identity": "presenter", "name": "Presenter", "isOnline": True}]
    return {"meetings": [
        {"code": "studio-call", "mintToken": True, "room": ROOM, "wsUrl": server.url, "sources": presenter},
        {"code": "forged-call", "token": forged_token, "room": ROOM, "wsUrl": server.url, "sources": presenter},
        {"code": "garbage-call", "token": garbage_token, "room": ROOM, "wsUrl": server.url, "sources": presenter},
        {"code": "closed-call", "mintToken": True, "room": ROOM, "wsUrl": f"ws://127.0.0.1:{closed_port}",
         "sources": presenter},
    ] + [{"code": code, "mintToken": True, "room": room, "wsUrl": server.url,
          "sources": [{"identity": identity, "name": name, "isOnline": True}]}
         for code, (room, identity, name) in GUEST_MEETINGS.items()]}


def run_live(argv, name, test):
    """Runs test(live) with a fresh server, service and OBS; keeps what a
    failure leaves for diagnosis."""
    if os.environ.get("NERLA_NETNS") != "1":
        raise SystemExit("run this inside tests/livekit/netns-run: WebRTC needs a network namespace of its own")
    args = parse_args(argv)
    os.makedirs(args.artefacts, exist_ok=True)
    root = os.path.join(args.work, name)
    session = harness.Session(root, plugin={"module": args.module, "libraries": args.libraries, "data": args.data},
                              dev_service=args.dev_service, real_livekit=True)
    harness._sessions.append(session)
    session.prepare()
    lk = stack.Stack(os.path.join(root, "livekit")).start()
    try:
        log(f"LiveKit server on {lk.server.url}")
        lk.publish("presenter", ROOM, name="Presenter", still=True)
        # Signed like a real token, for the right key and room, with a secret
        # the server does not have.
        forged = stack.mint_token(lk.server.api_key, "not-the-server-secret-" + "0" * 24, "viewer-forged", ROOM,
                                  name=VIEWER_NAME)
        garbage = "this-is-no-access-token"
        closed_port = harness.free_port()  # bound and let go: nothing listens there
        session.serve_livekit(meetings(lk.server, closed_port, forged, garbage), lk.server)
        session.start_display()
        session.start_service()
        session.start_obs()
        session.wait_log(r"^nerla-livekit loaded$", 20)
        live = Live(session, lk, locale_texts(args.data), args.artefacts, name, forged, garbage)
        try:
            result = test(live)
        except BaseException:
            session.dump_failure(args.artefacts, name)
            log("the LiveKit server's last lines:\n" + lk.server.log_tail(3000))
            raise
        session.stop()
        log("passed")
        return result
    finally:
        session.stop()
        lk.stop()


__all__ = ["Live", "run_live", "check_bars", "bar_report", "check_exit_log", "meter_peaks", "meter_channels",
           "threads", "wait_for", "log"]
