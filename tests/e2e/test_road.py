"""The whole road in OBS Studio: create a Nerla source, connect, list and
choose participants, see the test pattern and hear the tone, refresh,
disconnect, fail on a wrong password, remove a connected source, quit."""

import os
import re
import sys
import time

import harness
from harness import log, wait_for
import obsws

# The stand-in's colour bars (README of the LiveKit stand-in), left to right.
BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
        (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]
SOURCE = "Nerla participant"


def locale_texts(data_dir):
    texts = {}
    with open(os.path.join(data_dir, "locale", "en-US.ini"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r'^([^=;#\s]+)="(.*)"\s*$', line.strip())
            if m:
                texts[m.group(1)] = m.group(2)
    return texts


def nearest_bar(pixel, tolerance=40):
    r, g, b, a = pixel
    if a < 200:
        return None
    for index, (br, bg, bb) in enumerate(BARS):
        if abs(r - br) <= tolerance and abs(g - bg) <= tolerance and abs(b - bb) <= tolerance:
            return index
    return None


def bar_shift(width, row):
    """The frame's scroll (column 0 shows the bar of column shift of frame 0)
    that places the most of row's bars where the pattern has them, and how
    many columns it places: bars in another order, or one colour in another
    bar's place, leave many columns out."""
    indices = [nearest_bar(pixel) for pixel in row]
    best = (0, -1)
    for shift in range(width):
        placed = sum(1 for x, index in enumerate(indices) if index == (x + shift) % width * len(BARS) // width)
        if placed > best[1]:
            best = (shift, placed)
    return best


def check_test_pattern(width, height, rows):
    """Every pixel is one of the eight bars, all eight show, each in its place
    (the pattern scrolls, so up to a shift), columns are uniform."""
    counts = [0] * len(BARS)
    unknown = 0
    for row in rows:
        for pixel in row:
            index = nearest_bar(pixel)
            if index is None:
                unknown += 1
            else:
                counts[index] += 1
    total = width * height
    assert unknown <= total * 0.05, f"{unknown} of {total} pixels are no bar colour"
    for index, count in enumerate(counts):
        assert count >= total * 0.05, f"bar {BARS[index]} covers only {count} of {total} pixels"
    for x in range(0, width, max(1, width // 16)):
        top, bottom = nearest_bar(rows[0][x]), nearest_bar(rows[height - 1][x])
        assert top == bottom, f"column {x} is not uniform: {rows[0][x]} over {rows[height - 1][x]}"
    # A column or two at each of the eight edges may be a scaler's blend.
    shift, placed = bar_shift(width, rows[height // 2])
    assert placed >= width - 2 * len(BARS), \
        f"only {placed} of {width} columns show the pattern's bar in place (best shift {shift})"


def is_blank(session, scene_item):
    transform = session.client.call("GetSceneItemTransform",
                                    {"sceneName": "Scene", "sceneItemId": scene_item})["sceneItemTransform"]
    if transform["sourceWidth"] == 0 or transform["sourceHeight"] == 0:
        return True
    _, _, rows = session.screenshot_source(SOURCE)
    return all(p[3] == 0 or max(p[:3]) < 8 for row in rows for p in row)


def list_items(client, name=SOURCE):
    items = client.call("GetInputPropertiesListPropertyItems",
                        {"inputName": name, "propertyName": "source_identity"})["propertyItems"]
    return [(item["itemName"], item["itemValue"]) for item in items]


def audio_peak(client, name, timeout=20):
    """The highest channel peak of the input in the next volume meter events."""
    best = [0.0]

    def louder(event):
        if event.get("eventType") != "InputVolumeMeters":
            return False
        for entry in event["eventData"]["inputs"]:
            if entry["inputName"] == name:
                for channel in entry["inputLevelsMul"]:
                    best[0] = max(best[0], channel[1])
        return best[0] > 0.01

    client.drain_events()
    client.wait_event(louder, timeout)
    return best[0]


def run_in_session(argv, name, test, meetings=None, scenario=None):
    """Runs test(session, args, artefacts, texts) in an OBS session of its
    own, keeping what a failure leaves for diagnosis. meetings and scenario:
    files in place of the shared ones in data/."""
    args = harness.parse_common_args(argv)
    artefacts = args.artefacts or args.work
    os.makedirs(artefacts, exist_ok=True)
    texts = locale_texts(args.data)
    session = harness.Session(
        os.path.join(args.work, name),
        plugin={"module": args.module, "standin": args.standin, "data": args.data},
        dev_service=args.dev_service,
        meetings=meetings or os.path.join(harness.DATA, "meetings.json"),
        scenario=scenario or os.path.join(harness.DATA, "scenario.json"))
    session.start()
    try:
        return test(session, args, artefacts, texts)
    except BaseException:
        session.dump_failure(artefacts, name)
        raise


def main(argv):
    return run_in_session(argv, "road", run)


def run(session, args, artefacts, texts):
    client = session.client

    log("the module is loaded and its type registered")
    session.wait_log(r"^nerla-livekit loaded$", 10)
    assert "nerla_livekit_source" in client.call("GetInputKindList")["inputKinds"]

    log("create the source with a link and a name")
    item = session.create_source(SOURCE, harness.meeting_link(session.service_port, "studio-call"))
    assert list_items(client) == [("", "")], list_items(client)
    assert is_blank(session, item), "a source that never connected shows a picture"
    # Fills the canvas, so that the screen shot shows the picture large.
    client.call("SetSceneItemTransform", {"sceneName": "Scene", "sceneItemId": item, "sceneItemTransform": {
        "boundsType": "OBS_BOUNDS_SCALE_INNER", "boundsWidth": 1280.0, "boundsHeight": 720.0}})

    log("connect")
    mark = session.press(SOURCE, "connect")
    joined = session.wait_log(r"^nerla-livekit: joined room '(.*)'$", 30, after=mark)
    assert joined.group(1) == "Studio Call", joined.group(0)
    bound = session.wait_log(r"^nerla-livekit: bound '(.*)' \(video '(.*)', audio '(.*)'\)$", 30, after=mark)
    assert bound.groups() == ("presenter", "camera", "microphone"), bound.group(0)
    session.wait_log(r"^nerla-livekit: showing 'Presenter'$", 10, after=mark)
    # The module's own pick is no value of the user's (it is kept as the
    # setting's default, which obs-websocket does not list).
    assert client.call("GetInputSettings", {"inputName": SOURCE})["inputSettings"].get(
        "source_identity", "") == "", "the module's pick was stored as the user's choice"

    log("the list holds the service's sources, the absent one marked offline")
    offline = texts["Nerla.Playout.Offline"]
    items = list_items(client)
    assert items == [("", ""), ("Presenter", "presenter"), ("Voice Guest", "voice"),
                     (f"Absent Guest {offline}", "absent")], items

    log("the picture is the moving test pattern")
    rate = session.wait_log(r"^nerla-livekit: ([\d.]+) video/s \((\d+)x(\d+)\), ([\d.]+) audio/s$", 30, after=mark)
    assert float(rate.group(1)) > 0 and float(rate.group(4)) > 0, rate.group(0)
    assert (rate.group(2), rate.group(3)) == ("320", "180"), rate.group(0)
    width, height, rows = session.screenshot_source(SOURCE)
    assert (width, height) == (320, 180), (width, height)
    check_test_pattern(width, height, rows)
    first = rows[0]
    wait_for("the pattern to move", lambda: session.screenshot_source(SOURCE)[2][0] != first, 15, 0.1)

    log("the tone reaches OBS's meters")
    peak = audio_peak(client, SOURCE)
    assert peak > 0.01, f"peak {peak}"
    session.save_x_screenshot(os.path.join(artefacts, "obs-connected.png"))

    log("choose the audio-only participant: the picture goes, the sound stays")
    mark = session.mark()
    client.call("SetInputSettings", {"inputName": SOURCE, "inputSettings": {"source_identity": "voice"}})
    bound = session.wait_log(r"^nerla-livekit: bound '(.*)' \(video '(.*)', audio '(.*)'\)$", 20, after=mark)
    assert bound.groups() == ("voice", "", "microphone"), bound.group(0)
    wait_for("the picture to go", lambda: is_blank(session, item), 15)
    peak = audio_peak(client, SOURCE)
    assert peak > 0.01, f"peak {peak}"

    log("choose the presenter again")
    mark = session.mark()
    client.call("SetInputSettings", {"inputName": SOURCE, "inputSettings": {"source_identity": "presenter"}})
    session.wait_log(r"^nerla-livekit: bound 'presenter' \(video 'camera', audio 'microphone'\)$", 20, after=mark)
    wait_for("the pattern to return", lambda: not is_blank(session, item), 15)
    check_test_pattern(*session.screenshot_source(SOURCE))

    log("refresh")
    mark = session.press(SOURCE, "refresh")
    refreshed = session.wait_log(r"^nerla-livekit: (\d+) source\(s\) after refresh$", 20, after=mark)
    assert refreshed.group(1) == "3", refreshed.group(0)
    assert list_items(client) == items, list_items(client)

    log("disconnect: the room is left, the list keeps only the choice, the picture goes")
    mark = session.press(SOURCE, "disconnect")
    session.wait_log(r"^nerla-livekit: left the room$", 20, after=mark)
    assert list_items(client) == [("", ""), (f"presenter {offline}", "presenter")], list_items(client)
    wait_for("the picture to go", lambda: is_blank(session, item), 15)
    try:
        client.call("PressInputPropertiesButton", {"inputName": SOURCE, "propertyName": "disconnect"})
        raise AssertionError("a disconnected source still has a Disconnect button")
    except obsws.RequestFailed:
        pass

    log("a wrong password is refused with the service's sentence")
    locked = "Nerla locked"
    session.create_source(locked, harness.meeting_link(session.service_port, "locked-call"), password="guess")
    mark = session.press(locked, "connect")
    sentence = texts["Nerla.Playout.Error.wrong_password"]
    session.wait_log("^nerla-livekit: " + re.escape(sentence), 20, after=mark)
    assert list_items(client, locked) == [("", "")]
    assert not any("joined room" in line for line in session.module_lines()[mark:])

    log("the right password lets it in")
    client.call("SetInputSettings", {"inputName": locked, "inputSettings": {"password": "open sesame"}})
    mark = session.press(locked, "connect")
    assert session.wait_log(r"^nerla-livekit: joined room '(.*)'$", 30, after=mark).group(1) == "Locked Call"

    log("a failed refresh shows the service's sentence and keeps the room and the media")
    client.call("SetInputSettings", {"inputName": locked, "inputSettings": {"password": "guess again"}})
    before = list_items(client, locked)
    mark = session.press(locked, "refresh")
    session.wait_log("^nerla-livekit: refresh failed: " + re.escape(sentence) + "$", 20, after=mark)
    assert list_items(client, locked) == before, list_items(client, locked)
    later = session.mark()
    session.wait_log(r"^nerla-livekit: [\d.]+ video/s", 20, after=later)
    assert not any(l in ("nerla-livekit: left the room", "nerla-livekit: room disconnected")
                   for l in session.module_lines()[mark:])

    log("access granted but no room behind it: the join fails")
    roomless = "Nerla roomless"
    session.create_source(roomless, harness.meeting_link(session.service_port, "roomless-call"))
    mark = session.press(roomless, "connect")
    session.wait_log(r"^nerla-livekit: room connect failed$", 30, after=mark)
    assert list_items(client, roomless) == [("", "")]
    client.call("RemoveInput", {"inputName": roomless})

    log("a link to another host is refused before any request")
    stranger = "Nerla stranger"
    session.create_source(stranger, "https://example.org/meet/studio-call", participant="E2E")
    mark = session.press(stranger, "connect")
    session.wait_log("^nerla-livekit: example.org " + re.escape(texts["Nerla.Playout.NotANerlaServer"]), 20,
                     after=mark)

    log("a participant who joins the room later shows in the list after the service's sources")
    growing = "Nerla growing"
    session.create_source(growing, harness.meeting_link(session.service_port, "growing-call"))
    mark = session.press(growing, "connect")
    session.wait_log(r"^nerla-livekit: joined room 'Growing Call'$", 30, after=mark)
    # The guest joins six seconds after OBS started; either way the list ends up with it.
    wait_for("the late guest in the list",
             lambda: list_items(client, growing) == [("", ""), ("Host", "host"), ("Late Guest", "latecomer")], 40, 0.5)
    mark = session.press(growing, "refresh")
    assert session.wait_log(r"^nerla-livekit: (\d+) source\(s\) after refresh$", 20, after=mark).group(1) == "2"
    client.call("SetInputSettings", {"inputName": growing, "inputSettings": {"source_identity": "latecomer"}})
    session.wait_log(r"^nerla-livekit: bound 'latecomer' \(video 'camera', audio ''\)$", 20, after=mark)

    log("connect again: the saved choice is bound at Connect")
    mark = session.press(SOURCE, "connect")
    session.wait_log(r"^nerla-livekit: joined room 'Studio Call'$", 30, after=mark)
    session.wait_log(r"^nerla-livekit: bound 'presenter' \(video 'camera', audio 'microphone'\)$", 20, after=mark)
    assert not any(line.startswith("nerla-livekit: showing") for line in session.module_lines()[mark:])
    wait_for("the pattern to return", lambda: not is_blank(session, item), 15)

    log("remove sources while connected: OBS keeps running")
    mark = session.mark()
    session.wait_log(r"video/s", 30, after=mark)
    for name in (SOURCE, locked, stranger, growing):
        client.call("RemoveInput", {"inputName": name})
    # Three of them were connected: each leaves its room.
    wait_for("three rooms left", lambda: sum(
        line == "nerla-livekit: left the room" for line in session.module_lines()[mark:]) == 3, 20)
    wait_for("the removed inputs to go from OBS's list",
             lambda: not any(i["inputName"].startswith("Nerla") for i in client.call("GetInputList")["inputs"]), 20)
    time.sleep(2)  # give a late frame or event the chance to hit a freed source
    assert client.call("GetVersion")["obsVersion"]
    assert session.processes["obs"].poll() is None, "OBS ended"

    log("quit OBS: it shuts down by itself, the module unloaded")
    code, by_itself = session.stop_obs(timeout=60)
    assert by_itself, "OBS did not quit within a minute"
    assert code == 0, f"OBS exit code {code}"
    text = session.log_text()
    # OBS 29's log file has no lock: a line written by two threads at once can
    # be lost, so any of its shutdown's lines will do.
    shutdown = ("==== Shutting down ==", "All scene data cleared", "Freeing OBS context data")
    assert any(line in text for line in shutdown), text[-1500:]
    # OBS's own leak count is 1 here even without this module, so it is
    # reported, not judged.
    leaks = re.findall(r"Number of memory leaks: (\d+)", text)
    log(f"OBS counted memory leaks: {leaks}")
    session.stop()
    log("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
