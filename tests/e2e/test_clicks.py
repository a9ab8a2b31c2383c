"""The properties dialog used with the mouse, as a person does: Connect,
pick a participant in the drop-down, "↻", Disconnect and the window's close,
each a click on the widget found by what it shows. Button callbacks run on
OBS's UI thread here, which obs-websocket's button presses never do."""

import sys

import harness
from dialog import PropertiesDialog, normalise, finish_after_dialogs
from harness import click_cancel, log, wait_for
from test_road import SOURCE, check_test_pattern, is_blank, run_in_session


def main(argv):
    # --busy-state: also require that the dialog shows Connecting… after the
    # click. Debian's OBS 29.0.2 does not rebuild the dialog when the button
    # callback returns true, so until the module refreshes the panel another
    # way the click shows nothing for as long as the service takes.
    busy = "--busy-state" in argv
    argv = [a for a in argv if a != "--busy-state"]
    return run_in_session(argv, "clicks-busy" if busy else "clicks", lambda *a: run(*a, busy_state=busy))


def check_alive(session):
    """OBS runs and its websocket answers."""
    assert session.processes["obs"].poll() is None, f"OBS ended, code {session.processes['obs'].returncode}"
    assert session.client.call("GetVersion", timeout=10)["obsVersion"]


def run(session, args, artefacts, texts, busy_state=False):
    client = session.client
    # The service answers this meeting after 7 s: time to see Connecting….
    link = harness.meeting_link(session.service_port, "slow-call")
    item = session.create_source(SOURCE, link)

    log("open the properties dialog")
    client.call("OpenInputPropertiesDialog", {"inputName": SOURCE})
    dialog = PropertiesDialog(session, SOURCE, texts, artefacts, "clicks")
    dialog.wait_open()
    disconnected = texts["Nerla.Playout.Disconnected"]
    shot = dialog.read("the disconnected form", lambda s: s.find(disconnected) is not None)
    dialog.keep(shot, "1-disconnected")
    assert dialog.status(shot) == disconnected, dialog.status(shot)
    assert dialog.button(shot)[0] == texts["Nerla.Playout.Connect"], shot.text()
    assert dialog.participant(shot) == "", dialog.participant(shot)
    # The port's digits are left out: OCR now and then splits or misreads one.
    assert dialog.field(shot, "Nerla.Playout.MeetingLink").endswith("/meet/slow-call"), shot.text()
    assert dialog.field(shot, "Nerla.Playout.Name") == "E2EWatcher", shot.text()

    log("click Connect: the button reads Cancel while the service takes 7 s; click it")
    mark = session.mark()
    dialog.click_button(shot, "Nerla.Playout.Connect")
    connected = f"{texts['Nerla.Playout.Connected']} Studio Call"
    connecting = texts["Nerla.Playout.Connecting"]
    cancel = texts["Nerla.Playout.Cancel"]

    def busy_or_connected(s):
        if normalise(dialog.status(s)) == normalise(connecting) and dialog.button(s)[0] == cancel:
            return "busy"
        return "connected" if dialog.status(s) == connected else None

    shot = dialog.read("Connecting… with Cancel, or the connected form", busy_or_connected, 20)
    if busy_or_connected(shot) == "busy":
        dialog.keep(shot, "2-connecting")
        shot, took = click_cancel(dialog, shot, texts)
        log(f"Cancel shown as done {took:.1f} s after the click")
        session.wait_log(r"^nerla-livekit: join cancelled$", 10, after=mark)
        # Abandoned, not waited for: nothing joined before the Cancel. The
        # service's 7 s leave a loaded machine time to take the click.
        before = session.module_lines()[mark:]
        before = before[:before.index("nerla-livekit: join cancelled")]
        assert not any(line.startswith("nerla-livekit: joined room") for line in before), before
        log("click Connect again")
        mark = session.mark()
        dialog.click_button(shot, "Nerla.Playout.Connect")
    else:
        assert not busy_state, "the dialog never showed Connecting… while the service took 7 s to answer"
        log("the dialog did not show Connecting… while the service took 7 s to answer")

    def connected_form(s):
        return dialog.status(s) == connected and dialog.button(s)[0] == texts["Nerla.Playout.Disconnect"]

    shot = dialog.read("the connected form", connected_form, 30)
    dialog.keep(shot, "3-connected")
    session.wait_log(r"^nerla-livekit: joined room 'Studio Call'$", 10, after=mark)
    check_alive(session)
    shot = dialog.read("the presenter in the list", lambda s: dialog.participant(s) == "Presenter", 15)
    wait_for("the picture", lambda: not is_blank(session, item), 15)
    check_test_pattern(*session.screenshot_source(SOURCE))

    # One join only: the cancelled run's request was aborted.
    joins = [line for line in session.module_lines()[mark:] if line.startswith("nerla-livekit: joined room")]
    assert len(joins) == 1 and "nerla-livekit: left the room" not in session.module_lines()[mark:], \
        session.module_lines()[mark:]

    log("open the list and pick the audio-only guest: the picture goes")
    popup, rows = dialog.open_list(shot)
    dialog.keep(popup, "4-list")
    offline = texts["Nerla.Playout.Offline"]
    read_rows = [text for text, _ in rows]
    assert read_rows == ["Presenter", "Voice Guest", f"Absent Guest {offline}"], read_rows
    shot, _ = dialog.pick_logged(popup, "Voice Guest",
                                 r"^nerla-livekit: bound 'voice' \(video '', audio 'microphone'\)$")
    dialog.keep(shot, "5-voice-guest")
    wait_for("the picture to go", lambda: is_blank(session, item), 15)
    check_alive(session)

    log("pick the presenter again: the picture comes back")
    popup, _ = dialog.open_list(shot)
    shot, _ = dialog.pick_logged(popup, "Presenter",
                                 r"^nerla-livekit: bound 'presenter' \(video 'camera', audio 'microphone'\)$")
    wait_for("the picture", lambda: not is_blank(session, item), 15)
    check_test_pattern(*session.screenshot_source(SOURCE))

    log("click the refresh button")
    mark = session.mark()
    tip = dialog.click_refresh(shot)
    dialog.keep(tip, "6-refresh-tooltip")
    refreshed = session.wait_log(r"^nerla-livekit: (\d+) source\(s\) after refresh$", 20, after=mark)
    assert refreshed.group(1) == "3", refreshed.group(0)
    shot = dialog.read("the connected form after the refresh",
                       lambda s: dialog.status(s) == connected and dialog.participant(s) == "Presenter", 15)
    check_alive(session)
    popup, rows = dialog.open_list(shot)
    assert [text for text, _ in rows] == read_rows, rows
    dialog.pick(popup, "Presenter")  # closes the list, nothing changes

    log("click Disconnect")
    shot = dialog.read("the Disconnect button", lambda s: dialog.button(s)[0] == texts["Nerla.Playout.Disconnect"])
    mark = session.mark()
    dialog.click_button(shot, "Nerla.Playout.Disconnect")
    shot = dialog.read("the disconnected form",
                       lambda s: dialog.status(s) == disconnected and dialog.button(s)[0] == texts[
                           "Nerla.Playout.Connect"], 20)
    dialog.keep(shot, "7-disconnected-again")
    # The saved choice stays listed, marked offline, so that OBS's list does
    # not write its empty row over it.
    assert dialog.participant(shot) == f"presenter {texts['Nerla.Playout.Offline']}", dialog.participant(shot)
    session.wait_log(r"^nerla-livekit: left the room$", 15, after=mark)
    wait_for("the picture to go", lambda: is_blank(session, item), 15)
    check_alive(session)
    chosen = client.call("GetInputSettings", {"inputName": SOURCE})["inputSettings"].get("source_identity")
    log(f"the choice in the settings after Disconnect: {chosen!r}")
    # Lost, the next Connect would pick for the user instead of showing the
    # guest they chose.
    assert chosen == "presenter", f"Disconnect in the open dialog lost the chosen participant: {chosen!r}"

    log("close the dialog with the window's close; keep the changes if asked")
    questions = dialog.close("Save")
    log(f"OBS asked about unsaved changes: {'yes' if questions else 'no'}")
    if questions:
        log(f"the question reads: {questions[0].text()!r}")
    check_alive(session)
    settings = client.call("GetInputSettings", {"inputName": SOURCE})["inputSettings"]
    assert settings.get("source_identity") == chosen, settings
    assert settings.get("meeting_link") == link, settings

    return finish_after_dialogs(session)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
