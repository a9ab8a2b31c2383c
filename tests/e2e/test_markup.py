"""A service's refusal whose sentence holds markup shows in the dialog's
status line as the plain text it is. OBS 29's status label guesses rich
text and opens links, so markup shown as such would turn the service's
sentence into a link to an outside site. The link is never clicked here."""

import sys

import harness
from dialog import PropertiesDialog, finish_after_dialogs
from harness import log
from test_road import SOURCE, run_in_session

SENTENCE = "<a href='https://x.example/login'>Sign in again</a>"


def main(argv):
    return run_in_session(argv, "markup", run)


def run(session, args, artefacts, texts):
    client = session.client
    session.create_source(SOURCE, harness.meeting_link(session.service_port, "markup-call"))
    dialog = PropertiesDialog(session, SOURCE, texts, artefacts, "markup")
    client.call("OpenInputPropertiesDialog", {"inputName": SOURCE})
    dialog.wait_open()
    mark = dialog.press_connect()
    session.wait_log(r"Sign in again", 20, after=mark)

    # Rendered as rich text the label would show only the words "Sign in
    # again"; shown as text, the tag and its address are on the screen.
    def refusal(s):
        return "Sign in again" in dialog.status(s)

    shot = dialog.read("the service's sentence", refusal, 20)
    dialog.keep(shot, "status")
    status = dialog.status(shot)
    log(f"the status line reads {status!r}")
    assert "href" in status and "x.example/login" in status, (
        f"the service's markup was shown as rich text: the status line reads {status!r}, sent was {SENTENCE!r}")
    assert dialog.button(shot)[0] == texts["Nerla.Playout.Connect"], shot.text()

    questions = dialog.close("Save")
    assert not questions, "OBS asked about unsaved changes though the user changed nothing"
    return finish_after_dialogs(session)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
