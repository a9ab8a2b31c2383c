"""A room whose metadata changes every 200 ms, as a busy meeting's can: the
properties dialog holds still. The drop-down, opened with one click, stays
open while the changes go on, and a row is picked with one click.

The stand-in's room "Restless Call" holds two cameras and changes its
metadata every 200 ms for as long as a loaded machine can take to run this.
"""

import json
import os
import sys
import time

import harness
from dialog import LIST_THRESHOLDS, PropertiesDialog, finish_after_dialogs
from harness import log
from test_clicks import check_alive
from test_road import SOURCE, is_blank, run_in_session

ROOM = "Restless Call"
URL = "wss://sfu.nerla.test/restless"
TOKEN = "watch-token-restless"
PERIOD_MS = 200
CHANGES = 5 * 60 * 1000 // PERIOD_MS  # five minutes of them
# How long the open list is watched: many changes' worth.
WATCH_S = 3.0


def camera(width):
    return {"kind": "video", "name": "camera", "generator": {"width": width, "height": 180, "fps": 30}}


def write_data(directory):
    """The shared scenario and meetings with the restless room added; their
    paths."""
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(harness.DATA, "scenario.json")) as f:
        scenario = json.load(f)
    scenario["rooms"].append({
        "url": URL, "name": ROOM, "tokens": [TOKEN],
        "participants": [{"identity": "wide", "name": "Wide Shot", "tracks": [camera(320)]},
                         {"identity": "close", "name": "Close-up", "tracks": [camera(240)]}],
        "events": [{"at_ms": PERIOD_MS * (n + 1), "type": "metadata", "metadata": f"topic {n}"}
                   for n in range(CHANGES)],
    })
    with open(os.path.join(harness.DATA, "meetings.json")) as f:
        meetings = json.load(f)
    meetings["meetings"].append({
        "code": "restless-call", "token": TOKEN, "wsUrl": URL, "room": ROOM,
        "sources": [{"identity": "wide", "name": "Wide Shot", "isOnline": True},
                    {"identity": "close", "name": "Close-up", "isOnline": True}],
    })
    paths = os.path.join(directory, "scenario.json"), os.path.join(directory, "meetings.json")
    for path, document in zip(paths, (scenario, meetings)):
        with open(path, "w") as f:
            json.dump(document, f)
    return paths


def main(argv):
    args = harness.parse_common_args(argv)
    scenario, meetings = write_data(os.path.join(args.work, "restless-data"))
    return run_in_session(argv, "restless", run, meetings=meetings, scenario=scenario)


def run(session, args, artefacts, texts):
    client = session.client
    item = session.create_source(SOURCE, harness.meeting_link(session.service_port, "restless-call"))
    client.call("OpenInputPropertiesDialog", {"inputName": SOURCE})
    dialog = PropertiesDialog(session, SOURCE, texts, artefacts, "restless")
    dialog.wait_open()

    log("connect: the first camera is shown")
    mark = dialog.press_connect()
    session.wait_log(rf"^nerla-livekit: joined room '{ROOM}'$", 20, after=mark)
    session.wait_log(r"^nerla-livekit: bound 'wide' ", 10, after=mark)
    connected = f"{texts['Nerla.Playout.Connected']} {ROOM}"
    shot = dialog.read("the connected form with the first camera",
                       lambda s: dialog.status(s) == connected and dialog.participant(s) == "Wide Shot", 30)
    dialog.keep(shot, "1-connected")

    log("open the list with one click while the metadata keeps changing")
    popup, rows = dialog.open_list(shot)
    read = [text for text, _ in rows]
    assert read == ["Wide Shot", "Close-up"], read
    # The list stays open: a rebuilt dialog would have closed it at the next
    # change, within 200 ms.
    watched_until = time.monotonic() + WATCH_S
    while time.monotonic() < watched_until:
        assert popup.wid in dialog.popups(), "the open list closed by itself while the room's metadata changed"
        time.sleep(0.1)
    popup_wid = popup.wid
    popup = dialog.shoot(popup_wid, name="2-list-open", thresholds=LIST_THRESHOLDS)
    popup.wid = popup_wid
    rows_now = [text for text, _ in dialog.rows(popup)]
    assert rows_now == read, f"the open list changed: {read} then {rows_now}"

    log("pick the close-up with one click")
    shot, mark = dialog.pick_logged(popup, "Close-up", r"^nerla-livekit: bound 'close' \(video 'camera', audio ''\)$",
                                    10)
    dialog.keep(shot, "3-close-up")
    assert popup_wid not in dialog.popups(), "the list stayed open after the pick"
    width, height, _ = session.screenshot_source(SOURCE)
    assert (width, height) == (240, 180) and not is_blank(session, item), (width, height)
    check_alive(session)

    dialog.close("Save")
    return finish_after_dialogs(session)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
