"""The "Picture" list used with the mouse: a guest who publishes as a browser
does (a camera, a microphone and a screen share, none of them named) is
shown with their camera after Connect; Screen share picked in the list shows
their screen, Camera picked again their camera. Camera and screen are told
apart by their frame sizes, and the choice is kept in the source's settings."""

import sys

import harness
from dialog import PropertiesDialog, finish_after_dialogs
from harness import log, wait_for
from test_clicks import check_alive
from test_road import SOURCE, check_test_pattern, run_in_session

CAMERA = (320, 180)
SCREEN = (400, 224)


def main(argv):
    return run_in_session(argv, "picture", run)


def shown(session):
    return session.screenshot_source(SOURCE)[:2]


def picture(session, size, what):
    wait_for(what, lambda: shown(session) == size, 15)
    width, height, rows = session.screenshot_source(SOURCE)
    check_test_pattern(width, height, rows)


def choose(session, dialog, texts, key, expected_line):
    shot = dialog.shoot()
    popup, rows = dialog.open_list(shot, key="Nerla.Playout.Picture")
    labels = [text for text, _ in rows]
    wanted = [texts["Nerla.Playout.Picture.Camera"], texts["Nerla.Playout.Picture.ScreenShare"]]
    assert labels == wanted, f"the Picture list reads {labels}, not {wanted}"
    mark = session.mark()
    dialog.pick(popup, texts[key])
    session.wait_log(expected_line, 15, after=mark)


def run(session, args, artefacts, texts):
    client = session.client
    link = harness.meeting_link(session.service_port, "screen-call")
    session.create_source(SOURCE, link)
    dialog = PropertiesDialog(session, SOURCE, texts, artefacts, "picture")

    log("open the dialog and click Connect: the guest's camera")
    client.call("OpenInputPropertiesDialog", {"inputName": SOURCE})
    dialog.wait_open()
    shot = dialog.read("the Connect button and the Picture list",
                       lambda s: dialog.button(s)[0] == texts["Nerla.Playout.Connect"]
                       and s.find(texts["Nerla.Playout.Picture"]) is not None)
    mark = session.mark()
    dialog.click_connect(shot)
    connected = f"{texts['Nerla.Playout.Connected']} Shared Screen"
    shot = dialog.read("connected", lambda s: dialog.status(s) == connected, 30)
    session.wait_log(r"^nerla-livekit: bound 'guest' \(video '', audio ''\)$", 15, after=mark)
    picture(session, CAMERA, "the camera")
    dialog.keep(shot, "1-camera")

    log("pick Screen share in the Picture list: the screen")
    choose(session, dialog, texts, "Nerla.Playout.Picture.ScreenShare",
           r"^nerla-livekit: bound 'guest' \(video '', audio ''\)$")
    picture(session, SCREEN, "the screen share")
    dialog.keep(dialog.read("Screen share shown in the list", lambda s: dialog.background(s) is not None
                            and s.right_of(dialog.label(s, "Nerla.Playout.Picture"))
                            == texts["Nerla.Playout.Picture.ScreenShare"]), "2-screen-share")
    settings = client.call("GetInputSettings", {"inputName": SOURCE})["inputSettings"]
    assert settings.get("video_source") == "screen_share", settings

    log("pick Camera again: the camera")
    choose(session, dialog, texts, "Nerla.Playout.Picture.Camera",
           r"^nerla-livekit: bound 'guest' \(video '', audio ''\)$")
    picture(session, CAMERA, "the camera again")
    settings = client.call("GetInputSettings", {"inputName": SOURCE})["inputSettings"]
    assert settings.get("video_source") == "camera", settings
    check_alive(session)
    dialog.close("Save", "question")
    return finish_after_dialogs(session)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
