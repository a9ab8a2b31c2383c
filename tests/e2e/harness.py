"""Runs real OBS Studio with the module in a throw-away configuration.

One Session owns everything it starts (Xvfb, the development access service,
OBS) and stops all of it on stop(), at interpreter exit and on SIGTERM/SIGINT.
Children also get SIGKILL should this process die without cleaning up.
"""

import atexit
import base64
import json
import os
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import time

import obsws

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")

# Children are started as the LiveKit stack starts its own (its module needs
# only the standard library).
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "livekit"))
from stack import _die_with_parent, free_port  # noqa: E402

_sessions = []


def _kill_all():
    for session in list(_sessions):
        session.stop()


def _on_signal(number, _frame):
    # SystemExit runs the atexit handler, which stops every child.
    raise SystemExit(128 + number)


atexit.register(_kill_all)
for _sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(_sig, _on_signal)


def log(message):
    print(f"[e2e {time.strftime('%H:%M:%S')}] {message}", flush=True)


def wait_for(what, predicate, timeout, interval=0.2):
    """Polls predicate until it returns a true value; raises after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def click_cancel(dialog, shot, texts):
    """Clicks Cancel on a join under way and waits for the form it leaves;
    (that form's screenshot, seconds from the click until it showed). The
    seconds run from the click itself to the end of the grab that first
    showed the form: the shots that find the button before the click and
    the reading of the last one are the harness's time, not the dialog's,
    and on two busy cores they took seconds."""
    clicked = dialog.click_button(shot, "Nerla.Playout.Cancel")
    shot = dialog.read("the cancelled form", lambda s: dialog.status(s) == texts["Nerla.Playout.Disconnected"] and
                       dialog.button(s)[0] == texts["Nerla.Playout.Connect"], 10)
    took = shot.grabbed - clicked
    dialog.keep(shot, "2-cancelled")
    return shot, took


# PropertiesWindow: the size OBS keeps from a user's last resize of the
# properties dialog; at OBS's default height the Nerla form's last row (the
# "↻" button) is scrolled out of sight.
GLOBAL_INI = """[General]
FirstRun=true
LastVersion=486539266
EnableAutoUpdates=false
ConfirmOnExit=false
Pre19Defaults=false
Pre21Defaults=false
Pre23Defaults=false
Pre24.1Defaults=false

[Basic]
Profile=Nerla
ProfileDir=Nerla
SceneCollection=Nerla
SceneCollectionFile=Nerla
ConfigOnNewProfile=false

[BasicWindow]
WarnBeforeStartingStream=false
SysTrayEnabled=false
ShowTransitions=true

[PropertiesWindow]
cx=720
cy=860

[OBSWebSocket]
FirstLoad=false
ServerEnabled=true
ServerPort={port}
AlertsEnabled=false
AuthRequired=false
ServerPassword=
"""

PROFILE_INI = """[General]
Name=Nerla

[Video]
BaseCX=1280
BaseCY=720
OutputCX=1280
OutputCY=720
FPSType=0
FPSCommon=30

[Audio]
SampleRate=48000
ChannelSetup=Stereo
"""


def scene_collection(inputs):
    """A scene collection with one scene "Scene" holding the given inputs
    (each a dict with name, id, settings)."""
    sources = []
    items = []
    for index, source in enumerate(inputs, start=1):
        sources.append({
            "id": source["id"], "versioned_id": source["id"], "name": source["name"],
            "settings": source.get("settings", {}), "enabled": True, "muted": False,
            "volume": 1.0, "mixers": 255, "flags": 0, "monitoring_type": 0,
        })
        items.append({
            "name": source["name"], "id": index, "visible": True, "locked": False,
            "pos": {"x": 0.0, "y": 0.0}, "scale": {"x": 1.0, "y": 1.0}, "rot": 0.0,
            "align": 5, "bounds_type": 2, "bounds_align": 0,
            "bounds": {"x": 1280.0, "y": 720.0},
        })
    sources.insert(0, {
        "id": "scene", "versioned_id": "scene", "name": "Scene",
        "settings": {"items": items, "id_counter": len(items), "custom_size": False},
        "enabled": True, "muted": False, "volume": 1.0, "mixers": 0, "flags": 0,
    })
    return {
        "name": "Nerla", "current_scene": "Scene", "current_program_scene": "Scene",
        "scene_order": [{"name": "Scene"}], "sources": sources, "transitions": [],
        "current_transition": "Fade", "transition_duration": 300,
    }


class Session:
    """root: a directory of this session's own (emptied first).
    plugin: a dict with 'module', 'standin' or 'libraries' (the backend's
    files), 'data' (copied into the per-user plug-in layout), or
    'installed': a plug-in directory already in place under
    root/config/obs-studio/plugins/nerla-livekit."""

    def __init__(self, root, plugin=None, dev_service=None, meetings=None, scenario=None,
                 own_display=True, scene_inputs=(), fresh=True, service_args=(), real_livekit=False):
        self.root = os.path.abspath(root)
        self.plugin = plugin
        self.dev_service = dev_service
        self.meetings = meetings
        self.service_args = list(service_args)  # more options of the development service
        self.real_livekit = real_livekit  # the module joins a real LiveKit server on loopback
        self.scenario = scenario
        self.own_display = own_display
        self.scene_inputs = list(scene_inputs)
        self.fresh = fresh
        self.processes = {}
        self.display = None
        self.service_port = None
        self.ws_port = None
        self.client = None
        self.config = os.path.join(self.root, "config")
        self.plugin_dir = os.path.join(self.config, "obs-studio", "plugins", "nerla-livekit")
        self.logs_dir = os.path.join(self.config, "obs-studio", "logs")
        self.drain_log = os.path.join(self.root, "drain.log")
        self._xinput_opcode = None

    # -- set-up -------------------------------------------------------------

    def prepare(self):
        if self.fresh and os.path.isdir(self.root):
            shutil.rmtree(self.root)
        os.makedirs(os.path.join(self.root, "home"), exist_ok=True)
        obs_dir = os.path.join(self.config, "obs-studio")
        os.makedirs(os.path.join(obs_dir, "basic", "profiles", "Nerla"), exist_ok=True)
        os.makedirs(os.path.join(obs_dir, "basic", "scenes"), exist_ok=True)
        if self.plugin and "module" in self.plugin:
            bin_dir = os.path.join(self.plugin_dir, "bin", "64bit")
            os.makedirs(bin_dir, exist_ok=True)
            shutil.copy2(self.plugin["module"], bin_dir)
            # The backend's libraries go beside the module, as installed.
            for library in [self.plugin.get("standin")] + list(self.plugin.get("libraries", ())):
                if library:
                    shutil.copy2(library, bin_dir)
            data_dir = os.path.join(self.plugin_dir, "data")
            if os.path.isdir(data_dir):
                shutil.rmtree(data_dir)
            shutil.copytree(self.plugin["data"], data_dir)
        self.ws_port = free_port()
        with open(os.path.join(obs_dir, "global.ini"), "w") as f:
            f.write(GLOBAL_INI.format(port=self.ws_port))
        with open(os.path.join(obs_dir, "basic", "profiles", "Nerla", "basic.ini"), "w") as f:
            f.write(PROFILE_INI)
        self.write_scene_collection()

    def serve_livekit(self, meetings, server):
        """The development service's meetings (a dict, as in meetings.json),
        minting tokens with the LiveKit server's key and secret."""
        self.meetings = os.path.join(self.root, "meetings.json")
        with open(self.meetings, "w") as f:
            json.dump(meetings, f, indent=1)
        secret_path = os.path.join(self.root, "livekit-secret")
        # The service reads the secret from a file of the owner's only.
        fd = os.open(secret_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(server.api_secret + "\n")
        self.service_args = ["--api-key", server.api_key, "--api-secret-file", secret_path]

    def write_scene_collection(self):
        path = os.path.join(self.config, "obs-studio", "basic", "scenes", "Nerla.json")
        with open(path, "w") as f:
            json.dump(scene_collection(self.scene_inputs), f, indent=1)

    def _spawn(self, name, argv, env=None, core=False, **kwargs):
        out = open(os.path.join(self.root, f"{name}.out"), "wb")

        def prepare_child():
            _die_with_parent()
            if core:
                # A crash leaves a core file in the child's directory, for a
                # back trace in the test's output.
                resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

        process = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, preexec_fn=prepare_child, **kwargs)
        out.close()
        self.processes[name] = process
        return process

    def start_display(self):
        if not self.own_display:
            self.display = os.environ.get("DISPLAY")
            if not self.display:
                raise RuntimeError("no DISPLAY and no own display asked for")
            return
        read_end, write_end = os.pipe()
        self._spawn("xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x900x24",
                             "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,))
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip():
            raise RuntimeError("Xvfb did not report a display")
        self.display = ":" + number.decode().strip()
        log(f"Xvfb on display {self.display}")

    def start_service(self):
        port_file = os.path.join(self.root, "service.port")
        if os.path.exists(port_file):
            os.remove(port_file)
        self._spawn("dev-service", [self.dev_service, "--meetings", self.meetings,
                                    "--port", "0", "--port-file", port_file, *self.service_args])
        process = self.processes["dev-service"]

        def port():
            if process.poll() is not None:
                raise RuntimeError(f"nerla-dev-service ended early, code {process.returncode}: "
                                   + self.output("dev-service"))
            if os.path.exists(port_file):
                return int(open(port_file).read().strip())
            return None

        self.service_port = wait_for("the development access service's port", port, 20)
        log(f"nerla-dev-service on port {self.service_port}")

    def obs_environment(self):
        env = dict(os.environ)
        env.update({
            "HOME": os.path.join(self.root, "home"),
            "XDG_CONFIG_HOME": self.config,
            "DISPLAY": self.display,
            # OBS's own services try the internet at start; a closed loopback
            # proxy keeps every request of the host on this machine.
            "http_proxy": "http://127.0.0.1:9", "https_proxy": "http://127.0.0.1:9",
            "HTTP_PROXY": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9",
            "all_proxy": "http://127.0.0.1:9", "no_proxy": "127.0.0.1,localhost",
            "NO_PROXY": "127.0.0.1,localhost",
        })
        if self.real_livekit:
            # LiveKit's engine sends ws:// through http_proxy and ignores
            # no_proxy. libcurl falls back to all_proxy, which the engine
            # leaves alone, so OBS's own requests still meet the closed proxy.
            for name in ("http_proxy", "HTTP_PROXY"):
                env.pop(name, None)
        if self.own_display:
            env["LIBGL_ALWAYS_SOFTWARE"] = "1"  # Xvfb has no GPU
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("QT_QPA_PLATFORM", None)
        # Qt's own account of each press, release and motion it received,
        # in OBS's output: what tells a lost click from one Qt ignored.
        env["QT_LOGGING_RULES"] = os.environ.get("QT_LOGGING_RULES", "qt.qpa.input.events=true")
        env["QT_MESSAGE_PATTERN"] = "%{time hh:mm:ss.zzz} %{category}: %{message}"
        witness = os.environ.get("NERLA_E2E_DRAIN_WITNESS")
        if witness:
            env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), witness]))
            env["NERLA_E2E_DRAIN_LOG"] = self.drain_log
        if self.scenario:
            env["LIVEKIT_STANDIN_SCENARIO"] = self.scenario
        else:
            env.pop("LIVEKIT_STANDIN_SCENARIO", None)
        return env

    def start_obs(self):
        self._spawn("obs", ["obs", "--multi", "--disable-updater", "--disable-shutdown-check",
                            "--disable-missing-files-check"], env=self.obs_environment(),
                    cwd=os.path.join(self.root, "home"), core=True)
        process = self.processes["obs"]

        def connect():
            if process.poll() is not None:
                raise RuntimeError(f"OBS ended early, code {process.returncode}")
            try:
                return obsws.Client(f"ws://127.0.0.1:{self.ws_port}",
                                    obsws.EVENTS_ALL | obsws.EVENTS_INPUT_VOLUME_METERS)
            except (OSError, ConnectionError, TimeoutError, obsws.websocket.WebSocketException):
                return None

        self.client = wait_for("obs-websocket to answer", connect, 90, interval=0.5)
        log(f"OBS answers on websocket port {self.ws_port}")

    def start(self, obs=True):
        _sessions.append(self)
        self.prepare()
        self.start_display()
        if self.dev_service:
            self.start_service()
        if obs:
            self.start_obs()
        return self

    # -- the module's sources -----------------------------------------------

    def create_source(self, name, link, participant="E2E Watcher", **settings):
        """A Nerla source in the scene for the meeting link (more settings as
        keywords); its scene item id."""
        settings = {"meeting_link": link, "participant_name": participant, **settings}
        return self.client.call("CreateInput", {"sceneName": "Scene", "inputName": name,
                                                "inputKind": "nerla_livekit_source",
                                                "inputSettings": settings})["sceneItemId"]

    def press(self, name, button):
        """Presses the source's button through obs-websocket; the mark of the
        module's lines before it, for wait_log(after=...)."""
        mark = self.mark()
        self.client.call("PressInputPropertiesButton", {"inputName": name, "propertyName": button})
        return mark

    # -- observation --------------------------------------------------------

    def output(self, name):
        try:
            with open(os.path.join(self.root, f"{name}.out"), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def log_text(self):
        """The text of OBS's newest log file of this session."""
        try:
            names = sorted(n for n in os.listdir(self.logs_dir) if n.endswith(".txt"))
        except FileNotFoundError:
            return ""
        if not names:
            return ""
        with open(os.path.join(self.logs_dir, names[-1]), errors="replace") as f:
            return f.read()

    def module_lines(self):
        """The module's log lines, without OBS's time stamps."""
        lines = []
        for line in self.log_text().splitlines():
            at = line.find("nerla-livekit")
            if at >= 0:
                lines.append(line[at:])
        return lines

    def wait_log(self, pattern, timeout=30, after=0):
        """Waits for a module line matching pattern among lines[after:];
        returns the match."""
        regex = re.compile(pattern)

        def find():
            for line in self.module_lines()[after:]:
                m = regex.search(line)
                if m:
                    return m
            return None

        return wait_for(f"log line /{pattern}/", find, timeout)

    def mark(self):
        """Position in the module's lines, for wait_log(after=...)."""
        return len(self.module_lines())

    def source_png(self, name, width=None, height=None):
        """The source as OBS renders it, as PNG bytes (scaled to width and
        height where given)."""
        request = {"sourceName": name, "imageFormat": "png"}
        if width:
            request["imageWidth"] = width
        if height:
            request["imageHeight"] = height
        data = self.client.call("GetSourceScreenshot", request)["imageData"]
        return base64.b64decode(data.split(",", 1)[1])

    def screenshot_source(self, name, width=None):
        """The source as OBS renders it: (width, height, rows of (r, g, b, a))."""
        return decode_png(self.source_png(name, width))

    def save_x_screenshot(self, path):
        # import reads the screen with one XGetImage; xwd's per-visual
        # assembly leaves dialogs black (see dialog.py).
        subprocess.run(["import", "-display", self.display, "-window", "root", path],
                       capture_output=True, timeout=60, check=True)
        log(f"saved {path}")

    def dump_failure(self, artefacts, name):
        """What a failed run leaves for diagnosis: a screen shot and the
        module's last log lines."""
        try:
            if self.display and self.processes.get("xvfb"):
                self.save_x_screenshot(os.path.join(artefacts, f"{name}-failure.png"))
        except Exception as error:
            log(f"no failure screen shot: {error}")
        log("last module lines:\n  " + "\n  ".join(self.module_lines()[-30:]))
        try:
            for entry in self.client.call("GetInputList", timeout=5)["inputs"]:
                if entry["inputKind"] == "nerla_livekit_source":
                    settings = self.client.call("GetInputSettings", {"inputName": entry["inputName"]},
                                                timeout=5)["inputSettings"]
                    settings.pop("password", None)
                    log(f"settings of '{entry['inputName']}': {settings}")
        except Exception as error:
            log(f"no settings: {error}")
        obs = self.processes.get("obs")
        if obs and obs.poll() is None and shutil.which("gdb"):
            # The threads of a live OBS show where a picture or an answer is stuck.
            try:
                trace = subprocess.run(["gdb", "-q", "-batch", "-p", str(obs.pid), "-ex", "thread apply all bt 25"],
                                       capture_output=True, text=True, timeout=180).stdout
                with open(os.path.join(artefacts, f"{name}-failure-threads.txt"), "w") as f:
                    f.write(trace)
                log(f"OBS's threads are in {name}-failure-threads.txt")
            except (subprocess.TimeoutExpired, OSError) as error:
                log(f"no thread dump: {error}")
        try:
            with open(os.path.join(artefacts, f"{name}-failure-obs-log.txt"), "w") as f:
                f.write(self.log_text())
            for kept, copy in (("obs.out", "obs-out"), ("pointer.txt", "pointer"), ("drain.log", "drain"),
                               ("crash-backtrace.txt", "backtrace")):
                if os.path.exists(os.path.join(self.root, kept)):
                    shutil.copy(os.path.join(self.root, kept), os.path.join(artefacts, f"{name}-failure-{copy}.txt"))
        except OSError as error:
            log(f"no copy of OBS's log: {error}")

    # -- what OBS took from Qt -------------------------------------------------

    def taken_by_obs(self, since, kinds=("press", "release", "focus in", "focus out")):
        """The input events that libobs's present took from the X connection
        it shares with Qt since `since` (wall-clock seconds), as drain-witness.c
        noted them: events Qt never saw. kinds None: every event."""
        if not os.path.exists(self.drain_log):
            return []
        if self._xinput_opcode is None:
            out = subprocess.run(["xdpyinfo", "-queryExtensions"], env=dict(os.environ, DISPLAY=self.display),
                                 capture_output=True, text=True, timeout=30).stdout
            found = re.search(r"XInputExtension\s+\(opcode: (\d+)", out)
            self._xinput_opcode = int(found.group(1)) if found else -1
        names = {("ge", 4): "press", ("ge", 5): "release", ("ge", 9): "focus in", ("ge", 10): "focus out",
                 ("core", 9): "focus in", ("core", 10): "focus out", ("core", 12): "expose", ("core", 19): "map"}
        taken = []
        with open(self.drain_log) as f:
            for line in f:
                fields = line.split()
                if len(fields) < 3 or float(fields[0]) < since:
                    continue
                if fields[1] == "ge" and (len(fields) < 4 or int(fields[2]) != self._xinput_opcode):
                    continue
                name = names.get((fields[1], int(fields[-1])), f"{fields[1]} event {fields[-1]}")
                if kinds is None or name in kinds:
                    taken.append(name)
        return taken

    # -- tear-down ----------------------------------------------------------

    def main_window(self):
        """The X window of OBS's main window, or None."""
        if not self.display:
            return None
        from dialog import visible_windows
        for wid, name in visible_windows(self.display).items():
            if name.startswith("OBS ") and " - Profile: " in name:
                return wid
        return None

    def stop_obs(self, timeout=30, sigint=False):
        """Quits OBS as a person does, with its main window's close button
        (what a window manager sends: WM_DELETE_WINDOW), or with SIGINT (a
        terminal's Ctrl+C); kills it after timeout. Returns (exit code,
        whether it quit by itself)."""
        if self.client:
            self.client.close()
            self.client = None
        process = self.processes.pop("obs", None)
        if not process:
            return None, False
        quit_by_itself = True
        if process.poll() is None:
            # Not SIGINT: OBS 29's handler of it runs the whole shutdown
            # inside the signal handler, on top of whatever the UI thread was
            # doing. Amid a repaint (likeliest just after a dialog's close,
            # or with an audio meter moving) the shutdown deletes widgets the
            # repaint then draws, and OBS crashes; with no plug-in of ours
            # loaded too (see probe_quit_after_dialog.py).
            main = None if sigint else self.main_window()
            if main is not None:
                from dialog import close_window
                close_window(self.display, main)
            else:
                if not sigint:
                    log("no main window of OBS on the display; SIGINT instead")
                process.send_signal(signal.SIGINT)
            try:
                process.wait(timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(10)
                quit_by_itself = False
        if quit_by_itself and process.returncode < 0:
            self.print_backtrace()
        return process.returncode, quit_by_itself

    def print_backtrace(self):
        """After a crash: the back trace from OBS's core file, if the system
        left one in OBS's directory; the core is removed afterwards unless
        NERLA_E2E_KEEP_CORE names where to keep it."""
        home = os.path.join(self.root, "home")
        cores = [os.path.join(home, n) for n in os.listdir(home) if n == "core" or n.startswith("core.")]
        if not cores:
            log("OBS crashed; no core file here (the system's core_pattern sends it elsewhere)")
            return
        if shutil.which("gdb"):
            try:
                # The thread that took the signal first: a log cut short
                # must still show where OBS died.
                trace = subprocess.run(["gdb", "-q", "-batch", "-ex", "echo == the crashing thread\\n",
                                        "-ex", "bt 40", "-ex", "echo == every thread\\n",
                                        "-ex", "thread apply all bt 20", shutil.which("obs"), cores[0]],
                                       capture_output=True, text=True, timeout=180).stdout
                with open(os.path.join(self.root, "crash-backtrace.txt"), "w") as f:
                    f.write(trace)
                log("OBS crashed; back trace:\n" + trace[:12000])
            except subprocess.TimeoutExpired:
                log("OBS crashed; gdb took too long")
        else:
            log("OBS crashed; install gdb for a back trace")
        # NERLA_E2E_KEEP_CORE=DIR keeps the core (and names the OBS run it
        # came from) for a closer look in gdb.
        keep = os.environ.get("NERLA_E2E_KEEP_CORE")
        for core in cores:
            if keep:
                os.makedirs(keep, exist_ok=True)
                shutil.move(core, os.path.join(keep, f"core-{os.path.basename(self.root)}-{int(time.time())}"))
            else:
                os.remove(core)

    def stop(self):
        if self in _sessions:
            _sessions.remove(self)
        try:
            self.stop_obs(timeout=20)
        except Exception:
            pass
        for name in ("dev-service", "xvfb"):
            process = self.processes.pop(name, None)
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(5)
        for process in self.processes.values():
            if process.poll() is None:
                process.kill()
        self.processes.clear()


def decode_png(png):
    """(width, height, rows of (r, g, b, a)) of a PNG, read by ImageMagick; a
    picture without alpha reads as opaque."""

    def magick(*argv):
        return subprocess.run(argv, input=png, capture_output=True, check=True, timeout=60).stdout

    width, height = (int(v) for v in magick("identify", "-format", "%w %h", "png:-").split())
    raw = magick("convert", "png:-", "-depth", "8", "rgba:-")
    stride = width * 4
    if len(raw) != stride * height:
        raise ValueError(f"{len(raw)} bytes of pixels for {width}x{height}")
    return width, height, [[tuple(raw[at + i:at + i + 4]) for i in range(0, stride, 4)]
                           for at in range(0, len(raw), stride)]


def meeting_link(port, code):
    return f"http://127.0.0.1:{port}/meet/{code}"


def parse_common_args(argv):
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--data", required=True, help="the module's data directory")
    parser.add_argument("--dev-service", required=True)
    parser.add_argument("--work", required=True, help="a directory for this run's files")
    parser.add_argument("--artefacts", help="where to keep screenshots (default: --work)")
    return parser.parse_args(argv)
