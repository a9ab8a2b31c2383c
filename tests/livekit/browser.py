"""A meeting guest in a real browser, for the real-stack tests: Debian's
Chromium, headless, with its fake camera and microphone, running a small page
on LiveKit's JavaScript SDK (guest-page/, the SDK from scripts/livekit-js)
that publishes as a browser guest does, with the SDK's defaults (unnamed
tracks, the camera in simulcast layers). On command it turns the camera or
the microphone off and on (mutes), starts and stops a screen share of its
own page (one flat colour, still) and leaves.

Standard library only, importable from any Python 3. The page comes from a
small HTTP server on 127.0.0.1 that serves the page's files and nothing
else; Chromium is driven through its DevTools protocol over a pipe
(--remote-debugging-pipe), so no debugging port is open for other
processes of the machine. Run inside tests/livekit/netns-run, as every
WebRTC client of the tests.

    guest = BrowserGuest(url, token, identity="guest").start()
    guest.camera(False); guest.screen_share(True); guest.leave(); guest.stop()
"""

import fcntl
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

import stack

PAGE_DIR = os.path.join(stack.HERE, "guest-page")
PAGE_FILES = {"/guest.html": "text/html", "/guest.js": "text/javascript"}
SDK_PATH = "/livekit-client.esm.mjs"


def chromium_binary():
    return os.environ.get("NERLA_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"


def sdk_module():
    """The SDK's ES module build, installed into the cache on first use."""
    return os.environ.get("NERLA_LIVEKIT_JS") or stack._script_output("livekit-js")


def chromium_flags(user_data_dir, euid=None):
    """Chromium's command line: headless, with fake media devices that need
    no click, and nothing that reaches for the network by itself."""
    flags = [
        "--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-default-apps", "--disable-extensions", "--metrics-recording-only",
        # A guest whose page is not in front still sends: nothing throttles it.
        "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
        "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
        "--autoplay-policy=no-user-gesture-required",
        # The screen share captures the page's own tab, without a picker.
        "--auto-accept-this-tab-capture",
        f"--user-data-dir={user_data_dir}", "--remote-debugging-pipe",
    ]
    # Chromium's sandbox cannot start as root; anyone else keeps it.
    if (os.geteuid() if euid is None else euid) == 0:
        flags.append("--no-sandbox")
    return flags


class _PageServer:
    """The guest's page on 127.0.0.1: its own files and the SDK, nothing else."""

    def __init__(self, sdk_path):
        files = {path: (os.path.join(PAGE_DIR, path[1:]), kind) for path, kind in PAGE_FILES.items()}
        files[SDK_PATH] = (sdk_path, "text/javascript")

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                entry = files.get(self.path.split("?", 1)[0])
                if not entry:
                    self.send_error(404)
                    return
                with open(entry[0], "rb") as f:
                    body = f.read()
                self.send_response(200)
                self.send_header("Content-Type", entry[1] + "; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *_):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}/guest.html"

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class DevTools:
    """Chromium's DevTools protocol over the pipe of --remote-debugging-pipe:
    JSON messages, each ended by a NUL byte, commands on the browser's fd 3
    and answers and events on its fd 4."""

    def __init__(self, to_browser, from_browser):
        self._out = os.fdopen(to_browser, "wb", buffering=0)
        self._in = os.fdopen(from_browser, "rb", buffering=0)
        self._next_id = 0
        self._answers = {}
        self._cond = threading.Condition()
        self._closed = False
        self._write_lock = threading.Lock()
        self.console = []  # the page's console and its uncaught errors, last lines
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        pending = b""
        while True:
            try:
                chunk = self._in.read(65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            pending += chunk
            *messages, pending = pending.split(b"\0")
            for raw in messages:
                try:
                    message = json.loads(raw)
                except ValueError:
                    continue
                if "id" in message:
                    with self._cond:
                        self._answers[message["id"]] = message
                        self._cond.notify_all()
                else:
                    self._event(message)
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def _event(self, message):
        params = message.get("params", {})
        if message.get("method") == "Runtime.consoleAPICalled":
            text = " ".join(str(a.get("value", a.get("description", ""))) for a in params.get("args", []))
            self.console = (self.console + [f"{params.get('type')}: {text}"])[-40:]
        elif message.get("method") == "Runtime.exceptionThrown":
            details = params.get("exceptionDetails", {})
            text = details.get("exception", {}).get("description") or details.get("text", "")
            self.console = (self.console + [f"uncaught: {text}"])[-40:]

    def call(self, method, params=None, session=None, timeout=30):
        with self._cond:
            self._next_id += 1
            number = self._next_id
        message = {"id": number, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        with self._write_lock:
            try:
                self._out.write(json.dumps(message).encode() + b"\0")
            except OSError as error:
                raise RuntimeError(f"the browser is gone ({error})") from None
        deadline = time.monotonic() + timeout
        with self._cond:
            while number not in self._answers:
                left = deadline - time.monotonic()
                if self._closed:
                    raise RuntimeError(f"the browser ended before answering {method}")
                if left <= 0:
                    raise TimeoutError(f"the browser did not answer {method} in {timeout:.0f} s")
                self._cond.wait(left)
            answer = self._answers.pop(number)
        if "error" in answer:
            raise RuntimeError(f"{method}: {answer['error']}")
        return answer.get("result", {})

    def close(self):
        for f in (self._out, self._in):
            try:
                f.close()
            except OSError:
                pass


class BrowserGuest:
    """One browser guest in a room. url: the server's ws:// address; token:
    one that may publish. camera/microphone: what it publishes on joining;
    stereo=(left, right): a stereo tone as its microphone instead of the fake
    one, each side a frequency (at -12 dBFS) or (frequency, dBFS)."""

    def __init__(self, url, token, identity="guest", camera=True, microphone=True, stereo=None, work=None):
        self.url, self.token, self.identity = url, token, identity
        self.camera_on, self.microphone_on = camera, microphone
        self.stereo = [list(side) if isinstance(side, (list, tuple)) else side for side in stereo] if stereo else None
        self._own_work = work is None
        self.work = work
        self.process = self.devtools = self.page = self.session = None

    def start(self, timeout=60):
        with stack._owned_lock:
            stack._owned.append(self)
        if self._own_work:
            self.work = tempfile.mkdtemp(prefix="nerla-browser-")
        profile = os.path.join(self.work, f"chromium-{self.identity}")
        shutil.rmtree(profile, ignore_errors=True)
        os.makedirs(profile)
        self.page = _PageServer(sdk_module())
        self.log_path = os.path.join(self.work, f"chromium-{self.identity}.log")
        commands_r, commands_w = os.pipe()
        answers_r, answers_w = os.pipe()

        def child():
            stack._die_with_parent()
            # The pipe's ends on fds 3 and 4, where Chromium looks for them;
            # moved out of the way first in case they already sit there.
            mine = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (commands_r, answers_w)]
            os.dup2(mine[0], 3)
            os.dup2(mine[1], 4)
            for fd in mine:
                os.close(fd)

        with open(self.log_path, "ab") as out:
            self.process = subprocess.Popen([chromium_binary(), *chromium_flags(profile), "about:blank"],
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                            close_fds=False, preexec_fn=child)
        os.close(commands_r)
        os.close(answers_w)
        self.devtools = DevTools(commands_w, answers_r)
        try:
            self._open_page(timeout)
            joined = self.evaluate(f"guest.join({json.dumps(self.url)}, {json.dumps(self.token)}, "
                                   f"{json.dumps(self.camera_on)}, {json.dumps(self.microphone_on)}, "
                                   f"{json.dumps(self.stereo)})", timeout)
        except Exception as error:
            raise RuntimeError(f"browser guest {self.identity}: {error}\n" + self.diagnostics()) from None
        self.joined = joined
        return self

    def _open_page(self, timeout):
        targets = self.devtools.call("Target.getTargets")["targetInfos"]
        pages = [t for t in targets if t["type"] == "page"]
        target = pages[0]["targetId"] if pages else \
            self.devtools.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.devtools.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.devtools.call("Runtime.enable", session=self.session)
        self.devtools.call("Page.navigate", {"url": self.page.url}, session=self.session)
        deadline = time.monotonic() + timeout
        while not self.evaluate("typeof window.guest === 'object'", 10):
            if time.monotonic() > deadline:
                raise TimeoutError("the guest's page did not load")
            time.sleep(0.1)

    def evaluate(self, expression, timeout=30):
        """The value of a JavaScript expression in the page (awaited when a
        promise). Counts as the user's gesture, as a click would."""
        result = self.devtools.call("Runtime.evaluate", {
            "expression": expression, "awaitPromise": True, "returnByValue": True, "userGesture": True,
            "timeout": int(timeout * 1000)}, session=self.session, timeout=timeout + 5)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text", "")
            raise RuntimeError(f"{expression}: {text}")
        return result.get("result", {}).get("value")

    # What a guest does in a meeting; each returns the publications
    # ([{"sid", "name", "kind", "source", "muted"}]) as the SDK then sees them.
    def camera(self, on):
        return self.evaluate(f"guest.camera({json.dumps(bool(on))})")

    def microphone(self, on):
        return self.evaluate(f"guest.microphone({json.dumps(bool(on))})")

    def screen_share(self, on):
        return self.evaluate(f"guest.screenShare({json.dumps(bool(on))})")

    def still_share(self, on):
        """A screen share of a window that does not change (the page's own
        colour, orange): what a shared still window sends."""
        return self.evaluate(f"guest.stillShare({json.dumps(bool(on))})")

    def leave(self):
        return self.evaluate("guest.leave()")

    def tracks(self):
        return self.evaluate("guest.tracks()")

    def events(self):
        return self.evaluate("guest.events()")

    def frames_sent(self):
        """{sid: {"source", "layers": {rid: frames sent}}} of its video publications."""
        return self.evaluate("guest.framesSent()")

    COMMANDS = {
        "camera-off": lambda g: g.camera(False), "camera-on": lambda g: g.camera(True),
        "microphone-off": lambda g: g.microphone(False), "microphone-on": lambda g: g.microphone(True),
        "share-screen": lambda g: g.screen_share(True), "stop-share": lambda g: g.screen_share(False),
        "share-still": lambda g: g.still_share(True), "stop-still": lambda g: g.still_share(False),
        "leave": lambda g: g.leave(), "tracks": lambda g: g.tracks(), "frames-sent": lambda g: g.frames_sent(),
    }

    def command(self, name):
        """One of COMMANDS by name (the command line's and C++ tests' way)."""
        if name not in self.COMMANDS:
            raise ValueError(f"unknown browser command {name!r}; known: {', '.join(self.COMMANDS)}")
        return self.COMMANDS[name](self)

    def diagnostics(self):
        lines = list(self.devtools.console if self.devtools else [])
        try:
            with open(self.log_path, errors="replace") as f:
                lines += ["chromium: " + line.rstrip() for line in f.readlines()[-10:]]
        except (OSError, AttributeError):
            pass
        return "\n".join(lines[-30:])

    def stop(self, timeout=10):
        with stack._owned_lock:
            if self in stack._owned:
                stack._owned.remove(self)
        if self.process and self.process.poll() is None:
            try:
                # A guest that says goodbye, as a closed tab does.
                self.evaluate("guest.state() === 'disconnected' || guest.leave()", 5)
            except Exception:
                pass
            try:
                self.devtools.call("Browser.close", timeout=5)
            except Exception:
                pass
            stack.wait_or_kill(self.process, timeout)
        if self.devtools:
            self.devtools.close()
        if self.page:
            self.page.stop()
            self.page = None
        if self._own_work and self.work:
            shutil.rmtree(self.work, ignore_errors=True)
