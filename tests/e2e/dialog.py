"""The source's properties dialog as a person meets it: its X window, screen
shots of it, the words on it (OCR with tesseract), and mouse clicks.

Shots are taken with ImageMagick's `import`, which reads the window's pixels
with one XGetImage. `xwd` is no good here: with windows of several visuals on
the screen (Qt's windows use a GLX visual, OBS's preview an EGL window of the
default visual) it assembles the picture per visual and leaves the dialog's
form black, although the server holds it painted.

Widgets are found by what they show: the form's labels and button texts are
read by OCR; a field is the box of non-background colour to the right of its
label, and the "↻" button (a glyph OCR does not read) the box under the
participant list, confirmed by its tooltip.
"""

import ctypes
import os
import re
import shutil
import subprocess
import time

from harness import log

# Thresholds on the negated brightness, in percent: each pass keeps text
# brighter than 100 - t. 45: bright text on the dark ground; 62: also the
# grey text of disabled widgets; 12: white text on the blue of a highlighted
# list row.
FORM_THRESHOLDS = (45, 62)
LIST_THRESHOLDS = (45, 12)
OCR_SCALE = 3


def _run(argv, display, **kwargs):
    return subprocess.run(argv, env=dict(os.environ, DISPLAY=display), capture_output=True, text=True,
                          timeout=kwargs.pop("timeout", 30), **kwargs)


def xdotool(display, *args, check=True):
    result = _run(["xdotool", *map(str, args)], display)
    if check and result.returncode != 0:
        raise RuntimeError(f"xdotool {' '.join(map(str, args))} failed: {result.stderr.strip()}")
    return result.stdout


def root_window(display):
    out = _run(["xwininfo", "-root"], display).stdout
    return int(re.search(r"Window id: (0x[0-9a-f]+)", out).group(1), 16)


def visible_windows(display):
    """Top-level windows that are mapped: {id: name}. (xdotool's depth 1
    also holds the root, which is left out.)"""
    ids = xdotool(display, "search", "--maxdepth", "1", "--onlyvisible", "--name", "", check=False).split()
    root = root_window(display)
    names = {}
    for wid in ids:
        if int(wid) == root:
            continue
        names[int(wid)] = xdotool(display, "getwindowname", wid, check=False).strip()
    return names


def window_geometry(display, wid):
    """(x, y, width, height) of a top-level window on the screen."""
    out = xdotool(display, "getwindowgeometry", "--shell", wid)
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def find_window(display, title):
    """The id of the mapped top-level window with exactly this title, or None."""
    for wid, name in visible_windows(display).items():
        if name == title:
            return wid
    return None


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(display, wid):
    """What a window manager's close button does: WM_DELETE_WINDOW to the
    window (the tests run without a window manager)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_Event)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError(f"cannot open display {display}")
    try:
        event = _Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = wid
        event.xclient.message_type = x11.XInternAtom(connection, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
        if not x11.XSendEvent(connection, wid, 0, 0, ctypes.byref(event)):
            raise RuntimeError("XSendEvent failed")
        x11.XFlush(connection)
    finally:
        x11.XCloseDisplay(connection)


# -- what a shot shows ----------------------------------------------------------


class Word:
    def __init__(self, text, left, top, width, height, conf):
        self.text, self.left, self.top, self.width, self.height, self.conf = text, left, top, width, height, conf

    @property
    def right(self):
        return self.left + self.width

    @property
    def bottom(self):
        return self.top + self.height

    @property
    def centre(self):
        return self.left + self.width // 2, self.top + self.height // 2

    def overlaps(self, other):
        return (self.left < other.right and other.left < self.right and self.top < other.bottom
                and other.top < self.bottom)

    def __repr__(self):
        return f"{self.text!r}@{self.left},{self.top}"


def normalise(text):
    """OCR reads "…" as "..." or drops it; compare without either."""
    return re.sub(r"(\.\.\.|…)$", "", text.strip())


def is_edge(text):
    """A field's border read as a dash or bar: one or two marks, no letter."""
    return re.fullmatch(r"[^\w<>&＜＞＆]{1,2}", text) is not None


def ocr_words(png, thresholds):
    """The words tesseract reads in a shot of OBS's dark theme, one pass per
    threshold (text black on white); of overlapping readings the surer one
    stays. Boxes are in the shot's pixels."""
    words = []
    base = os.path.splitext(png)[0]
    for threshold in thresholds:
        prepared = f"{base}-ocr{threshold}.png"
        subprocess.run(["convert", png, "-colorspace", "HSB", "-channel", "B", "-separate", "+channel",
                        "-resize", f"{OCR_SCALE * 100}%", "-negate", "-threshold", f"{threshold}%", prepared],
                       check=True, timeout=60)
        # One thread: tesseract's OpenMP threads, one set per test run in
        # parallel, spin against each other and slow every reading down many
        # times over on a busy machine.
        tsv = subprocess.run(["tesseract", prepared, "-", "--psm", "11", "tsv"], capture_output=True, text=True,
                             timeout=60, check=True, env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout
        os.remove(prepared)
        for line in tsv.splitlines()[1:]:
            cells = line.split("\t")
            if len(cells) < 12 or not cells[11].strip():
                continue
            conf = float(cells[10])
            if conf < 40:
                continue
            left, top, width, height = (int(v) // OCR_SCALE for v in cells[6:10])
            word = Word(cells[11].strip(), left, top, width, height, conf)
            rival = next((w for w in words if w.overlaps(word)), None)
            if rival is None:
                words.append(word)
            elif conf > rival.conf:
                words[words.index(rival)] = word
    return sorted(words, key=lambda w: (w.top, w.left))


class Shot:
    """One screen shot of a window with the words read on it."""

    def __init__(self, path, origin, thresholds=FORM_THRESHOLDS, grabbed=None):
        self.path = path
        self.origin = origin  # the window's place on the screen
        self.grabbed = grabbed  # wall-clock time the grab ended, when known
        self.words = ocr_words(path, thresholds)
        size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True,
                              check=True, timeout=30).stdout.split()
        self.width, self.height = int(size[0]), int(size[1])
        self._pixels = None

    def lines(self):
        """The words grouped into lines, top to bottom, each left to right."""
        lines = []
        for word in sorted(self.words, key=lambda w: w.centre[1]):
            if lines and abs(word.centre[1] - lines[-1][0].centre[1]) <= max(3, lines[-1][0].height // 2):
                lines[-1].append(word)
            else:
                lines.append([word])
        return [sorted(line, key=lambda w: w.left) for line in lines]

    def text(self):
        """All that was read, line by line, for failure messages."""
        return "\n".join(" ".join(w.text for w in line) for line in self.lines())

    def find(self, phrase, below=0):
        """The words of phrase, one after another on one line (first such
        place at or below y=below), as one box; None when not read."""
        wanted = phrase.split()
        for index, first in enumerate(self.words):
            if first.top < below or normalise(first.text) != normalise(wanted[0]):
                continue
            found = [first]
            for part in wanted[1:]:
                last = found[-1]
                following = [w for w in self.words if abs(w.centre[1] - last.centre[1]) <= last.height
                             and 0 <= w.left - last.right <= 3 * last.height]
                following.sort(key=lambda w: w.left)
                if not following or normalise(following[0].text) != normalise(part):
                    break
                found.append(following[0])
            if len(found) == len(wanted):
                return Word(phrase, found[0].left, min(w.top for w in found), found[-1].right - found[0].left,
                            max(w.bottom for w in found) - min(w.top for w in found), min(w.conf for w in found))
        return None

    def right_of(self, label, limit=None):
        """The words on label's line to its right (up to x=limit), joined."""
        middle = label.centre[1]
        row = [w for w in self.words if w.left > label.right and abs(w.centre[1] - middle) <= max(6, label.height)
               and (limit is None or w.right <= limit) and not is_edge(w.text)]
        return " ".join(w.text for w in sorted(row, key=lambda w: w.left))

    # -- pixels --

    def pixel(self, x, y):
        if self._pixels is None:
            self._pixels = subprocess.run(["convert", self.path, "-depth", "8", "rgb:-"], capture_output=True,
                                          check=True, timeout=30).stdout
        at = (y * self.width + x) * 3
        return tuple(self._pixels[at:at + 3])

    def box_at(self, x, y, background, tolerance=2):
        """The extent of the widget under (x, y): the run of pixels that are
        not the background colour, along the row and along the column."""

        def is_background(px, py):
            return all(abs(a - b) <= tolerance for a, b in zip(self.pixel(px, py), background))

        left = x
        while left > 0 and not is_background(left - 1, y):
            left -= 1
        right = x
        while right < self.width - 1 and not is_background(right + 1, y):
            right += 1
        top = y
        while top > 0 and not is_background(x, top - 1):
            top -= 1
        bottom = y
        while bottom < self.height - 1 and not is_background(x, bottom + 1):
            bottom += 1
        return Word("", left, top, right - left + 1, bottom - top + 1, 100)


# -- the properties dialog -------------------------------------------------------


class PropertiesDialog:
    """The Nerla source's properties dialog in one OBS session. texts: the
    module's locale texts (labels and sentences as the dialog shows them)."""

    BUTTON_KEYS = ("Nerla.Playout.Connect", "Nerla.Playout.Connecting", "Nerla.Playout.Cancel",
                   "Nerla.Playout.Disconnect", "Nerla.Playout.Disconnecting")

    def __init__(self, session, source, texts, artefacts, prefix):
        self.session = session
        self.display = session.display
        self.title = f"Properties for '{source}'"
        self.texts = texts
        self.artefacts = artefacts
        self.prefix = prefix
        self.shots_dir = os.path.join(session.root, "shots")
        os.makedirs(self.shots_dir, exist_ok=True)
        self.count = 0
        self.wid = None
        self.last = None

    # -- window --

    def wait_open(self, timeout=30, drawn=60):
        """Waits for the dialog's window, then for its form to be drawn (a
        loaded machine can take many seconds to lay it out)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.wid = find_window(self.display, self.title)
            if self.wid:
                self.read("its form", lambda s: self.label(s, "Nerla.Playout.Status") is not None, drawn)
                return self.wid
            time.sleep(0.3)
        raise AssertionError(f"no window {self.title!r}; windows: {sorted(visible_windows(self.display).values())}")

    def is_open(self):
        return find_window(self.display, self.title) is not None

    def shoot(self, wid=None, name=None, thresholds=FORM_THRESHOLDS):
        """A shot of the dialog (or of window wid), read; kept as
        artefacts/<prefix>-<name>.png when named."""
        wid = wid or self.wid
        self.count += 1
        path = os.path.join(self.shots_dir, f"{self.count:03d}.png")
        subprocess.run(["import", "-display", self.display, "-window", str(wid), path], check=True, timeout=60,
                       capture_output=True)
        grabbed = time.time()
        shot = Shot(path, window_geometry(self.display, wid)[:2], thresholds, grabbed)
        if wid == self.wid:
            self.last = shot
        if name:
            self.keep(shot, name)
        return shot

    def keep(self, shot, name):
        target = os.path.join(self.artefacts, f"{self.prefix}-{name}.png")
        shutil.copyfile(shot.path, target)
        log(f"kept {os.path.basename(target)}")

    def read(self, what, predicate, timeout=30, interval=0.3):
        """Shoots the dialog until predicate(shot) holds; returns the shot.
        On time-out the last shot is kept and what OCR read is in the error."""
        start = time.monotonic()
        deadline = start + timeout
        seen = []
        while True:
            shot = self.shoot()
            if self._holds(predicate, shot):
                if time.monotonic() - start > 5:
                    log(f"the dialog took {time.monotonic() - start:.0f} s to show {what}; read before: {seen}")
                return shot
            if shot.text() not in seen:
                seen.append(shot.text())
            if time.monotonic() > deadline:
                self.keep(shot, "timeout")
                raise AssertionError(f"timed out after {timeout:.0f} s waiting for the dialog to show {what}; "
                                     f"it reads:\n{shot.text()}")
            time.sleep(interval)

    @staticmethod
    def _holds(predicate, shot):
        # A window that is mapped but not drawn yet lacks the labels.
        try:
            return predicate(shot)
        except AssertionError:
            return False

    def click(self, x, y, wid=None, again_if=None, tries=3):
        """Points at x, y and clicks a moment later, as a hand does: Qt then
        has the pointer's arrival before the press, as with a person.

        OBS 29 loses X events on its own: libobs's EGL present empties the X
        connection it shares with Qt and frees what it reads. A click whose
        press or release it took never fully reached Qt; it is made again,
        and said, when again_if() holds (by default always: a button acts on
        neither half alone). Any other click that is not taken fails the
        test. Returns the wall-clock time of the last click."""
        for attempt in range(tries):
            start = time.time()
            self.note_pointer(f"click at {x},{y} of window {wid or self.wid:#x}")
            xdotool(self.display, "mousemove", "--window", wid or self.wid, x, y, "sleep", "0.2", "click", "1")
            # The next present, a frame or a few later, is where libobs reads.
            time.sleep(0.25)
            taken = self.session.taken_by_obs(start, ("press", "release"))
            self.note_pointer(f"clicked; OBS took {taken or 'nothing'} from Qt")
            if not taken or (again_if is not None and not again_if()):
                return start
            self.lost_to_obs(taken)
        raise AssertionError(f"OBS took part of each of {tries} clicks at {x},{y} from Qt")

    def lost_to_obs(self, taken):
        """Says which X events of a click OBS took from Qt."""
        log(f"OBS's graphics thread took the click's {', '.join(taken)} from Qt "
            f"(libobs's present empties the X connection they share); clicking again")

    def note_pointer(self, what):
        """A line with milliseconds in the run's pointer.txt, beside Qt's own
        account of the input it received in OBS's output."""
        stamp = time.strftime("%H:%M:%S", time.localtime()) + f".{int(time.time() * 1000) % 1000:03d}"
        with open(os.path.join(self.session.root, "pointer.txt"), "a") as f:
            f.write(f"{stamp} {what}\n")

    def hover(self, x, y, wid=None):
        self.note_pointer(f"move to {x},{y} of window {wid or self.wid:#x}")
        xdotool(self.display, "mousemove", "--window", wid or self.wid, x, y)

    # -- what the form shows --

    def label(self, shot, key):
        box = shot.find(self.texts[key])
        if box is None:
            raise AssertionError(f"no label {self.texts[key]!r} in the dialog; it reads:\n{shot.text()}")
        return box

    def status(self, shot):
        """The status sentence, as read."""
        return shot.right_of(self.label(shot, "Nerla.Playout.Status"))

    def button(self, shot):
        """(text, box) of the Connect button, whichever of its texts it shows."""
        names = {normalise(self.texts[key]): key for key in self.BUTTON_KEYS}
        status = self.label(shot, "Nerla.Playout.Status")
        for word in shot.words:
            if normalise(word.text) in names and word.bottom <= status.top + 2:
                return self.texts[names[normalise(word.text)]], word
        return None, None

    def field(self, shot, key):
        """A text field's content, as read, without spaces (OCR splits
        long words)."""
        return shot.right_of(self.label(shot, key)).replace(" ", "")

    def participant(self, shot):
        """The list's current row, as read."""
        label = self.label(shot, "Nerla.Playout.Source")
        return shot.right_of(label)

    def background(self, shot):
        label = self.label(shot, "Nerla.Playout.Status")
        return shot.pixel(max(0, label.left - 6), label.centre[1])

    def list_box(self, shot, key="Nerla.Playout.Source"):
        """A drop-down: the box right of its label (the participant list's
        unless said)."""
        label = self.label(shot, key)
        background = self.background(shot)
        x = label.right + 1
        while x < shot.width - 1 and all(abs(a - b) <= 2 for a, b in zip(shot.pixel(x, label.centre[1]), background)):
            x += 1
        return shot.box_at(x + 4, label.centre[1], background)

    def refresh_box(self, shot):
        """The "↻" button: the first box under the drop-down, in its column."""
        combo = self.list_box(shot)
        background = self.background(shot)
        x = combo.left + 6
        y = combo.bottom + 1
        while y < shot.height - 1 and all(abs(a - b) <= 2 for a, b in zip(shot.pixel(x, y), background)):
            y += 1
        if y >= shot.height - 1:
            raise AssertionError("no button under the participant list")
        return shot.box_at(x, y + 3, background)

    # -- what a person does --

    def click_button(self, shot, key, tries=10):
        """Clicks the button that reads key's text, once the dialog shows it
        in the same place in two shots in a row: a dialog just opened may
        still be laid out or resized, and a click on a stale place is lost.
        Returns the wall-clock time of the click."""
        wanted = self.texts[key]

        def button(s):
            try:
                return self.button(s)
            except AssertionError:
                return None, None

        text, box = button(shot)
        if text != wanted:
            raise AssertionError(f"the button reads {text!r}, not {wanted!r}; the dialog reads:\n{shot.text()}")
        for _ in range(tries):
            again = self.shoot()
            text_again, box_again = button(again)
            if (text_again == wanted and again.origin == shot.origin
                    and (again.width, again.height) == (shot.width, shot.height)
                    and abs(box_again.left - box.left) <= 2 and abs(box_again.top - box.top) <= 2):
                return self.click(*box_again.centre)
            shot, box = again, box_again if text_again == wanted else box
            time.sleep(0.3)
        raise AssertionError(f"the dialog did not hold still for a click on {wanted!r}; it reads:\n{shot.text()}")

    def click_connect(self, shot, wait=8):
        """Clicks Connect once; fails unless the status line shows the
        click was taken."""
        key = "Nerla.Playout.Connect"
        before = self.status(shot)

        def taken():
            try:
                return self.read("the Connect click taken", lambda s: self.status(s) != before, wait)
            except AssertionError as e:
                raise AssertionError(f"the click on Connect was not taken: {e}") from None

        return self.until_taken("Connect", lambda: self.click_button(shot, key), taken)

    def until_taken(self, what, click, taken, tries=3):
        """click() (which returns its wall-clock time), then taken(): its
        result once the dialog shows the click. A click that does not show
        is made again only when the witness says OBS took its press or
        release, which a present late under load does after click()'s own
        look; otherwise taken()'s failure stands."""
        for _ in range(tries):
            start = click()
            try:
                return taken()
            except AssertionError:
                lost = self.session.taken_by_obs(start, ("press", "release"))
                if not lost:
                    raise
                self.lost_to_obs(lost)
        raise AssertionError(f"OBS took part of each of {tries} clicks on {what} from Qt")

    def press_connect(self):
        """Reads the dialog until its button reads Connect, then clicks it once
        (click_connect); the session's log mark from just before the click."""
        shot = self.read("the Connect button", lambda s: self.button(s)[0] == self.texts["Nerla.Playout.Connect"])
        mark = self.session.mark()
        self.click_connect(shot)
        return mark

    def click_refresh(self, shot, timeout=10):
        """Points at the button under the list, waits for its tooltip to name
        it, then clicks it."""
        box = self.refresh_box(shot)
        x, y = box.centre
        wanted = self.texts["Nerla.Playout.Refresh"]
        # Qt shows a tooltip only after the pointer moves onto the widget:
        # from beside the button onto it.
        self.hover(max(x - box.width, 1), y)
        self.hover(x, y)
        tip = self.wait_popup("the refresh button's tooltip", lambda s: s.find(wanted) is not None, timeout)
        log(f"the button under the list has the tooltip {wanted!r}")
        self.click(x, y)
        return tip

    def popups(self):
        """The dialog's top-level helpers on screen (drop-down lists,
        tooltips): mapped windows without a title of their own."""
        return [wid for wid, name in visible_windows(self.display).items() if name in ("", "obs")]

    def wait_popup(self, what, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        seen = None
        while True:
            for wid in self.popups():
                try:
                    shot = self.shoot(wid)
                except subprocess.CalledProcessError:
                    continue  # it went while being shot
                seen = shot
                if predicate(shot):
                    shot.wid = wid
                    return shot
            if time.monotonic() > deadline:
                raise AssertionError(f"no {what} within {timeout:.0f} s; last pop-up read:\n"
                                     f"{seen.text() if seen else '(none)'}")
            time.sleep(0.3)

    def open_list(self, shot, timeout=10, key="Nerla.Playout.Source"):
        """Clicks the drop-down once; returns (shot of the open list, its rows
        as read). Fails when the click opened no list, unless OBS took the
        click's press from Qt (nothing opened), the list's focus-in (Qt
        closes a list 100 ms after a focus-out that no focus-in follows) or
        its map or expose (never painted): then it is clicked again."""
        combo = self.list_box(shot, key)
        x, y = combo.left + combo.width // 2, combo.centre[1]
        for _ in range(3):
            before = set(self.popups())
            # The list opens on the press; after a release OBS took, a second
            # click would land on the open list.
            start = self.click(x, y, again_if=lambda: self.fresh_list(before, combo) is None)
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                wid = self.fresh_list(before, combo)
                if wid is not None:
                    popup, rows = self.settled_list(wid, time.monotonic() + 10)
                    taken = self.session.taken_by_obs(start, None)
                    # With its map or expose gone to OBS, Qt never paints the
                    # list: it shows nothing, or the grab of what lay behind
                    # it, which reads as rows of the dialog.
                    unpainted = any(kind in ("map", "expose") for kind in taken)
                    if not unpainted and (rows or not taken):
                        return popup, rows
                    self.lost_to_obs(taken)
                    xdotool(self.display, "key", "Escape")
                    wait_gone = time.monotonic() + timeout
                    while wid in self.popups() and time.monotonic() < wait_gone:
                        time.sleep(0.1)
                    break
                taken = self.session.taken_by_obs(start, ("focus in",))
                if taken:
                    self.lost_to_obs(taken)
                    break
                time.sleep(0.2)
            else:
                raise AssertionError(f"the click on the drop-down opened no list within {timeout:.0f} s")
        raise AssertionError("OBS took X events of each of 3 lists opened from Qt")

    def fresh_list(self, before, combo):
        """A pop-up that was not there before and is as wide as a list opened
        over the drop-down, or None."""
        for wid in self.popups():
            try:
                if wid not in before and window_geometry(self.display, wid)[2] >= combo.width // 2:
                    return wid
            except RuntimeError:
                continue  # it went while being looked at
        return None

    def settled_list(self, wid, deadline):
        """A list just mapped may show nothing, or what lay behind it, until
        Qt paints it (its opening effect shows a grab of the screen behind):
        it is read after a second, until three reads in a row agree on rows."""
        time.sleep(1.0)
        reads = []
        while True:
            popup = self.shoot(wid, thresholds=LIST_THRESHOLDS)
            popup.wid = wid
            rows = self.rows(popup)
            reads = (reads + [[text for text, _ in rows]])[-3:]
            settled = len(reads) == 3 and reads[0] and reads[0] == reads[1] == reads[2]
            if settled or time.monotonic() > deadline:
                return popup, rows
            time.sleep(0.3)

    @staticmethod
    def rows(popup):
        """(text, words) of each line of an open list."""
        return [(" ".join(w.text for w in line), line) for line in popup.lines()]

    def pick(self, popup, label, timeout=10):
        """Clicks the list's row that reads label, and waits for the list to
        close, as a person sees it go before they reach for the dialog
        again: a list still on screen covers the drop-down it opened from,
        and a click meant for that lands on the closing list. Fails when
        the list stays open (the click was not taken)."""
        row = next((words for text, words in self.rows(popup) if text == label), None)
        if row is None:
            raise AssertionError(f"no row {label!r} in the list; it reads:\n{popup.text()}")
        x, y = row[0].centre

        def closed():
            deadline = time.monotonic() + timeout
            while popup.wid in self.popups() and time.monotonic() < deadline:
                time.sleep(0.1)
            if popup.wid in self.popups():
                raise AssertionError(f"the list stayed open {timeout:.0f} s after the click on {label!r}")

        self.until_taken(repr(label), lambda: self.click(x, y, wid=popup.wid,
                                                          again_if=lambda: popup.wid in self.popups()), closed)

    def pick_logged(self, popup, label, line, within=15, shown_within=15):
        """Picks the row that reads label, waits up to `within` s for the
        module's log line (a pattern) and up to `shown_within` s for the
        dialog to show the row chosen; (that shot, the log mark from just
        before the click)."""
        mark = self.session.mark()
        self.pick(popup, label)
        self.session.wait_log(line, within, after=mark)
        return self.read(f"{label!r} chosen", lambda s: self.participant(s) == label, shown_within), mark

    def close(self, answer="Save", name="question", timeout=20):
        """Closes the window as its close button would and clicks answer in
        each unsaved-changes question OBS asks. Returns the questions' shots
        (empty when none came). OBS 29 can ask twice: after Discard its
        close handler runs the dialog's reject, which compares the settings
        again, and Discard merges the old settings rather than restoring
        them, so a key added meanwhile still differs."""
        close_window(self.display, self.wid)
        question_title = "Settings Changed"
        deadline = time.monotonic() + timeout
        questions, answered = [], {}
        while time.monotonic() < deadline:
            if not self.is_open():
                return questions
            wid = find_window(self.display, question_title)
            if wid is None or wid in answered or len(questions) >= 3:
                time.sleep(0.2)
                continue
            shot = self.shoot(wid)
            box = next((w for w in shot.words if w.text == answer), None)
            # A question just mapped may not be drawn yet (the shot then shows
            # what lies behind it) or still be laid out: clicked once it shows
            # its answer in the same place in two shots in a row.
            again = self.shoot(wid) if box is not None else None
            box_again = next((w for w in again.words if w.text == answer), None) if again else None
            if box is None or box_again is None or again.origin != shot.origin or \
                    (box_again.left, box_again.top) != (box.left, box.top):
                if time.monotonic() + 0.5 < deadline:
                    time.sleep(0.3)
                    continue
                raise AssertionError(f"no {answer!r} held still in OBS's question; it reads:\n{shot.text()}")
            self.keep(again, f"{name}-{len(questions) + 1}")
            questions.append(again)
            self.click(*box_again.centre, wid=wid)
            answered[wid] = time.monotonic()
        open_question = find_window(self.display, question_title)
        if open_question in answered:
            # Not a retry: the test fails either way. Whether a second click
            # is taken tells a click lost by Qt from a question that ignores
            # every click.
            seconds = time.monotonic() - answered[open_question]
            self.keep(self.shoot(open_question), f"{name}-not-taken")
            self.click(*questions[-1].find(answer).centre, wid=open_question)
            time.sleep(2)
            taken = find_window(self.display, question_title) != open_question
            raise AssertionError(f"the click on {answer!r} in OBS's question was not taken ({seconds:.0f} s "
                                 f"ago); a second click {'was' if taken else 'was not'} taken")
        raise AssertionError(f"the dialog is still open {timeout:.0f} s after its close "
                             f"({len(questions)} question(s) answered {answer!r})")


def finish_after_dialogs(session):
    """Quits OBS and stops the session; returns the test's exit code. OBS's
    exit is reported, not judged: OBS 29 itself now and then crashes at exit
    after its dialogs (a posted Qt event for a deleted widget); test_road
    judges a dialog-free exit."""
    code, by_itself = session.stop_obs(timeout=60)
    log(f"OBS quit by itself: {by_itself}, exit code {code}")
    session.stop()
    log("passed")
    return 0
