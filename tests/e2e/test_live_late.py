"""On the real LiveKit stack: participants who join after the Connect
appear in the dialog's list; one of them, picked in the drop-down with the
mouse, is shown (told apart from the presenter by its frame size); one who
leaves unshown disappears from the list while the picture stays; the shown
one leaving blanks the picture and loses their row."""

import sys

from live import ROOM, check_bars, log, run_live, wait_for
from test_road import SOURCE, list_items

LATE_SIZE = (384, 216)


def main(argv):
    return run_live(argv, "live-late", run)


def labels(live):
    return [name for name, value in list_items(live.client) if value]


def run(live):
    session, texts = live.session, live.texts
    item, dialog, shot, mark = live.join_presenter()
    popup, rows = dialog.open_list(shot)
    assert [text for text, _ in rows] == ["Presenter"], rows
    dialog.pick(popup, "Presenter")  # closes the list, changes nothing

    log("two participants join the room, neither offered by the service")
    guest = live.lk.publish("late-guest", ROOM, name="Late Guest", still=True, audio=False,
                            width=LATE_SIZE[0], height=LATE_SIZE[1])
    passer = live.lk.publish("passer-by", ROOM, name="Passer-by", still=True, audio=False, width=160, height=90)
    wait_for("both in the source's list", lambda: {"Late Guest", "Passer-by"} <= set(labels(live)), 20)
    shot = dialog.read("the dialog rebuilt with the presenter shown", lambda s: dialog.participant(s) == "Presenter",
                       15)
    popup, rows = dialog.open_list(shot)
    dialog.keep(popup, "1-list-with-late")
    read = [text for text, _ in rows]
    assert read[0] == "Presenter" and sorted(read[1:]) == ["Late Guest", "Passer-by"], read

    log("pick the late guest with the mouse")
    shot, mark = dialog.pick_logged(popup, "Late Guest",
                                    r"^nerla-livekit: bound 'late-guest' \(video 'camera', audio ''\)$")
    dialog.keep(shot, "2-late-chosen")
    session.wait_log(rf"^nerla-livekit: [\d.]+ video/s \({LATE_SIZE[0]}x{LATE_SIZE[1]}\)", 20, after=mark)
    live.save_source_png("3-late-picture")
    check_bars(*session.screenshot_source(SOURCE), expected_size=LATE_SIZE)
    live.check_alive()

    log("the passer-by leaves, unshown: their row goes, the picture stays")
    passer.stop()
    wait_for("the passer-by gone from the list", lambda: "Passer-by" not in labels(live), 20)
    shot = dialog.read("the late guest still chosen", lambda s: dialog.participant(s) == "Late Guest", 15)
    popup, rows = dialog.open_list(shot)
    dialog.keep(popup, "4-list-without-passer")
    read = [text for text, _ in rows]
    assert read == ["Presenter", "Late Guest"], read
    dialog.pick(popup, "Late Guest")
    width, height, rows = session.screenshot_source(SOURCE)
    assert (width, height) == LATE_SIZE and not live.is_blank(item), (width, height)

    log("the shown guest leaves: the picture goes blank and their row goes")
    mark = session.mark()
    guest.stop()
    session.wait_log(r"^nerla-livekit: 'late-guest' left the room, nothing shown$", 20, after=mark)
    wait_for("the picture to go", lambda: live.is_blank(item), 15)
    wait_for("the guest gone from the list", lambda: "Late Guest" not in labels(live), 20)
    offline = texts["Nerla.Playout.Offline"]
    # The module's own rows, beside what the open list shows below: a row
    # missing here is lost, one missing only on the screen was misread.
    assert labels(live) == ["Presenter", f"late-guest {offline}"], labels(live)
    # The kept choice stays in the list by its identity, marked offline.
    shot = dialog.read("the guest's row gone", lambda s: dialog.participant(s) == f"late-guest {offline}", 15)
    dialog.keep(shot, "5-late-left")
    popup, rows = dialog.open_list(shot)
    dialog.keep(popup, "6-list-after")
    read = [text for text, _ in rows]
    assert "Late Guest" not in read and "Passer-by" not in read and "Presenter" in read, read
    log(f"the list after both left reads {read}")
    dialog.pick(popup, f"late-guest {offline}")
    return live.finish(dialog)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
