"""On the real LiveKit stack: the server deleting the room (RoomService
DeleteRoom) while OBS is joined shows the disconnected status and the
Connect button in the open dialog; a click on Connect then joins the room
anew, and Disconnect leaves it."""

import sys

from live import ROOM, log, run_live, wait_for


def main(argv):
    return run_live(argv, "live-deleted", run)


def run(live):
    session, texts = live.session, live.texts
    item, dialog, shot, mark = live.join_presenter()
    wait_for("the presenter's picture", lambda: not live.is_blank(item), 20)
    dialog.keep(shot, "1-connected")

    log(f"the server deletes the room {ROOM!r}")
    mark = session.mark()
    live.rooms.delete_room(ROOM)
    session.wait_log(r"^nerla-livekit: room disconnected$", 20, after=mark)
    shot = dialog.read("the disconnected status", lambda s: dialog.status(s) == texts["Nerla.Playout.Disconnected"]
                       and dialog.button(s)[0] == texts["Nerla.Playout.Connect"], 20)
    dialog.keep(shot, "2-room-deleted")
    rooms = [p["identity"] for p in live.rooms.list_participants(ROOM)] if room_exists(live) else []
    assert not any(identity.startswith("viewer-") for identity in rooms), rooms
    # Everyone leaves with the room, the shown presenter first.
    wait_for("the picture to go", lambda: live.is_blank(item), 15)
    live.check_alive()

    log("click Connect again: the server makes the room anew")
    shot, mark = live.click_connect(dialog)
    dialog.keep(shot, "4-joined-again")
    assert len(live.viewers()) == 1, live.viewers()
    shot = live.click_disconnect(dialog)
    wait_for("the server to drop the viewer", lambda: not live.viewers() and "gone", 20)
    live.check_alive()
    dialog.close("Save")
    live.quit_obs()
    return 0


def room_exists(live):
    try:
        live.rooms.list_participants(ROOM)
        return True
    except Exception as error:  # the server answers a deleted room with "not found"
        log(f"the server has no room {ROOM!r} now: {error}")
        return False


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
