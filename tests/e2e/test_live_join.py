"""On the real LiveKit stack: Connect clicked in the properties dialog joins
the room (the server lists the viewer, subscribing and publishing nothing),
the presenter's colour bars are the source's picture and its tone moves the
source's meters; Disconnect clicked leaves (the server no longer lists the
viewer) and the picture and the sound go."""

import sys

from live import ROOM, check_bars, log, meter_peaks, run_live, wait_for

# The publisher's tone is a sine at -12 dBFS: a peak of 0.251 of full scale.
# Opus keeps a pure tone's level within a fraction of a dB; the meters show
# the source's own level (volume 1.0).
TONE_PEAK = (0.18, 0.36)


def main(argv):
    return run_live(argv, "live-join", run)


def run(live):
    session, client, texts = live.session, live.client, live.texts
    item = live.create_source("studio-call")
    silent = meter_peaks(client, "Nerla participant", 2)
    assert not silent, f"the source's meters move before Connect: {silent}"
    assert not live.viewers(), live.viewers()

    dialog = live.open_dialog()
    shot = dialog.read("the disconnected form", lambda s: dialog.status(s) == texts["Nerla.Playout.Disconnected"])
    dialog.keep(shot, "1-disconnected")

    log("click Connect")
    shot, mark = live.click_connect(dialog)
    dialog.keep(shot, "2-connected")
    viewers = live.viewers()
    assert len(viewers) == 1, f"the server lists {len(viewers)} viewers: {viewers}"
    viewer = viewers[0]
    log(f"the server lists the viewer {viewer['identity']!r} ({viewer['name']!r})")
    assert viewer["name"] == "E2E Watcher", viewer
    assert viewer["permission"]["can_subscribe"] and not viewer["permission"]["can_publish"], viewer
    assert viewer["tracks"] == [], f"the viewer publishes: {viewer['tracks']}"

    session.wait_log(r"^nerla-livekit: bound 'presenter' \(video 'camera', audio 'microphone'\)$", 15, after=mark)
    shot = dialog.read("the presenter in the list", lambda s: dialog.participant(s) == "Presenter", 15)
    wait_for("the presenter's picture", lambda: not live.is_blank(item), 20)
    # The first frames after a key frame are the encoder's roughest.
    session.wait_log(r"^nerla-livekit: [\d.]+ video/s \(320x180\)", 15, after=mark)
    live.save_source_png("3-picture")
    check_bars(*session.screenshot_source("Nerla participant"))

    peak = meter_peaks(client, "Nerla participant", 3)
    log(f"the source's meters peak at {peak}")
    assert peak is not None and TONE_PEAK[0] <= peak <= TONE_PEAK[1], f"the tone's peak reads {peak}"
    live.check_alive()

    log("click Disconnect")
    shot = live.click_disconnect(dialog)
    dialog.keep(shot, "4-disconnected-again")
    left = wait_for("the server to drop the viewer", lambda: not live.viewers() and "gone", 20)
    log(f"the server's participants of {ROOM!r}: {[p['identity'] for p in live.rooms.list_participants(ROOM)]}")
    assert left
    reasons = wait_for("the server's word on the viewer's leave", lambda: live.leave_reasons(viewer["identity"]), 10)
    assert reasons == ["CLIENT_REQUEST_LEAVE"], f"the server closed the viewer for {reasons}"
    wait_for("the picture to go", lambda: live.is_blank(item), 15)
    quiet = meter_peaks(client, "Nerla participant", 2)
    assert not quiet, f"the meters still move after Disconnect: {quiet}"
    live.check_alive()

    questions = dialog.close("Save")
    log(f"OBS asked about unsaved changes: {'yes' if questions else 'no'}")
    live.quit_obs()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
