"""A chosen participant who is not in the meeting at Connect appears by
themselves when they join, with nobody touching anything, and the picture
goes blank when they leave. The stand-in's room "Two Cameras" lets "Late
Guest" join 40 s after OBS starts (time for a loaded machine to click
Connect and read the dialog first) and leave 30 s later (time to read the
dialog again)."""

import sys

import harness
from dialog import PropertiesDialog, finish_after_dialogs
from harness import log, wait_for
from test_clicks import check_alive
from test_road import SOURCE, check_test_pattern, is_blank, run_in_session

JOIN_S = 40  # the scenario's join, counted from OBS's start


def main(argv):
    return run_in_session(argv, "late", run)


def run(session, args, artefacts, texts):
    client = session.client
    link = harness.meeting_link(session.service_port, "two-cameras")
    # The choice saved with the source, as from an earlier session.
    item = session.create_source(SOURCE, link, source_identity="late")
    dialog = PropertiesDialog(session, SOURCE, texts, artefacts, "late")
    client.call("OpenInputPropertiesDialog", {"inputName": SOURCE})
    dialog.wait_open()
    offline = texts["Nerla.Playout.Offline"]

    log("click Connect before the guest is in the room")
    mark = dialog.press_connect()
    session.wait_log(r"^nerla-livekit: joined room 'Two Cameras'$", 20, after=mark)
    session.wait_log(r"^nerla-livekit: 'late' is not in the room yet, nothing bound$", 10, after=mark)
    assert not any("bound 'late'" in line for line in session.module_lines()[mark:]), \
        f"the guest was already in the room at Connect; the test took longer than {JOIN_S} s to get here"
    assert is_blank(session, item), "a picture shows before the chosen guest joined"
    connected = f"{texts['Nerla.Playout.Connected']} Two Cameras"

    def waiting(s):
        return dialog.status(s) == connected and dialog.participant(s) == f"Late Guest {offline}"

    try:
        dialog.keep(dialog.read("the guest offline in the list", waiting, 25), "1-waiting")
    except AssertionError:
        # A loaded machine can take longer than the scenario's wait to redraw
        # the dialog; the guest's arrival below is still judged.
        if not any("bound 'late'" in line for line in session.module_lines()[mark:]):
            raise
        log(f"the guest joined before the dialog showed them waiting (the machine took over {JOIN_S} s)")
    assert not any(line.startswith("nerla-livekit: showing") for line in session.module_lines()[mark:]), \
        "the module picked someone else for the user"

    log("wait, touching nothing: the guest joins and is shown")
    session.wait_log(r"^nerla-livekit: bound 'late' \(video 'camera', audio ''\)$", JOIN_S + 20, after=mark)
    wait_for("the guest's picture", lambda: not is_blank(session, item), 15)
    width, height, rows = session.screenshot_source(SOURCE)
    assert (width, height) == (160, 120), (width, height)
    check_test_pattern(width, height, rows)
    shot = dialog.read("the guest online in the list", lambda s: dialog.participant(s) == "Late Guest", 15)
    dialog.keep(shot, "2-joined")
    check_alive(session)

    log("the guest leaves: the picture goes blank")
    # Counted from the Connect: on a loaded machine the guest may have left
    # while the dialog above was read.
    session.wait_log(r"^nerla-livekit: 'late' left the room, nothing shown$", 45, after=mark)
    wait_for("the picture to go", lambda: is_blank(session, item), 15)
    shot = dialog.read("the guest offline again", lambda s: dialog.participant(s) == f"Late Guest {offline}", 15)
    dialog.keep(shot, "3-left")
    check_alive(session)

    questions = dialog.close("Save", "question")
    assert not questions, f"OBS asked about unsaved changes though the user changed nothing: {questions[0].text()!r}"
    return finish_after_dialogs(session)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
