"""A viewer on LiveKit's Python SDK that checks what the stack's participants
send: it joins a room and records every video and audio publication that
arrives, by publication sid, with its participant and source, the time of
each frame, and the mute events. Needs the environment of
scripts/livekit-env (numpy and the SDK)."""

import asyncio
import json
import time

import numpy as np

import stack


class Viewer:
    """keep: how many pictures of each publication are kept (a 720p picture
    takes 11 MB here); keep_audio: how many chunks of sound (10 ms each)."""

    def __init__(self, url, token, channels=None, keep=60, keep_audio=1000, single_peer_connection=None):
        self.url, self.token, self.channels = url, token, channels
        self.keep, self.keep_audio = keep, keep_audio
        self.single_peer_connection = single_peer_connection
        self.video = {}  # sid -> [(time, rgb array h x w x 3)]
        self.counts = {}  # sid -> frames received
        self.audio = {}  # sid -> [(time, int16 samples interleaved, rate, channels)]
        self.sources = {}  # sid -> (identity, "camera" | "microphone" | "screen_share" | ...)
        self.mutes = []  # (time, identity, sid, True for muted)
        self.tasks = []

    async def __aenter__(self):
        from livekit import rtc
        self.rtc = rtc
        self.room = rtc.Room()
        self.room.on("track_subscribed", self._subscribed)
        self.room.on("track_muted", lambda who, p: self.mutes.append((time.monotonic(), who.identity, p.sid, True)))
        self.room.on("track_unmuted",
                     lambda who, p: self.mutes.append((time.monotonic(), who.identity, p.sid, False)))
        options = rtc.RoomOptions(single_peer_connection=self.single_peer_connection)
        await asyncio.wait_for(self.room.connect(self.url, self.token, options), 20)
        return self

    async def __aexit__(self, *_):
        for task in self.tasks:
            task.cancel()
        try:
            await asyncio.wait_for(self.room.disconnect(), 10)
        except asyncio.TimeoutError:
            stack.log("the viewer's disconnect did not finish in 10 s")

    def _subscribed(self, track, publication, participant):
        rtc = self.rtc
        names = {rtc.TrackSource.SOURCE_CAMERA: "camera", rtc.TrackSource.SOURCE_MICROPHONE: "microphone",
                 rtc.TrackSource.SOURCE_SCREENSHARE: "screen_share",
                 rtc.TrackSource.SOURCE_SCREENSHARE_AUDIO: "screen_share_audio"}
        self.sources[publication.sid] = (participant.identity, names.get(publication.source, "unknown"))
        if track.kind == rtc.TrackKind.KIND_VIDEO:
            stream = rtc.VideoStream(track, format=rtc.VideoBufferType.RGBA)
            self.tasks.append(asyncio.ensure_future(self._read_video(publication.sid, stream)))
        else:
            options = {"num_channels": self.channels} if self.channels else {}
            stream = rtc.AudioStream(track, **options)
            self.tasks.append(asyncio.ensure_future(self._read_audio(publication.sid, stream)))

    async def _read_video(self, sid, stream):
        frames = self.video.setdefault(sid, [])
        self.counts[sid] = 0
        async for event in stream:
            f = event.frame
            pixels = np.frombuffer(bytes(f.data), dtype=np.uint8).reshape(f.height, f.width, 4)[:, :, :3]
            frames.append((time.monotonic(), pixels.astype(np.int32)))
            self.counts[sid] += 1
            if len(frames) > self.keep:
                del frames[0]

    async def _read_audio(self, sid, stream):
        chunks = self.audio.setdefault(sid, [])
        async for event in stream:
            f = event.frame
            chunks.append((time.monotonic(), np.frombuffer(bytes(f.data), dtype=np.int16).copy(), f.sample_rate,
                           f.num_channels))
            if len(chunks) > self.keep_audio:
                del chunks[0]

    def sid(self, identity, source):
        found = [sid for sid, (who, what) in self.sources.items() if who == identity and what == source]
        return found[0] if found else None

    def frames_of(self, identity, source="camera"):
        return self.video.get(self.sid(identity, source), [])

    def audio_of(self, identity, source="microphone"):
        return self.audio.get(self.sid(identity, source), [])

    async def wait_for(self, what, predicate, timeout):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
            await asyncio.sleep(0.05)


def channel_tones(chunks, seconds=0.5):
    """[(frequency, level in dBFS)] of each channel over the last seconds."""
    rate, channels = chunks[-1][2], chunks[-1][3]
    samples = np.concatenate([c[1] for c in chunks if c[3] == channels])[-int(rate * seconds) * channels:]
    found = []
    for channel in range(channels):
        wave = samples.reshape(-1, channels)[:, channel].astype(np.float64)
        # The spectrum's peak, not zero crossings: a glitch of the network's
        # concealment under load adds crossings but barely moves the peak.
        spectrum = np.abs(np.fft.rfft(wave * np.hanning(len(wave))))
        peak = float(np.argmax(spectrum[1:]) + 1) * rate / len(wave)
        rms = np.sqrt(np.mean(wave ** 2))
        found.append((peak, 20 * np.log10(max(rms, 1e-9) * np.sqrt(2) / 32767.0)))
    return found


def check_plain_room_service(server, room, listed):
    """The room service asked without the SDK lists the same participants."""
    plain = stack.RoomService(server.http_url, server.api_key, server.api_secret, use_sdk=False)

    def canonical(participants):
        return sorted(json.dumps(dict(p, tracks=sorted(p["tracks"], key=lambda t: t["sid"])), sort_keys=True)
                      for p in participants)
    asked = plain.list_participants(room)
    assert canonical(asked) == canonical(listed), (asked, listed)
