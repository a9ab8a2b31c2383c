"""LiveKit's Python SDK on the engine the plug-in ships, in the steps after
which the engine warns "Attempted to drop unknown FFI handle" at a leave: a
viewer subscribes to a presenter and a publishing guest, the guest leaves,
the viewer leaves. The engine, as it closes the room, drops once more every
track handle it handed out there, and warns of those the SDK had dropped
already: the guest's two tracks. The engine backend's contract case
TheEngineWarnsAtTheLeaveOfTheTracksOfGuestsWhoLeft counts the same two.

  handle_warnings.py [--work DIR]
"""

import argparse
import asyncio
import gc
import logging
import os
import sys
import time

import stack

if __name__ == "__main__":
    stack.reexec_in_livekit_env(__file__)

ROOM = "studio"
WARNING = "Attempted to drop unknown FFI handle"


class Counter(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.lines = []

    def emit(self, record):
        text = record.getMessage()
        if WARNING in text:
            self.lines.append(text)


def log(message):
    print(f"[handle_warnings {time.strftime('%H:%M:%S')}] {message}", flush=True)


async def wait_for(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        await asyncio.sleep(0.05)


async def case(lk, counter):
    from livekit import rtc
    lk.publish("presenter", ROOM, name="Presenter")
    guest = lk.publish("guest", ROOM, name="Guest")
    room = rtc.Room()
    subscribed, gone = [], []
    room.on("track_subscribed", lambda track, _pub, participant: subscribed.append(participant.identity))
    room.on("participant_disconnected", lambda participant: gone.append(participant.identity))
    await asyncio.wait_for(room.connect(lk.server.url, lk.server.token("viewer", ROOM)), 20)
    await wait_for("four subscribed tracks", lambda: sorted(subscribed) == ["guest", "guest", "presenter",
                                                                          "presenter"], 20)
    guest.stop()
    await wait_for("the guest's leave", lambda: "guest" in gone, 20)
    # The SDK lets go of the guest's tracks with their objects.
    gc.collect()
    await asyncio.sleep(0.5)
    before = len(counter.lines)
    await asyncio.wait_for(room.disconnect(), 10)
    # The engine's log comes in batches, at least once a second.
    await wait_for("the engine's warnings", lambda: len(counter.lines) - before >= 2, 10)
    await asyncio.sleep(1.5)
    return before, len(counter.lines) - before


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", default=os.path.join(os.getcwd(), "handle-warnings"))
    args = parser.parse_args(argv)
    os.makedirs(args.work, exist_ok=True)
    counter = Counter()
    logging.getLogger("livekit").addHandler(counter)

    async def run():
        with stack.Stack(args.work) as lk:
            return await case(lk, counter)

    before, at_leave = asyncio.run(run())
    for line in counter.lines:
        log(line)
    log(f"LiveKit's Python SDK: {before} warning(s) before the leave, {at_leave} at it, "
        "for the 2 subscribed tracks of the guest who left")
    assert before == 0 and at_leave == 2, (before, at_leave)
    print("ok")
    return 0


if __name__ == "__main__":
    stack.exit_with(main(sys.argv[1:]))
