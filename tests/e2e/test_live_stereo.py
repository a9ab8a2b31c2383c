"""On the real LiveKit stack: a guest who publishes a stereo microphone
from a browser (LiveKit's JavaScript SDK marks it stereo), 440 Hz on the
left at -12 dBFS and 880 Hz on the right at -24 dBFS, arrives in OBS in
stereo: the source's meters show each side's own level. A mono downmix
would show the same level on both."""

import sys

from live import GUEST_MEETINGS, log, meter_channels, run_live, wait_for
from test_road import SOURCE

ROOM = GUEST_MEETINGS["stereo-call"][0]
LEFT, RIGHT = (440, -12), (880, -24)
# A sine's peak at -12 and -24 dBFS: 0.251 and 0.063 of full scale; Opus
# keeps a pure tone's level within a fraction of a dB.
LEFT_PEAK, RIGHT_PEAK = (0.18, 0.36), (0.045, 0.09)


def main(argv):
    return run_live(argv, "live-stereo", run)


def run(live):
    session, client = live.session, live.client
    live.lk.browser("stereo", ROOM, name="Stereo Guest", camera=False, stereo=(LEFT, RIGHT))
    live.create_source("stereo-call")
    dialog = live.open_dialog()

    log("click Connect")
    shot, mark = live.click_connect(dialog, room=ROOM)
    dialog.keep(shot, "1-connected")
    session.wait_log(r"^nerla-livekit: bound 'stereo' \(video '', audio ''\)$", 15, after=mark)
    channels = wait_for("the meters of two channels", lambda: (lambda c: c if len(c) >= 2 and c[0] > 0.01 else None)(
        meter_channels(client, SOURCE, 1)), 20)
    channels = meter_channels(client, SOURCE, 3)
    log(f"the source's meters peak at {channels}")
    assert len(channels) >= 2, channels
    left, right = channels[0], channels[1]
    assert abs(left - right) > 0.05, f"both channels peak at {left:.3f} and {right:.3f}: a downmix, not stereo"
    assert LEFT_PEAK[0] <= left <= LEFT_PEAK[1], f"the left channel peaks at {left}"
    assert RIGHT_PEAK[0] <= right <= RIGHT_PEAK[1], f"the right channel peaks at {right}"
    return live.finish(dialog)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
