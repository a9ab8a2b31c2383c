"""On the real LiveKit stack: OBS quit while joined and showing the
presenter (the dialog closed, as a streamer ends the evening) quits by
itself with exit code 0; the module leaves the room as OBS destroys the
source, so the server hears the viewer say goodbye (not a dropped
connection), and OBS's log has the leave once, no crash and no more leaks
than without the module."""

import sys
import time

from live import check_exit_log, log, run_live, wait_for


def main(argv):
    return run_live(argv, "live-quit-joined", run)


def run(live):
    session = live.session
    item, dialog, shot, mark = live.join_presenter()
    wait_for("the presenter's picture", lambda: not live.is_blank(item), 20)
    dialog.close("Save")
    viewers = live.viewers()
    assert len(viewers) == 1, viewers
    identity = viewers[0]["identity"]

    log("quit OBS while joined")
    started = time.monotonic()
    code, by_itself = live.quit_obs()
    log(f"OBS took {time.monotonic() - started:.1f} s to quit")
    assert by_itself and code == 0, f"OBS did not quit cleanly: exit code {code}, by itself {by_itself}"
    wait_for("the server to drop the viewer", lambda: not live.viewers() and "gone", 20)
    reasons = wait_for("the server's word on the viewer's leave", lambda: live.leave_reasons(identity), 10)
    assert reasons == ["CLIENT_REQUEST_LEAVE"], f"the server closed the viewer for {reasons}"

    text = session.log_text()
    lines = session.module_lines()[mark:]
    assert lines.count("nerla-livekit: left the room") == 1, lines
    check_exit_log(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
