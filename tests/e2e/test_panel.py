"""The source's properties dialog in OBS Studio, open while the source goes
from Disconnected to Connected to an error: X screenshots of each state are
kept as artefacts, and the connection keeps working with the dialog open."""

import os
import re
import subprocess
import sys
import time

import harness
from harness import log, wait_for
from test_road import SOURCE, check_test_pattern, list_items, run_in_session


def window_names(display):
    tree = subprocess.run(["xwininfo", "-root", "-tree", "-display", display],
                          capture_output=True, text=True, timeout=20).stdout
    return re.findall(r'^\s+0x[0-9a-f]+ "([^"]*)"', tree, re.M)


def xdotool(session, *args):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=session.display),
                          capture_output=True, text=True, timeout=20, check=True).stdout


def close_dialog(session, title, *answer):
    """Escape on the dialog, then the keys that answer OBS's question about
    the changed settings. Keys can be lost while focus moves between the
    windows, so each step is repeated a few times."""
    question = "Settings Changed"
    for _ in range(3):
        if question in window_names(session.display):
            break
        dialog = xdotool(session, "search", "--name", re.escape(title)).split()[0]
        xdotool(session, "windowfocus", dialog)
        xdotool(session, "key", "--window", dialog, "Escape")
        try:
            wait_for("OBS's unsaved-changes question", lambda: question in window_names(session.display), 8, 0.3)
        except AssertionError:
            pass
    if question not in window_names(session.display):
        raise AssertionError(f"no question after Escape; windows: {window_names(session.display)}")
    box = xdotool(session, "search", "--name", question).split()[0]
    xdotool(session, "windowfocus", box)
    time.sleep(0.3)  # let the focus arrive before the keys
    xdotool(session, "key", *answer)
    wait_for("the dialog to close", lambda: title not in window_names(session.display), 20, 0.3)


def settle():
    # The dialog rebuilds on OBS's UI thread after the module asks for it;
    # a short pause lets the rebuilt panel reach the screen before the shot.
    time.sleep(1.5)


def main(argv):
    return run_in_session(argv, "panel", run)


def run(session, args, artefacts, texts):
    client = session.client

    link = harness.meeting_link(session.service_port, "studio-call")
    client.call("CreateInput", {
        "sceneName": "Scene", "inputName": SOURCE, "inputKind": "nerla_livekit_source",
        "inputSettings": {"meeting_link": link, "participant_name": "E2E Watcher"}})

    log("open the properties dialog")
    client.call("OpenInputPropertiesDialog", {"inputName": SOURCE})
    title = f"Properties for '{SOURCE}'"
    wait_for("the properties dialog to open", lambda: title in window_names(session.display), 30, 0.5)
    settle()
    session.save_x_screenshot(os.path.join(artefacts, "panel-disconnected.png"))
    assert list_items(client) == [("", "")]

    log("connect with the dialog open")
    mark = session.mark()
    client.call("PressInputPropertiesButton", {"inputName": SOURCE, "propertyName": "connect"})
    session.wait_log(r"^nerla-livekit: joined room 'Studio Call'$", 30, after=mark)
    session.wait_log(r"^nerla-livekit: bound 'presenter'", 30, after=mark)

    # The picture must arrive. Should OBS's open dialog write its list's
    # earlier value back into the settings, the source is unbound instead.
    def picture_or_lost_choice():
        if any("video/s" in line for line in session.module_lines()[mark:]):
            return "picture"
        identity = client.call("GetInputSettings", {"inputName": SOURCE})["inputSettings"].get("source_identity")
        # Absent: the module has not stored its choice yet.
        return None if identity in ("presenter", None) else f"source_identity became {identity!r}"

    outcome = wait_for("the picture", picture_or_lost_choice, 30, 0.3)
    assert outcome == "picture", (
        "after Connect with the properties dialog open, OBS applied the dialog's settings again and "
        f"the participant was unbound: {outcome}")
    settle()
    session.save_x_screenshot(os.path.join(artefacts, "panel-connected.png"))

    # The open dialog rebuilds its panel after the join; the binding must
    # survive that, whether or not OBS applies the settings again.
    later = session.mark()
    rate = session.wait_log(r"^nerla-livekit: ([\d.]+) video/s", 30, after=later)
    assert float(rate.group(1)) > 0, rate.group(0)
    check_test_pattern(*session.screenshot_source(SOURCE))
    binds = [line for line in session.module_lines()[mark:] if line.startswith("nerla-livekit: bound")]
    log(f"bind lines since Connect with the dialog open: {binds}")
    # The module stores its choice through a task on OBS's UI thread.
    wait_for("the choice stored in the settings", lambda: client.call(
        "GetInputSettings", {"inputName": SOURCE})["inputSettings"].get("source_identity") == "presenter", 15)
    assert title in window_names(session.display), "the dialog closed"

    client.call("SetInputSettings", {"inputName": SOURCE, "inputSettings": {"participant_name": "Renamed"}})
    log("leave the dialog: OBS asks about the changed settings; discard them")
    # The module stored its choice of participant in the settings while the
    # dialog was open, so OBS 29 asks whether to keep the changes.
    close_dialog(session, title, "Tab", "Return")
    # Discarding re-applies the settings as they were when the dialog opened
    # (obs_source_update merges them); the name edited meanwhile goes back.
    settings = client.call("GetInputSettings", {"inputName": SOURCE})["inputSettings"]
    assert settings.get("participant_name") == "E2E Watcher", settings
    later = session.mark()
    rate = session.wait_log(r"^nerla-livekit: ([\d.]+) video/s", 30, after=later)
    assert float(rate.group(1)) > 0, rate.group(0)
    check_test_pattern(*session.screenshot_source(SOURCE))
    # The module stores its choice through a task on OBS's UI thread.
    wait_for("the choice stored in the settings", lambda: client.call(
        "GetInputSettings", {"inputName": SOURCE})["inputSettings"].get("source_identity") == "presenter", 15)
    log(f"module lines while closing: {[l for l in session.module_lines()[later:] if 'video/s' not in l]}")
    client.call("OpenInputPropertiesDialog", {"inputName": SOURCE})
    wait_for("the properties dialog to open again", lambda: title in window_names(session.display), 30, 0.5)

    log("disconnect, then fail on a wrong password, dialog still open")
    mark = session.mark()
    client.call("PressInputPropertiesButton", {"inputName": SOURCE, "propertyName": "disconnect"})
    session.wait_log(r"^nerla-livekit: left the room$", 20, after=mark)
    client.call("SetInputSettings", {"inputName": SOURCE, "inputSettings": {
        "meeting_link": harness.meeting_link(session.service_port, "locked-call"), "password": "guess"}})
    mark = session.mark()
    client.call("PressInputPropertiesButton", {"inputName": SOURCE, "propertyName": "connect"})
    session.wait_log("^nerla-livekit: " + re.escape(texts["Nerla.Playout.Error.wrong_password"]), 20, after=mark)
    settle()
    session.save_x_screenshot(os.path.join(artefacts, "panel-error.png"))
    assert list_items(client) == [("", "")]

    for name in ("panel-disconnected", "panel-connected", "panel-error"):
        path = os.path.join(artefacts, name + ".png")
        assert os.path.getsize(path) > 10000, f"{path} is too small to hold a screen"
    log("leave the dialog keeping the changes, then quit OBS")
    close_dialog(session, title, "Return")
    settings = client.call("GetInputSettings", {"inputName": SOURCE})["inputSettings"]
    assert settings.get("password") == "guess", settings
    # OBS 29 itself now and then crashes in Qt's event handling at exit after
    # these dialogs (a posted event for a deleted widget), so the exit is
    # reported here, not judged; the road test judges a dialog-free exit.
    code, by_itself = session.stop_obs(timeout=60)
    log(f"OBS quit by itself: {by_itself}, exit code {code}")
    session.stop()
    log("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
