"""On the real LiveKit stack: a guest who joins from a browser (LiveKit's
JavaScript SDK in Chromium, tracks unnamed, the camera in simulcast layers)
is shown after Connect clicked in the dialog: a moving picture and a moving
meter. Camera off (a mute of the published track) blanks the picture within
half a second, and it stays blank (no frame queued before the mute comes
back); camera on shows them again by itself. "Screen share" picked in the
Picture list before they share shows nothing; their screen share then
appears without a click."""

import os
import re
import sys
import time

from live import GUEST_MEETINGS, log, meter_peaks, run_live, wait_for
from obsws import RequestFailed
from test_live_share import choose
from test_road import SOURCE

ROOM = GUEST_MEETINGS["browser-call"][0]
# From camera off at the guest to the blank picture in OBS.
BLANK_WITHIN = 0.5


def main(argv):
    return run_live(argv, "live-browser", run)


def changed_pixels(a, b, by=40):
    """How many pixels of two shots (width, height, rows) differ by more
    than `by` levels in a colour."""
    if a[:2] != b[:2]:
        return a[0] * a[1]
    return sum(1 for row_a, row_b in zip(a[2], b[2]) for p, q in zip(row_a, row_b)
               if max(abs(p[c] - q[c]) for c in range(3)) > by)


def log_seconds(session, pattern, after):
    """The time of day (seconds) of OBS's log line for the module's line
    matching pattern, from its time stamp ("HH:MM:SS.mmm: ...")."""
    regex = re.compile(r"^(\d\d):(\d\d):(\d\d\.\d+): .*nerla-livekit: " + pattern)
    lines = [line for line in session.log_text().splitlines() if "nerla-livekit" in line]
    for line in lines[after:]:
        m = regex.search(line)
        if m:
            return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))
    return None


def seconds_of_day(wall):
    local = time.localtime(wall)
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + wall % 1


def blank(live, item):
    """Whether the source shows nothing. A picture that goes while its
    screen shot is taken fails the shot: then the size tells."""
    try:
        return live.is_blank(item)
    except RequestFailed:
        return live.is_blank(item)


def first_blank(live, item, timeout):
    """Polls the picture until it is blank; the time (monotonic) at which
    the first poll that saw it blank began, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        began = time.monotonic()
        if blank(live, item):
            return began
    return None


def run(live):
    session, client = live.session, live.client
    guest = live.lk.browser("guest", ROOM, name="Browser Guest")
    log(f"the browser guest publishes {guest.tracks()}")
    item = live.create_source("browser-call")
    dialog = live.open_dialog()

    log("click Connect")
    shot, mark = live.click_connect(dialog, room=ROOM)
    dialog.keep(shot, "1-connected")
    session.wait_log(r"^nerla-livekit: bound 'guest' \(video '', audio ''\)$", 15, after=mark)
    wait_for("the guest's picture", lambda: not live.is_blank(item), 20)
    first = session.screenshot_source(SOURCE)
    time.sleep(1.0)
    later = session.screenshot_source(SOURCE)
    live.save_source_png("2-guest")
    moved = changed_pixels(first, later)
    log(f"the picture: {later[0]}x{later[1]}, {moved} pixels changed in a second")
    # The fake camera's clock turns.
    assert moved > 50, "the guest's picture does not move"
    peak = meter_peaks(client, SOURCE, 3)
    log(f"the source's meters peak at {peak}")
    assert peak is not None and peak > 0.01, f"the guest's microphone does not move the meter: {peak}"

    log("the guest turns their camera off")
    mark = session.mark()
    wall, began = time.time(), time.monotonic()
    guest.camera(False)
    sent = time.monotonic() - began
    blank_at = first_blank(live, item, 10)
    assert blank_at is not None, "the picture stays after camera off"
    latency = blank_at - began
    session.wait_log(r"^nerla-livekit: 'guest' turned their camera off$", 10, after=mark)
    logged = log_seconds(session, r"'guest' turned their camera off$", mark)
    log(f"camera off: the page's mute took {sent:.3f} s; the module logged it {logged - seconds_of_day(wall):.3f} s "
        f"and the picture was blank {latency:.3f} s after it began")
    session.save_x_screenshot(os.path.join(live.artefacts, f"{live.name}-3-camera-off.png"))
    assert latency <= BLANK_WITHIN, f"the picture went blank {latency:.3f} s after camera off"
    # Frames queued before the mute must not freeze the picture again.
    shown = [not blank(live, item) for _ in range(15) if time.sleep(0.1) is None]
    assert not any(shown), f"a picture came back while the camera is off: {shown}"

    log("the guest turns their camera on")
    mark = session.mark()
    began = time.monotonic()
    guest.camera(True)
    wait_for("the picture again", lambda: not blank(live, item), 10, interval=0.05)
    log(f"camera on: shown again {time.monotonic() - began:.3f} s later")
    session.wait_log(r"^nerla-livekit: 'guest' turned their camera on$", 10, after=mark)
    first = session.screenshot_source(SOURCE)
    time.sleep(1.0)
    later = session.screenshot_source(SOURCE)
    live.save_source_png("4-camera-on")
    assert changed_pixels(first, later) > 50, "the picture does not move after camera on"

    log("pick Screen share before the guest shares: nothing shown")
    choose(live, dialog, "Nerla.Playout.Picture.ScreenShare",
           r"^nerla-livekit: 'guest' shares no screen, no picture until they do$")
    wait_for("the picture to go", lambda: blank(live, item), 10, interval=0.05)
    log("the guest starts sharing: shown without a click")
    mark = session.mark()
    guest.screen_share(True)
    session.wait_log(r"^nerla-livekit: bound 'guest' \(video '', audio ''\)$", 15, after=mark)
    wait_for("the screen share", lambda: not blank(live, item), 15, interval=0.05)
    first = session.screenshot_source(SOURCE)
    live.save_source_png("5-screen-share")
    log(f"the screen share: {first[0]}x{first[1]}")
    # Chromium's fake screen: 1920x1080 as the page's SDK publishes it, and
    # not the camera's 1280x720.
    assert first[:2] != later[:2], f"the screen share shows at the camera's size {first[:2]}"
    return live.finish(dialog)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
