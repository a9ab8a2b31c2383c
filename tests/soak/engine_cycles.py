"""Join and leave cycles of LiveKit's engine through its own Python SDK (the
same liblivekit_ffi.so the backend loads, without the backend): each cycle a
new room joins a real server with a 720p30 guest, reads the guest's camera
in RGBA until the first frame and half a second more, and leaves. RSS and
threads of this process after each cycle; set beside nerla-engine-cycles,
they tell the engine's share of any growth from the backend's.

    tests/livekit/netns-run /usr/bin/python3 tests/soak/engine_cycles.py 60

Re-runs itself under the interpreter of scripts/livekit-env.
"""

import asyncio
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "livekit"))

import stack  # noqa: E402


def status():
    rss = threads = 0
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


async def cycles(n, url, token):
    from livekit import rtc
    samples, failures = [], 0
    for i in range(n):
        room = rtc.Room()
        got = False
        try:
            await asyncio.wait_for(room.connect(url, token), 20)
            deadline = time.monotonic() + 10
            track = None
            while track is None and time.monotonic() < deadline:
                for p in room.remote_participants.values():
                    for pub in p.track_publications.values():
                        if pub.kind == rtc.TrackKind.KIND_VIDEO and pub.track:
                            track = pub.track
                if track is None:
                    await asyncio.sleep(0.05)
            if track is not None:
                stream = rtc.VideoStream(track, format=rtc.VideoBufferType.RGBA, capacity=3)
                end = None
                try:
                    while True:
                        event = await asyncio.wait_for(stream.__anext__(), 10)
                        got = got or event.frame.width > 0
                        if end is None:
                            end = time.monotonic() + 0.5
                        if time.monotonic() >= end:
                            break
                finally:
                    await stream.aclose()
        except (asyncio.TimeoutError, StopAsyncIteration, rtc.ConnectError):
            pass
        finally:
            await room.disconnect()
        failures += not got
        await asyncio.sleep(0.15)
        rss, threads = status()
        samples.append((rss, threads))
        print(f"cycle {i} rss_kb={rss} threads={threads} frame={'yes' if got else 'no'}", flush=True)
    rss = [s[0] for s in samples]
    threads = [s[1] for s in samples]
    print(f"python engine cycles={n} rss_kb first={rss[0]} last={rss[-1]} max={max(rss)}; "
          f"threads first={threads[0]} last={threads[-1]} max={max(threads)}; failures={failures}", flush=True)
    return 0 if failures == 0 else 1


def main(argv):
    n = int(argv[0]) if argv else 0
    if n <= 0:
        print("usage: engine_cycles.py N", file=sys.stderr)
        return 2
    if os.environ.get("NERLA_ENGINE_CYCLES_CHILD") != "1":
        env_dir = subprocess.run([os.path.join(HERE, "..", "..", "scripts", "livekit-env")], check=True,
                                 capture_output=True, text=True).stdout.strip()
        python = os.path.join(env_dir, "bin", "python")
        env = dict(os.environ, NERLA_ENGINE_CYCLES_CHILD="1")
        for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(name, None)
        return subprocess.run([python, os.path.abspath(__file__)] + argv, env=env).returncode
    lk = stack.Stack().start()
    try:
        lk.publish("guest", "Cycles", name="Guest", width=1280, height=720, fps=30)
        token = lk.server.token("viewer", "Cycles")
        return asyncio.run(cycles(n, lk.server.url, token))
    finally:
        lk.stop()


if __name__ == "__main__":
    stack.exit_with(main(sys.argv[1:]))
