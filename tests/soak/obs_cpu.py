"""CPU of OBS Studio itself (the obs process, from /proc/PID/stat) with 1 and
4 sources of the module bound to 720p30 guests of a real LiveKit server,
against the same sources connected with the empty row chosen, in
interleaved phases. OBS is driven through obs-websocket (tests/e2e/harness.py);
run it inside tests/livekit/netns-run with Debian's python3:

    tests/livekit/netns-run /usr/bin/python3 tests/soak/obs_cpu.py \\
        --module build/normal/plugins/nerla-livekit/nerla-livekit.so \\
        --libraries build/normal/sdk/livekit/engine/liblivekit-engine.so \\
                    build/normal/sdk/livekit/engine/liblivekit_ffi.so \\
        --data plugins/nerla-livekit/data \\
        --dev-service build/normal/tools/dev-service/nerla-dev-service \\
        --root build/soak-runs/obs-cpu --phase 20 --rounds 3

Prints one line a phase and the medians; the exit status is non-zero when a
join or a binding did not happen.
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "livekit"))

import harness  # noqa: E402
import stack  # noqa: E402

ROOM = "Soak"
GUESTS = 4
PHASES = [("unbound1", 1, False), ("bound1", 1, True), ("unbound4", 4, False), ("bound4", 4, True)]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields 14 and 15 of the file (utime, stime); fields[0] is field 3.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def showing(session, name):
    """Whether the source shows a picture: the mean level of a small
    screenshot (the guests' colour bars) against nothing (an unbound source
    has no size, or shows nothing)."""
    try:
        width, height, rows = session.screenshot_source(name, width=32)
    except Exception:  # obs-websocket refuses a source without a size
        return False
    values = [r + g + b for row in rows for r, g, b, a in row if a]
    return bool(values) and sum(values) / len(values) > 60


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", required=True)
    parser.add_argument("--libraries", nargs="*", default=[])
    parser.add_argument("--data", required=True)
    parser.add_argument("--dev-service", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--phase", type=float, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args(argv)
    for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"):
        os.environ.pop(name, None)

    plugin = {"module": args.module, "libraries": args.libraries, "data": args.data}
    session = harness.Session(args.root, plugin=plugin, dev_service=args.dev_service, fresh=True,
                              real_livekit=True)
    harness._sessions.append(session)
    session.prepare()
    lk = stack.Stack(os.path.join(args.root, "livekit")).start()
    try:
        for k in range(GUESTS):
            lk.publish(f"p{k}", ROOM, name=f"Guest {k}", width=1280, height=720, fps=30)
        meetings = {"meetings": [{
            "code": "soak", "mintToken": True, "room": ROOM, "wsUrl": lk.server.url,
            "sources": [{"identity": f"p{k}", "name": f"Guest {k}", "isOnline": True} for k in range(GUESTS)]}]}
        session.serve_livekit(meetings, lk.server)
        session.start_display()
        session.start_service()
        link = harness.meeting_link(session.service_port, "soak")
        names = [f"Guest source {k}" for k in range(GUESTS)]
        session.scene_inputs = [{"name": n, "id": "nerla_livekit_source",
                                 "settings": {"meeting_link": link, "participant_name": f"OBS {k}"}}
                                for k, n in enumerate(names)]
        session.write_scene_collection()
        session.start_obs()
        session.wait_log(r"^nerla-livekit loaded$", 20)
        pid = session.processes["obs"].pid
        client = session.client
        connected = [False] * GUESTS

        def arrange(count, bound):
            for k in range(GUESTS):
                want = k < count
                if want == connected[k]:
                    continue
                mark = session.press(names[k], "connect" if want else "disconnect")
                session.wait_log(r"^nerla-livekit: joined room" if want else r"^nerla-livekit: left the room",
                                 30, after=mark)
                connected[k] = want
            for k in range(count):
                client.call("SetInputSettings", {"inputName": names[k],
                                                 "inputSettings": {"source_identity": f"p{k}" if bound else ""}})

        results = {name: [] for name, _, _ in PHASES}
        for r in range(args.rounds):
            order = PHASES if r % 2 == 0 else PHASES[::-1]
            for name, count, bound in order:
                arrange(count, bound)
                time.sleep(3)
                before, start = cpu_seconds(pid), time.monotonic()
                time.sleep(args.phase)
                share = (cpu_seconds(pid) - before) / (time.monotonic() - start)
                shown = sum(showing(session, n) for n in names)
                expected = count if bound else 0
                results[name].append(share)
                print(f"round {r} {name:8} obs_cpu_s_per_s={share:.3f} sources_showing={shown}", flush=True)
                if shown != expected:
                    print(f"  expected {expected} sources showing a picture, saw {shown}")
                    return 1
        for name, _, _ in PHASES:
            v = results[name]
            print(f"{name:8} obs_cpu_s_per_s median={statistics.median(v):.3f} min={min(v):.3f} max={max(v):.3f}")
        m = {name: statistics.median(v) for name, v in results.items()}
        print(f"bound1-unbound1={m['bound1'] - m['unbound1']:.3f} bound4-unbound4={m['bound4'] - m['unbound4']:.3f}"
              " CPU s per s")
        arrange(0, False)
        return 0
    finally:
        session.stop()
        lk.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
