// A meeting guest as a browser is one: LiveKit's JavaScript SDK with its
// defaults (no track names, the SDK's capture and publish settings). The
// test drives it through window.guest over the DevTools protocol.
import { LocalVideoTrack, Room, RoomEvent, Track } from './livekit-client.esm.mjs';

const room = new Room();
const events = [];
let stillTrack = null;

// The guest's peer connections, for the ICE servers the server handed out
// (the SDK sets them after it creates a connection).
const connections = [];
const NativePeerConnection = window.RTCPeerConnection;
window.RTCPeerConnection = function (...args) {
  const pc = new NativePeerConnection(...args);
  connections.push(pc);
  return pc;
};
window.RTCPeerConnection.prototype = NativePeerConnection.prototype;
Object.setPrototypeOf(window.RTCPeerConnection, NativePeerConnection);

function iceServers() {
  const urls = connections.flatMap((pc) => pc.getConfiguration().iceServers.flatMap((s) => [].concat(s.urls)));
  return Array.from(new Set(urls));
}

function note(event, fields) {
  events.push(Object.assign({ event, t: performance.now() / 1000 }, fields || {}));
}

room.on(RoomEvent.Disconnected, (reason) => note('disconnected', { reason }));
room.on(RoomEvent.LocalTrackPublished, (p) => note('published', { sid: p.trackSid, source: p.source }));
room.on(RoomEvent.LocalTrackUnpublished, (p) => note('unpublished', { sid: p.trackSid, source: p.source }));
room.on(RoomEvent.TrackMuted, (p, who) => {
  if (who === room.localParticipant) note('muted', { sid: p.trackSid, source: p.source });
});
room.on(RoomEvent.TrackUnmuted, (p, who) => {
  if (who === room.localParticipant) note('unmuted', { sid: p.trackSid, source: p.source });
});

// What the guest publishes, as the SDK sees it.
function tracks() {
  return Array.from(room.localParticipant.trackPublications.values()).map((p) => ({
    sid: p.trackSid,
    name: p.trackName,
    kind: p.kind,
    source: p.source,
    muted: p.isMuted,
  }));
}

// Two tones, one a side, as a stereo microphone: the SDK sees two channels
// and publishes the track as stereo. Each side: a frequency (at -12 dBFS)
// or [frequency, dBFS].
async function publishStereoTone(left, right) {
  const context = new AudioContext({ sampleRate: 48000 });
  await context.resume();
  const merger = context.createChannelMerger(2);
  [left, right].forEach((side, channel) => {
    const [frequency, dbfs] = Array.isArray(side) ? side : [side, -12];
    const tone = context.createOscillator();
    tone.frequency.value = frequency;
    const level = context.createGain();
    level.gain.value = Math.pow(10, dbfs / 20);
    tone.connect(level).connect(merger, 0, channel);
    tone.start();
  });
  const out = context.createMediaStreamDestination();
  out.channelCount = 2;
  merger.connect(out);
  await room.localParticipant.publishTrack(out.stream.getAudioTracks()[0], {
    source: Track.Source.Microphone,
    forceStereo: true,
  });
}

window.guest = {
  // stereo: [left, right] for a stereo tone as the microphone, else
  // the fake microphone when microphone is true.
  async join(url, token, camera, microphone, stereo) {
    await room.connect(url, token);
    if (camera) await room.localParticipant.setCameraEnabled(true);
    if (stereo) await publishStereoTone(stereo[0], stereo[1]);
    else if (microphone) await room.localParticipant.setMicrophoneEnabled(true);
    return { identity: room.localParticipant.identity, room: room.name, tracks: tracks() };
  },
  async camera(on) {
    await room.localParticipant.setCameraEnabled(on);
    return tracks();
  },
  async microphone(on) {
    await room.localParticipant.setMicrophoneEnabled(on);
    return tracks();
  },
  // The SDK's own screen share (getDisplayMedia; headless Chromium's fake
  // screen, which moves).
  async screenShare(on) {
    await room.localParticipant.setScreenShareEnabled(on);
    return tracks();
  },
  // A shared window that stays still: this page's colour, painted once,
  // captured only when it changes (never), as a screen share.
  async stillShare(on) {
    if (on && !stillTrack) {
      const canvas = document.createElement('canvas');
      canvas.width = 1280;
      canvas.height = 720;
      const media = canvas.captureStream(30).getVideoTracks()[0];
      media.contentHint = 'detail';
      stillTrack = new LocalVideoTrack(media, undefined, true);
      await room.localParticipant.publishTrack(stillTrack, { source: Track.Source.ScreenShare });
      // Painted once the publication is out: its one change.
      const paint = canvas.getContext('2d');
      paint.fillStyle = getComputedStyle(document.body).backgroundColor;
      paint.fillRect(0, 0, canvas.width, canvas.height);
    } else if (!on && stillTrack) {
      await room.localParticipant.unpublishTrack(stillTrack);
      stillTrack = null;
    }
    return tracks();
  },
  async leave() {
    await room.disconnect();
    return tracks();
  },
  // What each video publication's encoder has sent ({sid: {source,
  // layers: {rid: frames}}}), from the sender's own statistics.
  async framesSent() {
    const counts = {};
    for (const p of room.localParticipant.trackPublications.values()) {
      if (!p.track || p.kind !== 'video') continue;
      const layers = {};
      (await p.track.getRTCStatsReport()).forEach((s) => {
        if (s.type === 'outbound-rtp') layers[s.rid || ''] = s.framesSent || 0;
      });
      counts[p.trackSid] = { source: p.source, layers };
    }
    return counts;
  },
  tracks,
  events: () => events,
  iceServers,
  state: () => room.state,
};
