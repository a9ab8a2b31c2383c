"""Locale files against the module's code: every key the code looks up is in
en-US.ini, every locale carries every key of en-US.ini and no other, and each
file is well formed.

  check_locales.py MODULE_SOURCE_DIR
"""

import glob
import os
import re
import sys

LINE = re.compile(r'^([A-Za-z0-9_.]+)="(.*)"$')


def read_locale(path):
    keys = {}
    problems = []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, start=1):
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith(("#", ";")):
                continue
            m = LINE.match(line)
            if not m:
                problems.append(f"{os.path.basename(path)}:{number}: not KEY=\"text\": {line!r}")
                continue
            key, text = m.groups()
            if key in keys:
                problems.append(f"{os.path.basename(path)}:{number}: {key} twice")
            if not text.strip():
                problems.append(f"{os.path.basename(path)}:{number}: {key} has no text")
            keys[key] = text
    return keys, problems


def keys_in_code(source_dir):
    """Literal keys: obs_module_text("...") calls, any "Nerla.Playout.X"
    literal (also those passed through helpers) and "NerlaLivekit"."""
    found = set()
    for path in glob.glob(os.path.join(source_dir, "*.cpp")) + glob.glob(os.path.join(source_dir, "*.h")):
        with open(path, encoding="utf-8") as f:
            code = f.read()
        found.update(re.findall(r'obs_module_text\(\s*"([^"]+)"\s*\)', code))
        # A literal ending in "." is the prefix of a family built at run time.
        found.update(k for k in re.findall(r'"(Nerla\.Playout\.[A-Za-z0-9_.]+)"', code) if not k.endswith("."))
    return found


def main(argv):
    source_dir = argv[0]
    locale_dir = os.path.join(source_dir, "data", "locale")
    problems = []
    en_us, p = read_locale(os.path.join(locale_dir, "en-US.ini"))
    problems += p

    code_keys = keys_in_code(source_dir)
    if "NerlaLivekit" not in code_keys or len(code_keys) < 10:
        problems.append(f"the key scan found too little in the code: {sorted(code_keys)}")
    for key in sorted(code_keys - set(en_us)):
        problems.append(f"en-US.ini lacks {key}, which the code looks up")
    # Error sentences are looked up as "Nerla.Playout.Error." + the service's code.
    with open(os.path.join(source_dir, "nerla-sentences.cpp"), encoding="utf-8") as f:
        if '"Nerla.Playout.Error."' not in f.read():
            problems.append("the module no longer builds Nerla.Playout.Error.* keys; update this check")
    if not any(k.startswith("Nerla.Playout.Error.") for k in en_us):
        problems.append("en-US.ini has no Nerla.Playout.Error.* sentence")

    others = sorted(p for p in glob.glob(os.path.join(locale_dir, "*.ini")) if not p.endswith("en-US.ini"))
    for name in ("de-DE", "fr-FR", "es-ES", "pt-BR", "ja-JP"):
        if not os.path.exists(os.path.join(locale_dir, f"{name}.ini")):
            problems.append(f"{name}.ini is missing")
    for path in others:
        keys, p = read_locale(path)
        problems += p
        name = os.path.basename(path)
        for key in sorted(set(en_us) - set(keys)):
            problems.append(f"{name} lacks {key}")
        for key in sorted(set(keys) - set(en_us)):
            problems.append(f"{name} has {key}, which en-US.ini lacks")
        # The offline word and texts are translated, not copied from en-US.
        same = [k for k in keys if k in en_us and keys[k] == en_us[k] and len(en_us[k]) > 12]
        if len(same) > len(en_us) // 4:
            problems.append(f"{name} copies {len(same)} English texts: {same[:5]}")

    for problem in problems:
        print("FAIL:", problem)
    if problems:
        return 1
    print(f"{len(code_keys)} keys in code, {len(en_us)} in en-US.ini, {len(others)} other locales agree")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
