"""On the real LiveKit stack: joins the server refuses or cannot take show
the join failure in the dialog ("Could not join the meeting's room…") and
the Connect button again, leave no viewer on the server and keep the token
out of OBS's log. Each case is a meeting of the development service:

  forged-call   a token for the right key and room, signed with a wrong secret
  garbage-call  a token that is no JWT at all
  closed-call   a valid minted token, the server address a closed port
"""

import re
import sys
import time

from live import log, run_live

CASES = [
    # (meeting, what it is)
    ("forged-call", "a token signed with a wrong secret"),
    ("garbage-call", "a garbage token"),
    ("closed-call", "an unreachable server (closed port)"),
]


def main(argv):
    return run_live(argv, "live-refused", run)


def words(text):
    """The words of a text without punctuation (OCR reads ’ as ' or drops it)."""
    return re.sub(r"[^\w ]", "", text.replace("…", " ")).split()


def shows(read, sentence):
    """Whether the status read starts with the sentence's first line (a long
    sentence wraps under the label)."""
    wanted, got = words(sentence), words(read)
    return len(got) >= 5 and got == wanted[:len(got)]


def run(live):
    session, texts = live.session, live.texts
    failed = texts["Nerla.Playout.RoomFailed"]
    for index, (code, what) in enumerate(CASES, start=1):
        name = f"Nerla {code}"
        log(f"{code}: {what}")
        live.create_source(code, name=name)
        dialog = live.open_dialog(name, prefix=f"{live.name}-{index}-{code}")
        shot = dialog.read("the Connect button", lambda s: dialog.button(s)[0] == texts["Nerla.Playout.Connect"])
        mark = session.mark()
        started = time.monotonic()
        dialog.click_connect(shot)
        shot = dialog.read("the join failure", lambda s: shows(dialog.status(s), failed) and dialog.button(s)[0]
                           == texts["Nerla.Playout.Connect"], 60)
        log(f"{code}: the dialog shows the failure {time.monotonic() - started:.1f} s after the click: "
            f"{dialog.status(shot)!r}")
        dialog.keep(shot, "failed")
        session.wait_log(r"^nerla-livekit: room connect failed$", 10, after=mark)
        lines = session.module_lines()[mark:]
        assert not any(line.startswith("nerla-livekit: joined room") for line in lines), lines
        assert not live.viewers(), f"{code}: the server lists a viewer: {live.viewers()}"
        live.check_alive()
        questions = dialog.close("Save")
        assert not questions, f"{code}: OBS asked about unsaved changes after a failed join"
        live.client.call("RemoveInput", {"inputName": name})

    log_text = session.log_text()
    for secret in (live.forged_token, live.garbage_token, live.lk.server.api_secret):
        assert secret not in log_text, "a token or the server's secret is in OBS's log"
    engine_lines = [line for line in log_text.splitlines() if "livekit: join to" in line]
    log("the engine's words on the failures:\n  " + "\n  ".join(engine_lines))
    live.quit_obs()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
