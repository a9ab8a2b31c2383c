"""The development access service's minted tokens against the real server:
two viewers admitted to one meeting join the room side by side with the
identity and name their tokens carry, receive the presenter's picture, and
the server grants them watching only.

  test_dev_service_token.py --dev-service PATH [--work DIR]
"""

import argparse
import asyncio
import json
import os
import subprocess
import sys
import time
import urllib.request

import stack

ROOM = "Token Room"


def post(port, body):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/conferencing/monitor",
                                     data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.loads(answer.read())


def start_service(program, work, server):
    meetings = {"meetings": [{"code": "live", "password": "pw", "mintToken": True, "livekitRoom": ROOM,
                              "room": "The token room", "wsUrl": "ws://127.0.0.1:1/unused",
                              "sources": [{"identity": "presenter", "name": "Presenter", "isOnline": True}]}]}
    with open(os.path.join(work, "meetings.json"), "w") as f:
        json.dump(meetings, f)
    secret_file = os.path.join(work, "secret")
    fd = os.open(secret_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(server.api_secret + "\n")
    port_file = os.path.join(work, "service.port")
    if os.path.exists(port_file):
        os.remove(port_file)
    log = open(os.path.join(work, "dev-service.log"), "wb")
    process = subprocess.Popen([program, "--meetings", os.path.join(work, "meetings.json"), "--port-file", port_file,
                                "--api-key", server.api_key, "--api-secret-file", secret_file,
                                "--livekit-url", server.url], stdout=log, stderr=subprocess.STDOUT,
                               preexec_fn=stack._die_with_parent)
    log.close()
    deadline = time.monotonic() + 20
    while not os.path.exists(port_file):
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("nerla-dev-service did not start: " + open(os.path.join(work, "dev-service.log")).read())
        time.sleep(0.05)
    return process, int(open(port_file).read())


async def watch(url, token, expect_identity):
    """Joins with the token; returns what the viewer saw."""
    from livekit import rtc
    room = rtc.Room()
    first_frame = asyncio.get_running_loop().create_future()

    async def read(track):
        stream = rtc.VideoStream(track, format=rtc.VideoBufferType.RGBA)
        async for event in stream:
            if not first_frame.done():
                first_frame.set_result((event.frame.width, event.frame.height))
            break
        await stream.aclose()

    def on_subscribed(track, _publication, participant):
        if track.kind == rtc.TrackKind.KIND_VIDEO and participant.identity == "presenter":
            asyncio.ensure_future(read(track))

    room.on("track_subscribed", on_subscribed)
    await asyncio.wait_for(room.connect(url, token), 20)
    seen = {"identity": room.local_participant.identity, "name": room.local_participant.name,
            "others": sorted(p.identity for p in room.remote_participants.values())}
    assert seen["identity"] == expect_identity, seen
    seen["frame"] = await asyncio.wait_for(first_frame, 20)
    return room, seen


async def viewers(url, http_url, keys, tokens, identities):
    rooms = []
    try:
        results = []
        for token, identity in zip(tokens, identities):
            room, seen = await watch(url, token, identity)
            rooms.append(room)
            results.append(seen)
        # The server's view of both, while they are in the room.
        for seen in results:
            seen["listed"] = stack.RoomService(http_url, *keys).participant(ROOM, seen["identity"])
        return results
    finally:
        for room in rooms:
            try:
                await asyncio.wait_for(room.disconnect(), 10)
            except asyncio.TimeoutError:
                print("a viewer's disconnect did not finish in 10 s")


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--dev-service", required=True)
    parser.add_argument("--work", default=None)
    args = parser.parse_args(argv)
    work = args.work or os.path.join(os.getcwd(), "dev-service-token")
    os.makedirs(work, exist_ok=True)

    with stack.Stack(os.path.join(work, "server")) as lk:
        lk.publish("presenter", ROOM, name="Presenter", audio=False, still=True)
        service, port = start_service(args.dev_service, work, lk.server)
        answers = [post(port, {"accessToken": "live", "password": "pw", "participantName": name})
                   for name in ("OBS Viewer", "Zo\u00eb \U0001f3a5")]
        tokens, identities = [], []
        for answer, name in zip(answers, ("OBS Viewer", "Zo\u00eb \U0001f3a5")):
            assert answer["success"] and answer["data"]["wsUrl"] == lk.server.url, answer
            header, claims = stack.decode_token(answer["data"]["token"], lk.server.api_secret)
            assert header == {"alg": "HS256", "typ": "JWT"}, header
            assert claims["iss"] == lk.server.api_key and claims["name"] == name, claims
            assert claims["video"] == {"roomJoin": True, "room": ROOM, "canSubscribe": True,
                                       "canPublish": False, "canPublishData": False}, claims
            tokens.append(answer["data"]["token"])
            identities.append(claims["sub"])
        assert identities[0] != identities[1], identities

        results = asyncio.run(viewers(lk.server.url, lk.server.http_url, (lk.server.api_key, lk.server.api_secret),
                                       tokens, identities))
        for seen, name in zip(results, ("OBS Viewer", "Zo\u00eb \U0001f3a5")):
            print(f"viewer {seen['identity']} ({seen['name']}): saw {seen['others']}, first frame "
                  f"{seen['frame'][0]}x{seen['frame'][1]}")
            assert seen["name"] == name, seen
            assert "presenter" in seen["others"], seen
            assert seen["frame"] == (320, 180), seen
            # The grant is for watching only.
            assert seen["listed"]["name"] == name, seen
            assert seen["listed"]["permission"] == {"can_subscribe": True, "can_publish": False,
                                                    "can_publish_data": False}, seen
        # The second viewer joined beside the first, not in its place.
        assert identities[0] in results[1]["others"], results

        service.terminate()
        service.wait(10)
        log = open(os.path.join(work, "dev-service.log")).read()
        assert lk.server.api_secret not in log, "the secret reached the service's log"
        assert all(token.rsplit(".", 1)[1] not in log for token in tokens), "a token reached the log"
        assert all(identity in log for identity in identities), log
    print("ok")
    return 0


if __name__ == "__main__":
    stack.reexec_in_livekit_env(__file__)
    stack.exit_with(main(sys.argv[1:]))
