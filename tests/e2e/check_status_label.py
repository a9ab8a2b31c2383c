"""The status line's text in the label OBS 29 puts it in: UI/properties-view.cpp
(AddText, OBS_TEXT_INFO) makes a QLabel of the long description, with Qt's
automatic choice of plain or rich text, word wrap and setOpenExternalLinks(true).
The same label, in the same Qt 5 library that Debian's OBS runs on, shows each
hostile text from a service as rich text with a link that opens in the
browser, and the module's panel copy of it as plain text showing every
character. A picture of both columns goes to the artefacts.

  check_status_label.py SHOWN_TEXT_PROGRAM ARTEFACTS_DIR
"""

import os
import subprocess
import sys

os.environ["QT_QPA_PLATFORM"] = "offscreen"
from PyQt5.QtCore import Qt  # noqa: E402
from PyQt5.QtGui import QTextDocument  # noqa: E402
from PyQt5.QtWidgets import QApplication, QGridLayout, QLabel, QWidget  # noqa: E402

# (text, links the label would open if shown as it came)
HOSTILE = [
    ("Denied: <a href='https://x.example/login'>Sign in again</a>", ["https://x.example/login"]),
    ("&lt;b&gt; is escaped, <a href='https://x.example/'>this</a> is not", ["https://x.example/"]),
    ("  <!DOCTYPE html><p>Room <a href=\"https://x.example/\">Studio</a></p>", ["https://x.example/"]),
    ("Tom & Jerry <i>live</i>", []),
    ("&lt;only entities&gt;", []),
    ("Line one\n<a href='https://x.example/'>two</a>", []),
]


def obs_label(text):
    label = QLabel(text)
    label.setOpenExternalLinks(True)
    label.setWordWrap(True)
    return label


def links(text):
    """The links of the text as the label's automatic choice renders it."""
    doc = QTextDocument()
    if Qt.mightBeRichText(text):
        doc.setHtml(text)
    else:
        doc.setPlainText(text)
    found = []
    block = doc.begin()
    while block.isValid():
        it = block.begin()
        while not it.atEnd():
            fragment = it.fragment()
            if fragment.charFormat().isAnchor():
                found.append(fragment.charFormat().anchorHref())
            it += 1
        block = block.next()
    return found


def main(argv):
    program, artefacts = argv
    raw = "\0".join(text for text, _ in HOSTILE).encode()
    shown = subprocess.run([program], input=raw, capture_output=True, check=True, timeout=30).stdout
    shown = shown.decode().split("\0")
    assert len(shown) == len(HOSTILE), shown

    app = QApplication([])
    window = QWidget()
    grid = QGridLayout(window)
    failures = []
    for row, ((text, expected_links), copy) in enumerate(zip(HOSTILE, shown)):
        raw_label, copy_label = obs_label(text), obs_label(copy)
        grid.addWidget(raw_label, row, 0)
        grid.addWidget(copy_label, row, 1)
        # The threat is real: as it came, the label opens these links.
        if links(text) != expected_links:
            failures.append(f"{text!r}: links {links(text)}, expected {expected_links}")
        # The panel's copy is plain text, link-free, and shown as it is.
        if Qt.mightBeRichText(copy) or links(copy):
            failures.append(f"panel copy {copy!r} of {text!r} is rich text: links {links(copy)}")
        if copy_label.text() != copy:
            failures.append(f"panel copy {copy!r} shown as {copy_label.text()!r}")
    window.resize(1400, 70 * len(HOSTILE))
    window.show()
    app.processEvents()
    os.makedirs(artefacts, exist_ok=True)
    path = os.path.join(artefacts, "status-label.png")
    window.grab().save(path)
    print(f"saved {path}")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
