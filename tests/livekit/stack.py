"""A real LiveKit server with publishing participants, for tests and the demo.

Importable from any Python 3 (the server, tokens and publishers need only the
standard library here; publishers run under the interpreter of
scripts/livekit-env), and a command line for tests in other languages:

  stack.py serve [--publisher JSON]... [--viewer IDENTITY@ROOM]...
      starts a server (and publishers), prints one JSON line
      {"url", "http_url", "api_key", "api_secret", "tokens": [...],
       "publishers": [...]} and runs until standard input closes, SIGTERM or
      SIGINT. A publisher {"identity": ..., "browser": true} is a browser
      guest (browser.py); each line {"identity": ..., "command": ...} on
      standard input is a command for one (BrowserGuest.COMMANDS: camera-off,
      camera-on, microphone-off, microphone-on, share-screen, stop-share,
      share-still, stop-still, leave, tracks), answered with one line
      {"identity", "command", "ok", "result" | "error"}; for a publisher
      "leave" (it leaves and ends) and "join" (one that left joins again
      and publishes).
  stack.py token --api-key K --identity I --room R [--name N] [--publish]
      prints an access token; the secret comes from LIVEKIT_API_SECRET.
  stack.py publish --url U --api-key K [publisher options]
      runs one publisher (tests/livekit/publisher.py) until it leaves.
  stack.py participants --http-url U --api-key K --room R
  stack.py delete-room  --http-url U --api-key K --room R

The server listens on 127.0.0.1 only, on free ports, with a key pair of its
own; see README.md beside this file for the configuration that makes WebRTC
connect on loopback. Every wait is bounded and everything started here stops
with stop(), at interpreter exit, and (PR_SET_PDEATHSIG) when this process
dies.
"""

import argparse
import asyncio
import atexit
import base64
import ctypes
import hashlib
import hmac
import json
import os
import resource
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PUBLISHER = os.path.join(HERE, "publisher.py")

_owned = []
_owned_lock = threading.Lock()


def _stop_all():
    with _owned_lock:
        owned = list(_owned)
    for thing in reversed(owned):
        try:
            thing.stop()
        except Exception:
            pass


atexit.register(_stop_all)


def _die_with_parent():
    # PR_SET_PDEATHSIG: a child outlives a killed parent by no more than this.
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)
    except OSError:
        pass


def _remote_participant():
    """For a publisher's process, which stands for another person's machine:
    dies with its parent and gets no real-time scheduling. libwebrtc runs
    its encoder threads real-time where it may (as root); a 720p encoder
    then holds both cores of a 2-core machine, and with the kernel's
    real-time throttling off nothing else ran there, neither the server nor
    the viewer under test. Without CAP_SYS_NICE (dropped from the bounding
    set, so the exec leaves it out) and with RLIMIT_RTPRIO 0 the threads
    stay in the normal class."""
    _die_with_parent()
    try:
        resource.setrlimit(resource.RLIMIT_RTPRIO, (0, 0))
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        libc.prctl(24, 23)  # PR_CAPBSET_DROP, CAP_SYS_NICE; fails harmlessly without CAP_SETPCAP
    except (OSError, ValueError):
        pass


def log(message):
    sys.stderr.write(f"[stack {time.strftime('%H:%M:%S')}] {message}\n")
    sys.stderr.flush()


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _script_output(name, *args, timeout=1800):
    """Runs one of the project's scripts and returns its last output line."""
    result = subprocess.run([os.path.join(ROOT, "scripts", name), *args], stdout=subprocess.PIPE,
                            timeout=timeout, check=True, text=True)
    return result.stdout.strip().splitlines()[-1]


def server_binary():
    """The pinned LiveKit server, built into the cache on first use."""
    return os.environ.get("NERLA_LIVEKIT_SERVER") or _script_output("livekit-server", "--install")


def venv_python():
    """The interpreter that holds LiveKit's Python SDK."""
    return os.environ.get("NERLA_LIVEKIT_PYTHON") or os.path.join(_script_output("livekit-env"), "bin", "python")


def wait_or_kill(process, timeout):
    """Gives a process that was asked to end its time, then kills it."""
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(5)


async def each_case(work, only, cases):
    """Runs the cases named in `cases` (only the one named `only`, if any),
    each on a fresh stack of its own below `work`, in their order."""
    for name, case in cases.items():
        if only in (None, name):
            with Stack(os.path.join(work, name)) as lk:
                await case(lk)


def case_arguments(name, cases):
    """The command line of a test program of named cases: --work DIR (by
    default NAME-test in the current folder) and --only CASE."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", default=os.path.join(os.getcwd(), f"{name}-test"))
    parser.add_argument("--only", choices=tuple(cases))
    return parser


def run_cases(args, cases, own_cases):
    """Runs the cases args.only names (all, without it): each of `cases` on a
    fresh stack (each_case), then each of `own_cases`, which is given the
    work folder and starts what it needs itself. Prints ok at the end."""
    os.makedirs(args.work, exist_ok=True)

    async def run():
        await each_case(args.work, args.only, cases)
        for name, case in own_cases.items():
            if args.only in (None, name):
                await case(args.work)

    asyncio.run(run())
    print("ok")
    return 0


def exit_with(status):
    """Ends a program that used LiveKit's Python SDK with its own verdict.
    The engine, as the SDK leaves it, now and then crashes while the
    interpreter tears it down, after every check has passed."""
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)


def reexec_in_livekit_env(script):
    """Runs script again under the interpreter that holds LiveKit's Python
    SDK, unless this one does."""
    try:
        import livekit.rtc  # noqa: F401
        return
    except ImportError:
        pass
    python = venv_python()
    if os.path.realpath(sys.executable) == os.path.realpath(python):
        raise SystemExit("LiveKit's Python SDK is missing from " + python)
    os.execv(python, [python, os.path.abspath(script), *sys.argv[1:]])


# -- access tokens -----------------------------------------------------------

def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def mint_token(api_key, api_secret, identity, room, name="", can_publish=False, can_subscribe=True,
               can_publish_data=False, room_admin=False, ttl=3600, now=None):
    """An HS256 access token as the server expects it."""
    now = int(time.time()) if now is None else int(now)
    video = {"roomJoin": True, "room": room, "canSubscribe": can_subscribe,
             "canPublish": can_publish, "canPublishData": can_publish_data}
    if room_admin:
        video = {"roomAdmin": True, "roomList": True, "roomCreate": True, "room": room}
    claims = {"iss": api_key, "sub": identity, "nbf": now, "exp": now + ttl, "video": video}
    if name:
        claims["name"] = name
    header = _b64url(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
    payload = _b64url(json.dumps(claims, separators=(",", ":")).encode())
    signing_input = f"{header}.{payload}".encode("ascii")
    signature = hmac.new(api_secret.encode(), signing_input, hashlib.sha256).digest()
    return f"{header}.{payload}.{_b64url(signature)}"


def decode_token(token, api_secret=None):
    """(header, claims) of a JWT; with api_secret, raises ValueError unless the
    HS256 signature matches."""
    parts = token.split(".")
    if len(parts) != 3:
        raise ValueError("a JWT has three parts")
    header = json.loads(_b64url_decode(parts[0]))
    claims = json.loads(_b64url_decode(parts[1]))
    if api_secret is not None:
        expected = hmac.new(api_secret.encode(), f"{parts[0]}.{parts[1]}".encode("ascii"), hashlib.sha256).digest()
        if not hmac.compare_digest(expected, _b64url_decode(parts[2])):
            raise ValueError("the signature does not match")
    return header, claims


# -- the server --------------------------------------------------------------

CONFIG = """\
port: {http_port}
bind_addresses: ["{host}"]
keys:
  {key}: {secret}
logging:
  level: {level}
rtc:
  tcp_port: {tcp_port}
  udp_port: {udp_port}
  # Candidates on loopback only: the server hands out no other address, asks
  # no STUN server and leaves every other interface alone. The STUN entry is
  # what clients get told: with none the server names LiveKit's public STUN
  # servers, and a browser then tries to resolve them. Nothing answers on
  # that port.
  node_ip: {host}
  use_external_ip: false
  stun_servers: ["127.0.0.1:{stun_port}"]
  enable_loopback_candidate: true
  interfaces:
    includes: [{interface}]
room:
  empty_timeout: 30
  departure_timeout: 5
"""


# Under `netns-run --pair` the server and the publishers run in a network
# namespace of their own, reached from the test's through a veth pair that a
# test can cut (nftables): these name it and the server's address there.
SERVER_NETNS = os.environ.get("NERLA_STACK_NETNS", "")
SERVER_HOST = os.environ.get("NERLA_STACK_HOST", "") if SERVER_NETNS else ""


def in_server_netns(argv):
    """argv run in the server's network namespace, when it has one."""
    return ["nsenter", f"--net={SERVER_NETNS}", "--"] + argv if SERVER_NETNS else argv


class Server:
    """One LiveKit server on 127.0.0.1 (or on SERVER_HOST in its own
    namespace). work: a directory for its files (a temporary one, removed on
    stop, when None)."""

    def __init__(self, work=None, api_key=None, api_secret=None, log_level="info"):
        self.api_key = api_key or "nerla-" + secrets.token_hex(4)
        self.api_secret = api_secret or secrets.token_hex(24)
        self.log_level = log_level
        self._own_work = work is None
        self.work = work
        self.process = None
        self.http_port = None

    @property
    def host(self):
        return SERVER_HOST or "127.0.0.1"

    @property
    def url(self):
        return f"ws://{self.host}:{self.http_port}"

    @property
    def http_url(self):
        return f"http://{self.host}:{self.http_port}"

    def start(self, timeout=30, attempts=3):
        binary = server_binary()
        if self._own_work:
            self.work = tempfile.mkdtemp(prefix="nerla-livekit-")
        os.makedirs(self.work, exist_ok=True)
        with _owned_lock:
            _owned.append(self)
        for attempt in range(attempts):
            # Free ports are only free until someone else takes them: a
            # server that cannot bind exits at once, and gets new ports.
            self.http_port = free_port()
            config = CONFIG.format(http_port=self.http_port, tcp_port=free_port(),
                                   udp_port=free_port(socket.SOCK_DGRAM),
                                   stun_port=free_port(socket.SOCK_DGRAM), key=self.api_key,
                                   secret=self.api_secret, level=self.log_level, host=self.host,
                                   interface="nerla1" if SERVER_HOST else "lo")
            config_path = os.path.join(self.work, "livekit.yaml")
            # The secret lives in this file, readable by its owner only.
            fd = os.open(config_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(config)
            self.log_path = os.path.join(self.work, "livekit-server.log")
            out = open(self.log_path, "ab")
            self.process = subprocess.Popen(in_server_netns([binary, "--config", config_path]), stdout=out,
                                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                            preexec_fn=_die_with_parent)
            out.close()
            if self._wait_ready(timeout):
                return self
            self._kill()
            if "address already in use" not in self.log_tail():
                break
        raise RuntimeError("the LiveKit server did not start:\n" + self.log_tail())

    def restart(self, timeout=30):
        """The server again, with the same configuration and ports: after a
        crash (the process killed) or a stop."""
        self._kill()
        out = open(self.log_path, "ab")
        config_path = os.path.join(self.work, "livekit.yaml")
        self.process = subprocess.Popen(in_server_netns([server_binary(), "--config", config_path]), stdout=out,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                        preexec_fn=_die_with_parent)
        out.close()
        if not self._wait_ready(timeout):
            raise RuntimeError("the LiveKit server did not start again:\n" + self.log_tail())
        return self

    def _wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with urllib.request.urlopen(self.http_url + "/", timeout=2) as answer:
                    if answer.status == 200:
                        return True
            except (urllib.error.URLError, OSError):
                pass
            time.sleep(0.1)
        return False

    def log_tail(self, size=4000):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-size:]
        except (OSError, AttributeError):
            return ""

    def token(self, identity, room, **kwargs):
        return mint_token(self.api_key, self.api_secret, identity, room, **kwargs)

    # The server's room API (Twirp); a RoomService of its own.
    def rooms(self):
        return RoomService(self.http_url, self.api_key, self.api_secret)

    def list_participants(self, room):
        return self.rooms().list_participants(room)

    def delete_room(self, room):
        return self.rooms().delete_room(room)

    def wait_participants(self, room, predicate, timeout=20):
        """Polls the room's participants until predicate(list) holds; the
        server lists a track only once its media flows."""
        deadline = time.monotonic() + timeout
        while True:
            participants = self.list_participants(room)
            if predicate(participants):
                return participants
            if time.monotonic() > deadline:
                raise TimeoutError(f"room {room!r}: timed out after {timeout:.0f} s; now {participants}")
            time.sleep(0.2)

    def _kill(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            wait_or_kill(self.process, 10)

    def stop(self):
        with _owned_lock:
            if self in _owned:
                _owned.remove(self)
        self._kill()
        if self._own_work and self.work and os.path.isdir(self.work):
            shutil.rmtree(self.work, ignore_errors=True)


# TrackSource's numbers, as the server's messages carry them.
TRACK_SOURCES = {0: "UNKNOWN", 1: "CAMERA", 2: "MICROPHONE", 3: "SCREEN_SHARE", 4: "SCREEN_SHARE_AUDIO"}


class RoomService:
    """The server's RoomService. Uses livekit-api where it can be imported
    (the environment of scripts/livekit-env); elsewhere speaks the same Twirp
    requests in JSON, so that any interpreter can use it."""

    def __init__(self, http_url, api_key, api_secret, use_sdk=None):
        self.http_url, self.api_key, self.api_secret = http_url, api_key, api_secret
        if use_sdk is None:
            try:
                import livekit.api  # noqa: F401
                use_sdk = True
            except ImportError:
                use_sdk = False
        self.use_sdk = use_sdk

    def _twirp(self, method, body, room):
        token = mint_token(self.api_key, self.api_secret, "", room, room_admin=True, ttl=600)
        request = urllib.request.Request(f"{self.http_url}/twirp/livekit.RoomService/{method}",
                                         data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json",
                                                  "Authorization": f"Bearer {token}"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read() or b"{}")

    def _sdk(self, call):
        import asyncio
        from livekit import api

        async def run():
            client = api.LiveKitAPI(self.http_url, self.api_key, self.api_secret)
            try:
                return await asyncio.wait_for(call(api, client.room), 10)
            finally:
                await client.aclose()

        try:
            asyncio.get_running_loop()
        except RuntimeError:
            return asyncio.run(run())
        # Called from a coroutine: the request runs in a loop of its own.
        outcome = {}

        def in_thread():
            try:
                outcome["value"] = asyncio.run(run())
            except BaseException as error:
                outcome["error"] = error

        thread = threading.Thread(target=in_thread, daemon=True)
        thread.start()
        thread.join(20)
        if "error" in outcome:
            raise outcome["error"]
        if "value" not in outcome:
            raise TimeoutError("the room service did not answer")
        return outcome["value"]

    def list_participants(self, room):
        """[{"identity", "name", "permission": {"can_subscribe", "can_publish",
        "can_publish_data"}, "tracks": [{"sid", "name", "type", "source",
        "muted", "stereo", "layers"}]}] of the room. source: "CAMERA",
        "MICROPHONE", "SCREEN_SHARE", "SCREEN_SHARE_AUDIO" or "UNKNOWN";
        layers: a video track's simulcast layers, [[width, height]], smallest
        first."""
        if self.use_sdk:
            answer = self._sdk(lambda api, rooms: rooms.list_participants(api.ListParticipantsRequest(room=room)))
            kinds = {0: "AUDIO", 1: "VIDEO", 2: "DATA"}
            return [{"identity": p.identity, "name": p.name,
                     "permission": {"can_subscribe": p.permission.can_subscribe,
                                    "can_publish": p.permission.can_publish,
                                    "can_publish_data": p.permission.can_publish_data},
                     "tracks": [{"sid": t.sid, "name": t.name, "type": kinds.get(t.type, str(t.type)),
                                 "source": TRACK_SOURCES.get(t.source, "UNKNOWN"), "muted": t.muted,
                                 "stereo": t.stereo,
                                 "layers": sorted([l.width, l.height] for l in t.layers if l.width)}
                                for t in p.tracks]}
                    for p in answer.participants]
        answer = self._twirp("ListParticipants", {"room": room}, room)
        # Twirp's JSON leaves out false and empty members; its names are the
        # messages' own (snake case), camel case taken too.
        def flag(p, snake, camel):
            permission = p.get("permission", {})
            return bool(permission.get(snake, permission.get(camel, False)))

        return [{"identity": p.get("identity", ""), "name": p.get("name", ""),
                 "permission": {"can_subscribe": flag(p, "can_subscribe", "canSubscribe"),
                                "can_publish": flag(p, "can_publish", "canPublish"),
                                "can_publish_data": flag(p, "can_publish_data", "canPublishData")},
                 "tracks": [{"sid": t.get("sid", ""), "name": t.get("name", ""), "type": t.get("type", "AUDIO"),
                             "source": t.get("source", "UNKNOWN"), "muted": bool(t.get("muted", False)),
                             "stereo": bool(t.get("stereo", False)),
                             "layers": sorted([l.get("width", 0), l.get("height", 0)] for l in t.get("layers", [])
                                              if l.get("width"))}
                            for t in p.get("tracks", [])]}
                for p in answer.get("participants", [])]

    def participant(self, room, identity):
        """The participant with this identity, as list_participants gives it, or None."""
        return next((p for p in self.list_participants(room) if p["identity"] == identity), None)

    def delete_room(self, room):
        if self.use_sdk:
            self._sdk(lambda api, rooms: rooms.delete_room(api.DeleteRoomRequest(room=room)))
        else:
            self._twirp("DeleteRoom", {"room": room}, room)


# -- publishers --------------------------------------------------------------

PUBLISHER_OPTIONS = {
    # name: (command-line flag, kind)
    "name": ("--name", str), "width": ("--width", int), "height": ("--height", int), "fps": ("--fps", float),
    "frequency": ("--frequency", float), "channels": ("--channels", int), "delay": ("--delay", float),
    "leave_after": ("--leave-after", float), "video_name": ("--video-name", str),
    "audio_name": ("--audio-name", str), "flash_frames": ("--flash-frames", int),
    "flash_every": ("--flash-every", float), "capture_log": ("--capture-log", str),
    "audio_queue_ms": ("--audio-queue-ms", int),
    "screen_colour": ("--screen-colour", str), "video_source": ("--video-source", str),
    "mute_video_after": ("--mute-video-after", float), "mute_for": ("--mute-for", float),
    "mark": ("--mark", int),
}
PUBLISHER_FLAGS = {"flash": "--flash", "still": "--still", "unnamed": "--unnamed", "screen_share": "--screen-share",
                   "code": "--code", "simulcast": "--simulcast"}


class Publisher:
    """One publishing participant (publisher.py) as a child process. Options
    as publisher.py's, by name: video=False, audio=False, flash=True,
    delay=2.0, leave_after=5.0, width, height, fps, ..."""

    def __init__(self, server, identity, room, **options):
        self.server = server
        self.identity, self.room = identity, room
        self.options = dict(options)
        self.process = None
        self.events = []
        self._cond = threading.Condition()
        self._reader = None

    def argv(self):
        argv = [venv_python(), PUBLISHER, "--url", self.server.url, "--identity", self.identity,
                "--room", self.room, "--stdin-leash"]
        options = dict(self.options)
        if not options.pop("video", True):
            argv.append("--no-video")
        if not options.pop("audio", True):
            argv.append("--no-audio")
        for key, value in options.items():
            if key in PUBLISHER_FLAGS:
                if value:
                    argv.append(PUBLISHER_FLAGS[key])
            elif key in PUBLISHER_OPTIONS:
                flag, kind = PUBLISHER_OPTIONS[key]
                argv += [flag, str(kind(value))]
            else:
                raise ValueError(f"unknown publisher option {key!r}")
        return argv

    def start(self):
        name = self.options.get("name") or self.identity
        # A publisher started again waits for its new process's events.
        with self._cond:
            self.events = []
        env = dict(os.environ)
        # The token travels in the environment, not on the command line.
        env["LIVEKIT_TOKEN"] = self.server.token(self.identity, self.room, name=name, can_publish=True,
                                                 can_subscribe=False, can_publish_data=True)
        env.pop("LIVEKIT_API_SECRET", None)
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        self.process = subprocess.Popen(in_server_netns(self.argv()), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                        preexec_fn=_remote_participant)
        with _owned_lock:
            _owned.append(self)
        self.stderr_lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        threading.Thread(target=self._read_stderr, daemon=True).start()
        return self

    def _read(self):
        for line in self.process.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self._cond:
                self.events.append(event)
                self._cond.notify_all()
        with self._cond:
            self.events.append({"event": "exited"})
            self._cond.notify_all()

    def _read_stderr(self):
        # The engine's own log; kept for a failure's message.
        for line in self.process.stderr:
            self.stderr_lines = (self.stderr_lines + [line.decode(errors="replace").rstrip()])[-40:]

    def wait_event(self, predicate, timeout):
        """Waits for an event for which predicate(event) is true; raises on
        time-out, on an "error" event and when the publisher ended first."""
        deadline = time.monotonic() + timeout
        with self._cond:
            seen = 0
            while True:
                for event in self.events[seen:]:
                    if predicate(event):
                        return event
                    if event["event"] in ("error", "exited"):
                        raise RuntimeError(f"publisher {self.identity}: {event} before the awaited event; "
                                           + " | ".join(self.stderr_lines[-5:]))
                seen = len(self.events)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"publisher {self.identity}: timed out after {timeout:.0f} s")
                self._cond.wait(left)

    def wait_published(self, timeout=30):
        """Waits until every track it publishes is out."""
        camera = self.options.get("video_source", "camera")
        sources = [s for s, k in ((camera, "video"), ("microphone", "audio")) if self.options.get(k, True)]
        if self.options.get("screen_share"):
            sources.append("screen_share")
        for source in sources:
            self.wait_event(lambda e, s=source: e["event"] == "published" and e.get("source") == s, timeout)
        return self

    def wait_left(self, timeout=30):
        return self.wait_event(lambda e: e["event"] == "left", timeout)

    def stop(self, timeout=15):
        with _owned_lock:
            if self in _owned:
                _owned.remove(self)
        if not self.process:
            return
        if self.process.poll() is None:
            try:
                self.process.stdin.close()  # the leash: it leaves the room and ends
            except OSError:
                pass
            wait_or_kill(self.process, timeout)
        if self._reader:
            self._reader.join(5)


class Stack:
    """A server and its publishers, stopped together (also as a context
    manager)."""

    def __init__(self, work=None, **server_options):
        self.server = Server(work, **server_options)
        self.publishers = []
        self.browsers = []

    def start(self):
        self.server.start()
        return self

    def publish(self, identity, room, wait=True, **options):
        publisher = Publisher(self.server, identity, room, **options).start()
        self.publishers.append(publisher)
        if wait and not options.get("delay"):
            publisher.wait_published()
        return publisher

    def browser(self, identity, room, name=None, camera=True, microphone=True, stereo=None):
        """A browser guest (browser.BrowserGuest) that has joined and
        published its camera and microphone (or stereo tone) as asked."""
        import browser
        token = self.server.token(identity, room, name=name or identity, can_publish=True, can_subscribe=False,
                                  can_publish_data=True)
        work = os.path.join(self.server.work, "browsers") if self.server.work else None
        guest = browser.BrowserGuest(self.server.url, token, identity, camera=camera, microphone=microphone,
                                     stereo=stereo, work=work)
        self.browsers.append(guest)
        return guest.start()

    def stop(self):
        for guest in self.browsers:
            guest.stop()
        for publisher in self.publishers:
            publisher.stop()
        self.server.stop()

    def restart(self):
        """The server again, and its publishers anew: theirs have given up
        on the old one or will."""
        old, self.publishers = self.publishers, []
        for publisher in old:
            publisher.stop(5)
        self.server.restart()
        for publisher in old:
            self.publish(publisher.identity, publisher.room, wait=True, **publisher.options)

    def __enter__(self):
        return self.start()

    def __exit__(self, *_):
        self.stop()


# -- command line ------------------------------------------------------------

def _wait_for_end(stop_fd, on_line=None):
    """Until standard input closes or a signal writes to stop_fd; each whole
    line read meanwhile goes to on_line."""
    watched = [stop_fd]
    try:
        os.fstat(0)
        watched.append(0)
    except OSError:
        pass
    pending = b""
    while True:
        ready, _, _ = select.select(watched, [], [])
        if stop_fd in ready:
            return
        if 0 in ready:
            chunk = os.read(0, 4096)
            if not chunk:
                return
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                if on_line and line.strip():
                    on_line(line.decode(errors="replace"))


def _browser_command(guests, line, publishers=()):
    """One command line of `serve` for a browser guest,
    {"identity": ..., "command": ...}, or "leave" or "join" for a publisher; answers
    with one JSON line."""
    answer = {"ok": False}
    try:
        request = json.loads(line)
        answer.update(identity=request.get("identity"), command=request.get("command"))
        guest = guests.get(request.get("identity"))
        publisher = next((p for p in publishers if p.identity == request.get("identity")), None)
        if guest is None and publisher is not None and request.get("command") == "leave":
            publisher.stop()
            answer.update(result=[], ok=True)
        elif guest is None and publisher is not None and request.get("command") == "join":
            # A publisher that left comes back, as a new participant of the
            # same identity, once its tracks are out.
            if publisher.process and publisher.process.poll() is None:
                raise ValueError(f"publisher {publisher.identity!r} is in the room")
            publisher.start().wait_published()
            answer.update(result=[], ok=True)
        elif guest is None:
            raise ValueError(f"no browser guest {request.get('identity')!r}")
        else:
            answer["result"] = guest.command(request.get("command"))
            answer["ok"] = True
    except Exception as error:
        answer["error"] = str(error).splitlines()[0] if str(error) else repr(error)
    print(json.dumps(answer), flush=True)


def _signal_pipe():
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    signal.set_wakeup_fd(write_end)
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda *_: None)
    return read_end


def cmd_serve(args):
    stop_fd = _signal_pipe()
    stack = Stack(args.work, api_key=args.api_key).start()
    log(f"LiveKit server on {stack.server.url}")
    publishers = []
    browsers = {}
    for given in args.publisher:
        options = json.loads(given)
        identity = options.pop("identity")
        room = options.pop("room", args.room)
        if options.pop("browser", False):
            browsers[identity] = options, room
            continue
        publisher = stack.publish(identity, room, wait=False, **options)
        publishers.append({"identity": identity, "room": room, "pid": publisher.process.pid})
    for publisher in stack.publishers:
        if not publisher.options.get("delay"):
            publisher.wait_published(args.timeout)
    guests = {}
    for identity, (options, room) in browsers.items():
        guests[identity] = stack.browser(identity, room, **options)
        publishers.append({"identity": identity, "room": room, "pid": guests[identity].process.pid,
                           "browser": True})
    tokens = []
    for viewer in args.viewer:
        identity, _, room = viewer.partition("@")
        tokens.append({"identity": identity, "room": room or args.room,
                       "token": stack.server.token(identity, room or args.room, name=identity)})
    print(json.dumps({"url": stack.server.url, "http_url": stack.server.http_url,
                      "api_key": stack.server.api_key, "api_secret": stack.server.api_secret,
                      "tokens": tokens, "publishers": publishers, "server_pid": stack.server.process.pid}),
          flush=True)

    def command(line):
        # "restart": the server again on its ports after a fault test killed
        # it, with its publishers anew. Anything else is for a browser guest.
        if line.strip() == "restart":
            stack.restart()
            log(f"LiveKit server restarted on {stack.server.url}")
        else:
            _browser_command(guests, line, stack.publishers)

    _wait_for_end(stop_fd, command)
    stack.stop()
    return 0


def _secret(args):
    secret = os.environ.get("LIVEKIT_API_SECRET")
    if not secret:
        raise SystemExit("set LIVEKIT_API_SECRET")
    return secret


def cmd_token(args):
    print(mint_token(args.api_key, _secret(args), args.identity, args.room, name=args.name,
                     can_publish=args.publish, ttl=args.ttl))
    return 0


class _Given:
    """A server started elsewhere, as Publisher needs it."""

    def __init__(self, url, api_key, api_secret):
        self.url, self.api_key, self.api_secret = url, api_key, api_secret

    def token(self, identity, room, **kwargs):
        return mint_token(self.api_key, self.api_secret, identity, room, **kwargs)


def cmd_publish(args):
    stop_fd = _signal_pipe()
    options = {"video": not args.no_video, "audio": not args.no_audio}
    for key in PUBLISHER_FLAGS:
        options[key] = getattr(args, key)
    for key in PUBLISHER_OPTIONS:
        value = getattr(args, key, None)
        if value is not None:
            options[key] = value
    publisher = Publisher(_Given(args.url, args.api_key, _secret(args)), args.identity, args.room, **options)
    publisher.start()
    done = threading.Event()

    def relay():
        seen = 0
        while True:
            with publisher._cond:
                while len(publisher.events) == seen:
                    publisher._cond.wait(1)
                fresh = publisher.events[seen:]
                seen = len(publisher.events)
            for event in fresh:
                if event["event"] == "exited":
                    done.set()
                    os.write(stop_w, b"x")
                    return
                print(json.dumps(event), flush=True)

    stop_r, stop_w = os.pipe()
    threading.Thread(target=relay, daemon=True).start()
    watched = [stop_fd, stop_r]
    while True:
        ready, _, _ = select.select(watched + [0], [], [])
        if stop_fd in ready or stop_r in ready:
            break
        if 0 in ready and not os.read(0, 4096):
            break
    publisher.stop()
    if publisher.process.returncode == 0:
        return 0
    print(f"publisher {args.identity} ended with code {publisher.process.returncode}: "
          + " | ".join(publisher.stderr_lines[-5:]), file=sys.stderr)
    return 1


def cmd_participants(args):
    print(json.dumps(RoomService(args.http_url, args.api_key, _secret(args)).list_participants(args.room)))
    return 0


def cmd_delete_room(args):
    RoomService(args.http_url, args.api_key, _secret(args)).delete_room(args.room)
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description="A real LiveKit server for tests and the demo.")
    sub = parser.add_subparsers(dest="command", required=True)

    serve = sub.add_parser("serve", help="a server (and publishers) until stdin closes or SIGTERM")
    serve.add_argument("--work", help="a directory for the server's files (default: a temporary one)")
    serve.add_argument("--api-key")
    serve.add_argument("--room", default="Studio Call", help="the default room of publishers and viewers")
    serve.add_argument("--publisher", action="append", default=[],
                       help='JSON: {"identity": "presenter", "room": ..., "audio": false, "delay": 2, ...}; '
                       'with "browser": true a browser guest ({"camera", "microphone", "stereo": [440, 880], "name"})')
    serve.add_argument("--viewer", action="append", default=[], help="IDENTITY[@ROOM]: mint a viewer token")
    serve.add_argument("--timeout", type=float, default=30.0, help="seconds to wait for publishers")
    serve.set_defaults(run=cmd_serve)

    token = sub.add_parser("token", help="an access token (secret from LIVEKIT_API_SECRET)")
    token.add_argument("--api-key", required=True)
    token.add_argument("--identity", required=True)
    token.add_argument("--room", required=True)
    token.add_argument("--name", default="")
    token.add_argument("--publish", action="store_true")
    token.add_argument("--ttl", type=int, default=3600)
    token.set_defaults(run=cmd_token)

    publish = sub.add_parser("publish", help="one publisher (secret from LIVEKIT_API_SECRET)")
    publish.add_argument("--url", required=True)
    publish.add_argument("--api-key", required=True)
    publish.add_argument("--identity", required=True)
    publish.add_argument("--room", required=True)
    publish.add_argument("--no-video", action="store_true")
    publish.add_argument("--no-audio", action="store_true")
    for key, flag in PUBLISHER_FLAGS.items():
        publish.add_argument(flag, dest=key, action="store_true")
    for key, (flag, kind) in PUBLISHER_OPTIONS.items():
        publish.add_argument(flag, dest=key, type=kind)
    publish.set_defaults(run=cmd_publish)

    for name, run in (("participants", cmd_participants), ("delete-room", cmd_delete_room)):
        command = sub.add_parser(name, help="the server's RoomService (secret from LIVEKIT_API_SECRET)")
        command.add_argument("--http-url", required=True)
        command.add_argument("--api-key", required=True)
        command.add_argument("--room", required=True)
        command.set_defaults(run=run)

    args = parser.parse_args(argv)
    try:
        return args.run(args)
    finally:
        _stop_all()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
