"""The demo behind scripts/demo: OBS Studio with a Nerla source in its scene,
a development access service and a stand-in meeting with two participants.

  --show      OBS opens on the current display, the source is set up and
              waits for Connect; ends when OBS is closed (or on Ctrl-C).
  (default)   headless: own Xvfb, connects, picks the presenter, writes
              scene.png and summary.txt into --out.
"""

import argparse
import base64
import os
import sys

import harness
from harness import log

SOURCE = "Nerla Meeting"


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="the throw-away OBS home, plug-in installed in it")
    parser.add_argument("--dev-service", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--show", action="store_true")
    args = parser.parse_args(argv)

    session = harness.Session(args.root, plugin=None, dev_service=args.dev_service,
                              meetings=os.path.join(harness.DATA, "meetings.json"),
                              scenario=os.path.join(harness.DATA, "scenario.json"),
                              own_display=not args.show, fresh=False)
    harness._sessions.append(session)
    session.prepare()
    session.start_display()
    session.start_service()
    link = harness.meeting_link(session.service_port, "studio-call")
    session.scene_inputs = [{"name": SOURCE, "id": "nerla_livekit_source",
                             "settings": {"meeting_link": link, "participant_name": "OBS Demo"}}]
    session.write_scene_collection()
    session.start_obs()
    session.wait_log(r"^nerla-livekit loaded$", 20)

    if args.show:
        log(f"OBS is open. Select '{SOURCE}', open its Properties and press Connect;")
        log(f"the meeting link is {link}. Close OBS (or press Ctrl-C) to end the demo.")
        session.client.close()
        session.client = None
        session.processes["obs"].wait()
        session.stop()
        return 0

    os.makedirs(args.out, exist_ok=True)
    client = session.client
    mark = session.mark()
    client.call("PressInputPropertiesButton", {"inputName": SOURCE, "propertyName": "connect"})
    joined = session.wait_log(r"^nerla-livekit: joined room '.*'$", 30, after=mark).group(0)
    items = client.call("GetInputPropertiesListPropertyItems",
                        {"inputName": SOURCE, "propertyName": "source_identity"})["propertyItems"]
    client.call("SetInputSettings", {"inputName": SOURCE, "inputSettings": {"source_identity": "presenter"}})
    bound = session.wait_log(r"^nerla-livekit: bound 'presenter' .*$", 30, after=mark).group(0)
    rate_mark = session.mark()
    rate = session.wait_log(r"^nerla-livekit: ([\d.]+) video/s .*$", 30, after=rate_mark)
    if float(rate.group(1)) <= 0:
        raise AssertionError("no video arrives: " + rate.group(0))
    shot = client.call("GetSourceScreenshot", {"sourceName": "Scene", "imageFormat": "png",
                                               "imageWidth": 1280, "imageHeight": 720})["imageData"]
    scene_png = os.path.join(args.out, "scene.png")
    with open(scene_png, "wb") as f:
        f.write(base64.b64decode(shot.split(",", 1)[1]))

    participants = ", ".join(f"{i['itemName']} ({i['itemValue']})" for i in items if i["itemValue"])
    summary = "\n".join([
        joined,
        bound,
        rate.group(0),
        f"participants offered: {participants}",
        f"scene picture: {os.path.basename(scene_png)}",
    ]) + "\n"
    with open(os.path.join(args.out, "summary.txt"), "w") as f:
        f.write(summary)
    with open(os.path.join(args.out, "obs-log.txt"), "w") as f:
        f.write(session.log_text())
    print(summary, end="")
    session.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
