"""Not a test: OBS Studio with no plug-in of ours, a colour source's
properties dialog opened and closed through OBS's own UI, then OBS asked to
quit DELAY seconds after the close, N times: through its main window's close
button as the harness quits it, or with --sigint by SIGINT. --sound adds a
media source playing a tone, so that the mixer's meter moves. Prints each
exit and how many crashed or hung, to tell OBS's own exit faults from the
module's:

    probe_quit_after_dialog.py --work DIR [--times N] [--delay SECONDS]
                               [--sigint] [--sound]

Run several at once beside a load (stress-ng) to meet what a loaded CI
machine meets. What it showed: OBS 29's SIGINT handler runs the shutdown
inside the signal handler, and a quit that lands amid a repaint crashes
(the repaint draws a widget the shutdown deleted) or hangs; hence the
harness quits through the window."""

import argparse
import math
import os
import shutil
import struct
import sys
import time
import wave

from dialog import close_window, find_window
from harness import Session, log, wait_for

TITLE = "Properties for 'Colour'"


def tone(path):
    """Four seconds of 440 Hz, stereo at 48 kHz, for a media source."""
    with wave.open(path, "wb") as f:
        f.setnchannels(2)
        f.setsampwidth(2)
        f.setframerate(48000)
        samples = (int(8000 * math.sin(2 * math.pi * 440 * i / 48000)) for i in range(4 * 48000))
        f.writeframes(b"".join(struct.pack("<hh", v, v) for v in samples))


def once(work, delay, sigint, sound):
    inputs = [{"name": "Colour", "id": "color_source_v3",
               "settings": {"color": 4278190335, "width": 640, "height": 360}}]
    if sound:
        inputs.append({"name": "Tone", "id": "ffmpeg_source",
                       "settings": {"local_file": sound, "looping": True, "is_local_file": True}})
    session = Session(work, scene_inputs=inputs)
    session.start()
    try:
        session.client.call("OpenInputPropertiesDialog", {"inputName": "Colour"})
        wid = wait_for("the dialog", lambda: find_window(session.display, TITLE), 30)
        time.sleep(1.0)
        close_window(session.display, wid)
        wait_for("the dialog to close", lambda: find_window(session.display, TITLE) is None, 20, interval=0.005)
        time.sleep(delay)
        return session.stop_obs(timeout=60, sigint=sigint)
    finally:
        session.stop()


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--times", type=int, default=30)
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--sigint", action="store_true")
    parser.add_argument("--sound", action="store_true")
    args = parser.parse_args(argv)
    sound = None
    if args.sound:
        sound = os.path.abspath(args.work) + "-tone.wav"
        tone(sound)
    bad = 0
    for i in range(args.times):
        code, by_itself = once(args.work, args.delay, args.sigint, sound)
        log(f"quit {i + 1}: exit code {code}, by itself {by_itself}")
        if code != 0 or not by_itself:
            bad += 1
            shutil.copytree(args.work, f"{args.work}-quit-{i + 1}", dirs_exist_ok=True)
    how = "SIGINT" if args.sigint else "the window's close"
    log(f"{bad} of {args.times} quits by {how} crashed or hung, {args.delay:.1f} s after the dialog's close")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
