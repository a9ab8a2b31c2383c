"""On the real LiveKit stack: two Connect and Disconnect cycles clicked in the
dialog, then the source removed, leave no thread of a join behind in OBS
(/proc/PID/task, by name): after the first cycle only the engine's
process-wide libwebrtc threads stay, the second adds nothing. OBS then quits
by itself with exit code 0; its log holds the module's lines of the session,
its leak count is OBS's own (as without the module) and no crash."""

import collections
import sys
import time

from live import check_exit_log, log, run_live, threads, wait_for

# Qt's thread pool in OBS: its threads end after 30 s idle, and come back
# with the next task of any OBS feature.
OWN = {"Thread (pooled)"}
# libwebrtc's threads of the engine's one peer connection factory: made at
# the process's first join, shared by every later one, ended by the engine's
# dispose when the module unloads.
ENGINE_WIDE = {"network_thread", "signaling_threa", "worker_thread 0", "rtc-low-prio", "SyntheticAudioD"}


def main(argv):
    return run_live(argv, "live-quit", run)


def describe(counter):
    return ", ".join(f"{name}×{count}" for name, count in sorted(counter.items())) or "none"


def counted(pid):
    return collections.Counter({name: n for name, n in threads(pid).items() if name not in OWN})


def cycle(live, dialog, pid, before, number):
    """Connect and Disconnect clicked; (threads while joined, after)."""
    shot, mark = live.connect_presenter(dialog)
    live.session.wait_log(r"^nerla-livekit: [\d.]+ video/s ", 15, after=mark)
    during = counted(pid)
    log(f"join {number}: {sum(during.values())} threads; new: {describe(during - before)}")
    live.click_disconnect(dialog)
    joined = set(during - before) - ENGINE_WIDE

    def settled():
        now = counted(pid)
        return now if not set(now - before) & joined else None

    try:
        after = wait_for(f"the threads of join {number} to end", settled, 20, interval=0.5)
    except AssertionError:
        after = counted(pid)
    log(f"after Disconnect {number}: {sum(after.values())} threads; more than before: {describe(after - before)}; "
        f"fewer: {describe(before - after)}")
    return during, after


def run(live):
    session, client = live.session, live.client
    pid = session.processes["obs"].pid
    live.create_source("studio-call")
    dialog = live.open_dialog()
    dialog.read("the disconnected form", lambda s: dialog.button(s)[0] == live.texts["Nerla.Playout.Connect"])
    time.sleep(2)  # OBS's own start-up threads settle
    before = counted(pid)
    log(f"before the first Connect: {sum(before.values())} threads (Qt's pooled threads left out)")

    during, first = cycle(live, dialog, pid, before, 1)
    assert sum((during - before).values()) > 0, "a join without a thread of its own is not LiveKit's engine"
    stayed = first - before
    assert set(stayed) <= ENGINE_WIDE, f"threads of the join are left: {describe(stayed)}"
    _, second = cycle(live, dialog, pid, before, 2)
    assert second == first, f"the second join left threads: {describe(second - first)} more, " \
                            f"{describe(first - second)} fewer than the first"

    dialog.close("Save")
    client.call("RemoveInput", {"inputName": "Nerla participant"})
    time.sleep(1)
    removed = counted(pid)
    log(f"after the source's removal: {sum(removed.values())} threads; more than before the first Connect: "
        f"{describe(removed - before)}")
    assert removed == first, f"removing the source changed threads: {describe(removed - first)} more, " \
                             f"{describe(first - removed)} fewer"

    code, by_itself = live.quit_obs()
    assert by_itself and code == 0, f"OBS did not quit cleanly: exit code {code}, by itself {by_itself}"
    text = session.log_text()
    lines = session.module_lines()
    assert lines.count("nerla-livekit loaded") == 1, lines
    assert sum(line.startswith("nerla-livekit: joined room 'Studio Call'") for line in lines) == 2, lines
    assert lines.count("nerla-livekit: left the room") == 2, lines
    check_exit_log(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
