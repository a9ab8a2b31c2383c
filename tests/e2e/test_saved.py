"""A participant chosen in the dialog survives a restart of OBS: chosen with
the mouse, saved, OBS quit and started again with the same configuration,
Connect clicked, and the saved participant's picture shows. Closing the
dialog after a Connect in which the user changed nothing asks nothing."""

import json
import os
import sys

import harness
from dialog import PropertiesDialog, finish_after_dialogs
from harness import log, wait_for
from test_clicks import check_alive
from test_road import SOURCE, check_test_pattern, is_blank, run_in_session


def main(argv):
    return run_in_session(argv, "saved", run)


def picture(session, size):
    """The test pattern at the given size (the participant's frame size)."""
    width, height, rows = session.screenshot_source(SOURCE)
    assert (width, height) == size, f"the picture is {width}x{height}, not {size[0]}x{size[1]}"
    check_test_pattern(width, height, rows)


def connect(dialog, texts, participant):
    shot = dialog.read("the Connect button", lambda s: dialog.button(s)[0] == texts["Nerla.Playout.Connect"])
    dialog.click_connect(shot)
    connected = f"{texts['Nerla.Playout.Connected']} Two Cameras"
    return dialog.read(f"connected with {participant!r} in the list",
                       lambda s: dialog.status(s) == connected and dialog.participant(s) == participant, 30)


def run(session, args, artefacts, texts):
    client = session.client
    link = harness.meeting_link(session.service_port, "two-cameras")
    item = session.create_source(SOURCE, link)
    dialog = PropertiesDialog(session, SOURCE, texts, artefacts, "saved")

    log("Connect with nothing chosen: the first camera is picked; closing asks nothing")
    client.call("OpenInputPropertiesDialog", {"inputName": SOURCE})
    dialog.wait_open()
    mark = session.mark()
    dialog.keep(connect(dialog, texts, "Wide Shot"), "1-picked-for-the-user")
    session.wait_log(r"^nerla-livekit: showing 'Wide Shot'$", 10, after=mark)
    wait_for("the wide shot", lambda: not is_blank(session, item), 15)
    picture(session, (320, 180))
    questions = dialog.close("Save", "question-after-connect")
    session.save_x_screenshot(os.path.join(artefacts, "saved-2-closed.png"))
    assert not questions, (f"OBS asked about unsaved changes after a Connect in which the user changed nothing: "
                           f"{questions[0].text()!r}")

    log("choose the close-up with the mouse and keep it")
    client.call("OpenInputPropertiesDialog", {"inputName": SOURCE})
    dialog.wait_open()
    shot = dialog.read("the wide shot in the list", lambda s: dialog.participant(s) == "Wide Shot")
    popup, _ = dialog.open_list(shot)
    shot, _ = dialog.pick_logged(popup, "Close-up", r"^nerla-livekit: bound 'close' \(video 'camera', audio ''\)$",
                                 shown_within=30)
    dialog.keep(shot, "3-chosen")
    wait_for("the close-up's picture", lambda: session.screenshot_source(SOURCE)[:2] == (240, 180), 15)
    picture(session, (240, 180))
    questions = dialog.close("Save", "question-after-choice")
    assert len(questions) == 1, f"OBS asked {len(questions)} times about the user's choice"

    log("quit OBS; it saves the scene collection")
    code, by_itself = session.stop_obs(timeout=60)
    # Reported, not judged: OBS 29 itself now and then crashes at exit after
    # its dialogs (a posted Qt event for a deleted widget); test_road judges
    # a dialog-free exit.
    log(f"OBS quit by itself: {by_itself}, exit code {code}")
    with open(os.path.join(session.config, "obs-studio", "basic", "scenes", "Nerla.json")) as f:
        saved = {s["name"]: s for s in json.load(f)["sources"]}
    assert saved[SOURCE]["settings"].get("source_identity") == "close", saved[SOURCE]["settings"]

    log("start OBS again with the same configuration")
    session.start_obs()
    client = session.client
    session.wait_log(r"^nerla-livekit loaded$", 20)
    client.call("OpenInputPropertiesDialog", {"inputName": SOURCE})
    dialog.wait_open()
    offline = texts["Nerla.Playout.Offline"]
    shot = dialog.read("the saved choice in the list", lambda s: dialog.participant(s) == f"close {offline}")
    dialog.keep(shot, "4-after-restart")
    assert dialog.status(shot) == texts["Nerla.Playout.Disconnected"], dialog.status(shot)

    log("click Connect: the saved participant is shown, nothing picked for the user")
    mark = session.mark()
    dialog.keep(connect(dialog, texts, "Close-up"), "5-saved-choice-connected")
    session.wait_log(r"^nerla-livekit: bound 'close' \(video 'camera', audio ''\)$", 15, after=mark)
    assert not any(line.startswith("nerla-livekit: showing") for line in session.module_lines()[mark:]), \
        session.module_lines()[mark:]
    wait_for("the close-up's picture", lambda: not is_blank(session, item) and session.screenshot_source(
        SOURCE)[:2] == (240, 180), 15)
    picture(session, (240, 180))
    check_alive(session)
    questions = dialog.close("Save", "question-after-restart")
    assert not questions, "OBS asked about unsaved changes after a Connect with the saved choice"

    return finish_after_dialogs(session)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
