"""The lower bound beside nerla-guests-bench: one viewer on LiveKit's own
Python SDK (the engine the module uses) that subscribes to exactly the guests'
cameras it is told to show, at their best layer, and takes each of their
frames in RGBA, as the module asks the engine for them. Nothing else: no
sound, no drawing. guests-lower.cpp is the same viewer in C++, which takes
the sound too.

    guests_lower.py URL ID...      (the token in LIVEKIT_TOKEN)

Once joined and subscribed to the cameras of the identities given, it says
{"event": "ready", "cameras": {ID: sid}, "simulcast": {ID: bool}, "shown":
[ID...]} with every guest's camera. Then, for each line "figures" on
standard input: {"event": "figures", "frames": {ID: n}, "sizes": {ID: "WxH"},
"bytes_received": n} (frames and the sizes they came in since the last
figures; bytes: the subscriber transport's, since the join). It leaves when
standard input closes. One process a phase: a fresh join, as the module's
sources make theirs.
"""

import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "livekit"))
import stack  # noqa: E402

stack.reexec_in_livekit_env(__file__)

from livekit import rtc  # noqa: E402


def say(event, **fields):
    fields["event"] = event
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


class Viewer:
    def __init__(self, room):
        self.room = room
        self.shown = {}  # identity -> (publication, task)
        self.frames = {}
        self.sizes = {}

    def cameras(self):
        """identity -> the participant's camera."""
        found = {}
        for participant in self.room.remote_participants.values():
            for publication in participant.track_publications.values():
                if publication.kind == rtc.TrackKind.KIND_VIDEO:
                    found[participant.identity] = publication
        return found

    async def take(self, identity, track):
        stream = rtc.VideoStream(track, format=rtc.VideoBufferType.RGBA)
        try:
            async for event in stream:
                frame = event.frame
                self.frames[identity] = self.frames.get(identity, 0) + 1
                self.sizes[identity] = f"{frame.width}x{frame.height}"
        finally:
            await stream.aclose()

    def on_subscribed(self, track, publication, participant):
        entry = self.shown.get(participant.identity)
        if entry and entry[0].sid == publication.sid and entry[1] is None:
            self.shown[participant.identity] = (entry[0], asyncio.ensure_future(self.take(participant.identity, track)))

    async def show(self, identities):
        cameras = self.cameras()
        for identity in list(self.shown):
            if identity not in identities:
                publication, task = self.shown.pop(identity)
                if task:
                    task.cancel()
                publication.set_subscribed(False)
        for identity in identities:
            if identity in self.shown or identity not in cameras:
                continue
            publication = cameras[identity]
            self.shown[identity] = (publication, None)
            publication.set_subscribed(True)
            publication.set_video_quality(rtc.VideoQuality.VIDEO_QUALITY_HIGH)

    async def figures(self):
        received = 0
        try:
            stats = await asyncio.wait_for(self.room.get_rtc_stats(), 5)
            for entry in stats.subscriber_stats:
                if entry.HasField("transport"):
                    received += entry.transport.transport.bytes_received
        except Exception:
            received = -1
        say("figures", frames=self.frames, sizes=self.sizes, bytes_received=received)
        self.frames = {}
        self.sizes = {}


async def run(url, identities):
    room = rtc.Room()
    await asyncio.wait_for(room.connect(url, os.environ["LIVEKIT_TOKEN"], rtc.RoomOptions(auto_subscribe=False)), 30)
    viewer = Viewer(room)
    room.on("track_subscribed", viewer.on_subscribed)
    # Every guest's camera is listed, whether or not it is shown.
    deadline = time.monotonic() + 30
    while len(viewer.cameras()) < int(os.environ.get("NERLA_GUESTS", "1")) and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
    cameras = viewer.cameras()
    await viewer.show(identities)
    say("ready", cameras={i: p.sid for i, p in cameras.items()},
        simulcast={i: p.simulcasted for i, p in cameras.items()}, shown=sorted(viewer.shown))
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        words = line.decode().split()
        if not words:
            continue
        if words[0] == "figures":
            await viewer.figures()
    await viewer.show([])
    await asyncio.wait_for(room.disconnect(), 10)


def main():
    try:
        asyncio.run(run(sys.argv[1], sys.argv[2:]))
        return 0
    except Exception as error:
        say("error", error=repr(error))
        return 1


if __name__ == "__main__":
    stack.exit_with(main())
