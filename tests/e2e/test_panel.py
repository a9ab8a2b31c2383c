"""The source's properties dialog in OBS Studio, open while the source goes
from Disconnected to Connected to an error (buttons pressed through
obs-websocket): in each state the dialog shows the status sentence, the
button text and the list's row read from its screen shot, and the connection
keeps working with the dialog open."""

import re
import sys

import harness
from dialog import PropertiesDialog, finish_after_dialogs
from harness import log, wait_for
from test_road import SOURCE, check_test_pattern, list_items, run_in_session


def expect(dialog, name, texts, status, button, participant, timeout=20):
    """Waits until the dialog shows this status sentence, button text and
    list row; keeps the shot as panel-<name>.png."""

    def shows(shot):
        return (dialog.status(shot), dialog.button(shot)[0], dialog.participant(shot)) == (
            status, texts[button], participant)

    shot = dialog.read(f"{status!r}, {texts[button]!r} and {participant!r}", shows, timeout)
    dialog.keep(shot, name)
    return shot


def main(argv):
    return run_in_session(argv, "panel", run)


def run(session, args, artefacts, texts):
    client = session.client

    link = harness.meeting_link(session.service_port, "studio-call")
    session.create_source(SOURCE, link)

    log("open the properties dialog")
    client.call("OpenInputPropertiesDialog", {"inputName": SOURCE})
    dialog = PropertiesDialog(session, SOURCE, texts, artefacts, "panel")
    dialog.wait_open()
    disconnected = texts["Nerla.Playout.Disconnected"]
    expect(dialog, "disconnected", texts, disconnected, "Nerla.Playout.Connect", "")
    assert list_items(client) == [("", "")]

    log("connect with the dialog open")
    mark = session.press(SOURCE, "connect")
    session.wait_log(r"^nerla-livekit: joined room 'Studio Call'$", 30, after=mark)
    session.wait_log(r"^nerla-livekit: bound 'presenter'", 30, after=mark)

    # The picture must arrive. Should OBS's open dialog write its list's
    # earlier value back into the settings, the source is unbound instead.
    def picture_or_lost_choice():
        if any("video/s" in line for line in session.module_lines()[mark:]):
            return "picture"
        identity = client.call("GetInputSettings", {"inputName": SOURCE})["inputSettings"].get("source_identity")
        # Absent: the module's pick is kept as a default, which is not listed.
        return None if identity in ("presenter", None) else f"source_identity became {identity!r}"

    outcome = wait_for("the picture", picture_or_lost_choice, 30, 0.3)
    assert outcome == "picture", (
        "after Connect with the properties dialog open, OBS applied the dialog's settings again and "
        f"the participant was unbound: {outcome}")
    connected = f"{texts['Nerla.Playout.Connected']} Studio Call"
    expect(dialog, "connected", texts, connected, "Nerla.Playout.Disconnect", "Presenter")

    # The open dialog rebuilds its panel after the join; the binding must
    # survive that, whether or not OBS applies the settings again.
    later = session.mark()
    rate = session.wait_log(r"^nerla-livekit: ([\d.]+) video/s", 30, after=later)
    assert float(rate.group(1)) > 0, rate.group(0)
    check_test_pattern(*session.screenshot_source(SOURCE))
    binds = [line for line in session.module_lines()[mark:] if line.startswith("nerla-livekit: bound")]
    log(f"bind lines since Connect with the dialog open: {binds}")
    assert dialog.is_open(), "the dialog closed"

    client.call("SetInputSettings", {"inputName": SOURCE, "inputSettings": {"participant_name": "Renamed"}})
    log("leave the dialog: OBS asks about the changed settings; discard them")
    # The name changed while the dialog was open, so OBS 29 asks whether to
    # keep the changes. The module's own pick is no change of the user's: had
    # it been stored as one, Discard would leave it differing and OBS would
    # ask a second time.
    questions = dialog.close("Discard", "question-discard")
    assert len(questions) == 1, f"OBS asked {len(questions)} times"
    # Discarding re-applies the settings as they were when the dialog opened
    # (obs_source_update merges them); the name edited meanwhile goes back.
    settings = client.call("GetInputSettings", {"inputName": SOURCE})["inputSettings"]
    assert settings.get("participant_name") == "E2E Watcher", settings
    later = session.mark()
    rate = session.wait_log(r"^nerla-livekit: ([\d.]+) video/s", 30, after=later)
    assert float(rate.group(1)) > 0, rate.group(0)
    check_test_pattern(*session.screenshot_source(SOURCE))
    log(f"module lines while closing: {[l for l in session.module_lines()[later:] if 'video/s' not in l]}")
    client.call("OpenInputPropertiesDialog", {"inputName": SOURCE})
    dialog.wait_open()
    expect(dialog, "connected-again", texts, connected, "Nerla.Playout.Disconnect", "Presenter")

    log("disconnect, then fail on a wrong password, dialog still open")
    mark = session.press(SOURCE, "disconnect")
    session.wait_log(r"^nerla-livekit: left the room$", 20, after=mark)
    # The participant picked at Connect stays listed, offline, until OBS quits.
    kept = f"presenter {texts['Nerla.Playout.Offline']}"
    expect(dialog, "disconnected-again", texts, disconnected, "Nerla.Playout.Connect", kept)
    client.call("SetInputSettings", {"inputName": SOURCE, "inputSettings": {
        "meeting_link": harness.meeting_link(session.service_port, "locked-call"), "password": "guess"}})
    mark = session.press(SOURCE, "connect")
    session.wait_log("^nerla-livekit: " + re.escape(texts["Nerla.Playout.Error.wrong_password"]), 20, after=mark)
    expect(dialog, "error", texts, texts["Nerla.Playout.Error.wrong_password"], "Nerla.Playout.Connect", kept)
    assert list_items(client) == [("", ""), (kept, "presenter")], list_items(client)

    log("leave the dialog keeping the changes, then quit OBS")
    assert len(dialog.close("Save", "question-save")) == 1, "OBS did not ask once about the changed settings"
    settings = client.call("GetInputSettings", {"inputName": SOURCE})["inputSettings"]
    assert settings.get("password") == "guess", settings
    return finish_after_dialogs(session)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
