"""Not a test: OBS Studio with no plug-in of ours, a colour source's
properties dialog opened and closed through OBS's own UI, then OBS asked to
quit (SIGINT) DELAY seconds after the close, N times. Prints each exit and
how many crashed or hung, to tell OBS's own exit faults from the module's:

    probe_quit_after_dialog.py --work DIR [--times N] [--delay SECONDS]

Run several at once beside a load (stress-ng) to meet what a loaded CI
machine meets; the harness waits DIALOG_SETTLE after a dialog's close
before it quits OBS because of what this showed."""

import argparse
import shutil
import sys
import time

from dialog import close_window, find_window
from harness import Session, log, wait_for

TITLE = "Properties for 'Colour'"


def once(work, delay):
    session = Session(work, scene_inputs=[{"name": "Colour", "id": "color_source_v3",
                                            "settings": {"color": 4278190335, "width": 640, "height": 360}}])
    session.start()
    try:
        session.client.call("OpenInputPropertiesDialog", {"inputName": "Colour"})
        wid = wait_for("the dialog", lambda: find_window(session.display, TITLE), 30)
        time.sleep(1.0)
        close_window(session.display, wid)
        wait_for("the dialog to close", lambda: find_window(session.display, TITLE) is None, 20, interval=0.005)
        time.sleep(delay)
        return session.stop_obs(timeout=60)
    finally:
        session.stop()


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--times", type=int, default=30)
    parser.add_argument("--delay", type=float, default=0.0)
    args = parser.parse_args(argv)
    bad = 0
    for i in range(args.times):
        code, by_itself = once(args.work, args.delay)
        log(f"quit {i + 1}: exit code {code}, by itself {by_itself}")
        if code != 0 or not by_itself:
            bad += 1
            shutil.copytree(args.work, f"{args.work}-quit-{i + 1}", dirs_exist_ok=True)
    log(f"{bad} of {args.times} quits crashed or hung, {args.delay:.1f} s after the dialog's close")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
