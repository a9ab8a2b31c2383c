"""On the real LiveKit stack with the server stopped (SIGSTOP: it takes the
connection and never answers): Connect clicked with the mouse shows
"Connecting…" with the button reading Cancel, and a click on Cancel shows
"Not connected." at once. A scene-collection switch during a stalled join
(timed beside one with the source idle), then Connect again, the dialog
closed, and OBS quit during that stalled join: OBS quits by itself with
exit code 0, without waiting out the join, and its log has no crash; the
module names the join it stopped at unload."""

import os
import signal
import sys
import time

from dialog import normalise
from harness import click_cancel
from live import OBS_LEAKS_PER_COLLECTION_SWITCH, OBS_OWN_LEAKS, check_exit_log, log, run_live


# The backend gives a join 15 s; module unload stops the wait at once.
JOIN_BOUND = 15.0


def switch_collection(live, name, create=False):
    """Switches OBS to the scene collection (made anew with create); how long
    OBS took, which returns once the switch is done."""
    started = time.monotonic()
    if create:
        live.client.call("CreateSceneCollection", {"sceneCollectionName": name})
    else:
        live.client.call("SetCurrentSceneCollection", {"sceneCollectionName": name})
    return time.monotonic() - started


def main(argv):
    return run_live(argv, "live-stalled", run)


def run(live):
    session, texts = live.session, live.texts
    live.create_source("studio-call")
    dialog = live.open_dialog()
    connecting = texts["Nerla.Playout.Connecting"]
    cancel = texts["Nerla.Playout.Cancel"]
    shot = dialog.read("the Connect button", lambda s: dialog.button(s)[0] == texts["Nerla.Playout.Connect"])

    server = live.lk.server.process.pid
    os.kill(server, signal.SIGSTOP)
    try:
        log("the server is stopped; click Connect")
        mark = session.mark()
        dialog.click_connect(shot)
        shot = dialog.read("Connecting… with Cancel",
                           lambda s: normalise(dialog.status(s)) == normalise(connecting) and
                           dialog.button(s)[0] == cancel, 10)
        dialog.keep(shot, "1-stalled-join")
        log("click Cancel")
        shot, took = click_cancel(dialog, shot, texts)
        log(f"\"Not connected.\" shown {took:.1f} s after the click on Cancel")
        session.wait_log(r"^nerla-livekit: join cancelled$", 5, after=mark)
        assert took < JOIN_BOUND / 3, f"the Cancel took {took:.1f} s"
        live.check_alive()

        # A scene-collection switch removes the source on OBS's destruction
        # thread, which the UI waits for: with the source idle (the control)
        # and during a stalled join.
        dialog.close("Save")
        idle_switch = switch_collection(live, "Spare", create=True)
        switch_collection(live, "Nerla")
        dialog = live.open_dialog()
        shot = dialog.read("the Connect button", lambda s: dialog.button(s)[0] == texts["Nerla.Playout.Connect"])
        dialog.click_connect(shot)
        dialog.read("Connecting… in the switch's collection",
                    lambda s: normalise(dialog.status(s)) == normalise(connecting), 10)
        dialog.close("Save")
        stalled_switch = switch_collection(live, "Spare")
        log(f"scene-collection switch: {stalled_switch * 1000:.0f} ms during a stalled join, "
            f"{idle_switch * 1000:.0f} ms with the source idle")
        live.check_alive()
        switch_collection(live, "Nerla")

        log("click Connect again, close the dialog and quit OBS during the stalled join")
        dialog = live.open_dialog()
        shot = dialog.read("the Connect button", lambda s: dialog.button(s)[0] == texts["Nerla.Playout.Connect"])
        mark = session.mark()
        clicked = time.monotonic()
        dialog.click_connect(shot)
        dialog.read("Connecting… again", lambda s: normalise(dialog.status(s)) == normalise(connecting), 10)
        dialog.close("Save")
        started = time.monotonic()
        code, by_itself = live.quit_obs()
        quit_took = time.monotonic() - started
        log(f"OBS took {quit_took:.2f} s to quit, {started - clicked:.1f} s into the join")
    finally:
        os.kill(server, signal.SIGCONT)
    assert by_itself and code == 0, f"OBS did not quit cleanly: exit code {code}, by itself {by_itself}"
    text = session.log_text()
    lines = session.module_lines()[mark:]
    # The join was still under way when the module unloaded: named, and
    # given up at once rather than waited out.
    assert "nerla-livekit: stopped at unload: a connect" in lines, lines
    assert not any("left running at unload" in line for line in lines), lines
    # OBS's own leaks, and its own for the three switches to an existing
    # collection above.
    check_exit_log(text, OBS_OWN_LEAKS + OBS_LEAKS_PER_COLLECTION_SWITCH * 3)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
