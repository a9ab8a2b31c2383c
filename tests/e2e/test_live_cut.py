"""On the real LiveKit stack with the server in a namespace of its own
(netns-run --pair): the link to it cut for 40 s with nftables while the
presenter is shown and the dialog is open. The status line says
"Reconnecting…" during the cut, and after the restore the picture comes
back by itself (the module's frame-rate lines start again) and the status
reads the room's again. The time from the restore to the first frame is a
figure, printed, not a bound."""

import os
import subprocess
import sys
import time

from dialog import normalise
from live import ROOM, check_exit_log, log, run_live

CUT = 40.0
RULES = """table inet nerla_cut {{
 chain out {{ type filter hook output priority 0; ip daddr {host} drop; }}
 chain in {{ type filter hook input priority 0; ip saddr {host} drop; }}
}}
"""


def main(argv):
    if not os.environ.get("NERLA_STACK_HOST"):
        raise SystemExit("run this inside tests/livekit/netns-run --pair")
    return run_live(argv, "live-cut", run)


def cut(on):
    if on:
        subprocess.run(["nft", "-f", "-"], input=RULES.format(host=os.environ["NERLA_STACK_HOST"]), text=True,
                       check=True)
    else:
        subprocess.run(["nft", "delete", "table", "inet", "nerla_cut"], check=True)


def run(live):
    session, texts = live.session, live.texts
    _, dialog, shot, mark = live.join_presenter()
    session.wait_log(r"^nerla-livekit: [\d.]+ video/s ", 15, after=mark)
    connected = live.connected_text(ROOM)
    reconnecting = normalise(texts["Nerla.Playout.Reconnecting"])

    log(f"cut the link to the server for {CUT:.0f} s")
    cut(True)
    started = time.monotonic()
    seen = []
    try:
        while time.monotonic() - started < CUT:
            status = dialog.status(dialog.shoot())
            if not seen or seen[-1][1] != status:
                seen.append((time.monotonic() - started, status))
                log(f"{seen[-1][0]:5.1f} s into the cut: {status!r}")
            time.sleep(1)
        dialog.keep(dialog.shoot(), "1-cut")
    finally:
        cut(False)
    restored = time.monotonic()
    mark = session.mark()
    log("the link is back")
    session.wait_log(r"^nerla-livekit: [\d.]+ video/s ", 60, after=mark)
    picture = time.monotonic() - restored
    shot = dialog.read("the joined status again", lambda s: dialog.status(s) == connected, 30)
    status_back = time.monotonic() - restored
    dialog.keep(shot, "2-back")
    log(f"picture back {picture:.1f} s after the restore, the status {status_back:.1f} s after "
        "(read from the dialog's shots)")
    assert any(normalise(status).startswith(reconnecting) for _, status in seen), \
        f"the status never read Reconnecting… during the cut: {seen}"
    live.check_alive()
    dialog.close("Save")
    code, by_itself = live.quit_obs()
    assert by_itself and code == 0, f"OBS did not quit cleanly: exit code {code}, by itself {by_itself}"
    check_exit_log(session.log_text())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
