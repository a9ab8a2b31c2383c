"""On the real LiveKit stack: a presenter who shares their screen beside
their camera (LiveKit's Python SDK: colour bars as the camera, one orange
screen) is shown with the camera after Connect; "Screen share" picked with
the mouse in the dialog's Picture list shows the screen, in its colour and
size, and "Camera" picked again the bars. The choice is the source's
setting "video_source"."""

import sys

from live import GUEST_MEETINGS, check_bars, log, run_live, wait_for
from obsws import RequestFailed
from test_road import SOURCE

ROOM = GUEST_MEETINGS["share-call"][0]
SCREEN = (640, 360)
SCREEN_RGB = (0xFF, 0x80, 0x00)
# Per channel, of the median of the screen's middle: the codec on a flat
# colour keeps it within a few levels; the nearest other picture (a bar)
# differs by 127 or more in some channel.
SCREEN_TOLERANCE = 24


def main(argv):
    return run_live(argv, "live-share", run)


def shown_size(session):
    """The size of the picture shown; None while there is none (a switch
    blanks it until the other publication's first frame, and a screen shot
    of a source without a picture fails)."""
    try:
        return session.screenshot_source(SOURCE)[:2]
    except RequestFailed:
        return None


def screen_colour(shot):
    width, height, rows = shot
    pixels = [rows[y][x][:3] for y in range(height // 4, 3 * height // 4, 8)
              for x in range(width // 4, 3 * width // 4, 8)]
    return tuple(sorted(p[c] for p in pixels)[len(pixels) // 2] for c in range(3))


def choose(live, dialog, key, expected_line):
    texts = live.texts
    popup, rows = dialog.open_list(dialog.shoot(), key="Nerla.Playout.Picture")
    labels = [text for text, _ in rows]
    wanted = [texts["Nerla.Playout.Picture.Camera"], texts["Nerla.Playout.Picture.ScreenShare"]]
    assert labels == wanted, f"the Picture list reads {labels}, not {wanted}"
    mark = live.session.mark()
    dialog.pick(popup, texts[key])
    # The binder logs once its last engine call has returned: with half of
    # the cores kept busy beside a whole test run, that came more than 15 s
    # after the pick, the new picture already flowing.
    live.session.wait_log(expected_line, 60, after=mark)


def setting(live):
    return live.client.call("GetInputSettings", {"inputName": SOURCE})["inputSettings"].get("video_source")


def run(live):
    session = live.session
    live.lk.publish("sharer", ROOM, name="Sharer", still=True, screen_share=True)
    item = live.create_source("share-call")
    dialog = live.open_dialog()

    log("click Connect: the presenter's camera")
    shot, mark = live.click_connect(dialog, room=ROOM)
    session.wait_log(r"^nerla-livekit: bound 'sharer' \(video 'camera', audio 'microphone'\)$", 15, after=mark)
    wait_for("the camera's bars", lambda: shown_size(session) == (320, 180), 20)
    session.wait_log(r"^nerla-livekit: [\d.]+ video/s \(320x180\)", 15, after=mark)
    check_bars(*session.screenshot_source(SOURCE))
    live.save_source_png("1-camera")
    dialog.keep(shot, "1-connected")

    log("pick Screen share in the Picture list")
    choose(live, dialog, "Nerla.Playout.Picture.ScreenShare",
           r"^nerla-livekit: bound 'sharer' \(video 'screen', audio 'microphone'\)$")
    wait_for("the screen share", lambda: shown_size(session) == SCREEN, 15)
    colour = screen_colour(session.screenshot_source(SOURCE))
    live.save_source_png("2-screen-share")
    log(f"the screen share shows {colour}")
    assert max(abs(colour[c] - SCREEN_RGB[c]) for c in range(3)) <= SCREEN_TOLERANCE, colour
    dialog.keep(dialog.read("Screen share in the list", lambda s: s.right_of(dialog.label(
        s, "Nerla.Playout.Picture")) == live.texts["Nerla.Playout.Picture.ScreenShare"]), "2-picture-list")
    assert setting(live) == "screen_share", setting(live)

    log("pick Camera again")
    choose(live, dialog, "Nerla.Playout.Picture.Camera",
           r"^nerla-livekit: bound 'sharer' \(video 'camera', audio 'microphone'\)$")
    wait_for("the camera's bars again", lambda: shown_size(session) == (320, 180), 15)
    # The first frames after the switch may be the key frame's roughest.
    wait_for("sharp bars", lambda: check_quietly(session), 10)
    check_bars(*session.screenshot_source(SOURCE))
    live.save_source_png("3-camera-again")
    assert setting(live) == "camera", setting(live)
    assert not live.is_blank(item)
    return live.finish(dialog)


def check_quietly(session):
    try:
        check_bars(*session.screenshot_source(SOURCE))
        return True
    except (AssertionError, RequestFailed):
        return False


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
