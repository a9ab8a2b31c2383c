"""A thin obs-websocket (protocol v5) client: identify, requests, events.

One socket, read on the caller's thread: a request reads messages until its
answer arrives and keeps the events it passes on the way in a queue.
"""

import collections
import itertools
import json
import time

import websocket

# Event subscription bits of protocol v5.
EVENTS_ALL = 0x7FF  # every low-volume category
EVENTS_INPUT_VOLUME_METERS = 1 << 16

OP_HELLO, OP_IDENTIFY, OP_IDENTIFIED = 0, 1, 2
OP_EVENT, OP_REQUEST, OP_RESPONSE = 5, 6, 7


class RequestFailed(Exception):
    def __init__(self, request_type, status):
        self.request_type = request_type
        self.code = status.get("code")
        self.comment = status.get("comment", "")
        super().__init__(f"{request_type} failed: {self.code} {self.comment}")


class Client:
    def __init__(self, url, events=EVENTS_ALL, timeout=10.0):
        self.ws = websocket.create_connection(url, timeout=timeout)
        self.events = collections.deque(maxlen=5000)
        self._ids = itertools.count(1)
        hello = self._receive(timeout)
        if hello.get("op") != OP_HELLO:
            raise RuntimeError(f"expected Hello, got {hello}")
        if "authentication" in hello.get("d", {}):
            raise RuntimeError("the server asks for a password; the tests run it without")
        self._send(OP_IDENTIFY, {"rpcVersion": 1, "eventSubscriptions": events})
        deadline = time.monotonic() + timeout
        while True:
            message = self._receive(deadline - time.monotonic())
            if message.get("op") == OP_IDENTIFIED:
                break
            self._keep(message)

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass

    def _send(self, op, data):
        self.ws.send(json.dumps({"op": op, "d": data}))

    def _receive(self, timeout):
        if timeout <= 0:
            raise TimeoutError("no message from obs-websocket in time")
        self.ws.settimeout(timeout)
        try:
            text = self.ws.recv()
        except websocket.WebSocketTimeoutException:
            raise TimeoutError("no message from obs-websocket in time") from None
        return json.loads(text)

    def _keep(self, message):
        if message.get("op") == OP_EVENT:
            self.events.append(message["d"])

    def call(self, request_type, data=None, timeout=20.0):
        """Sends one request; returns its responseData (a dict), raises RequestFailed."""
        request_id = str(next(self._ids))
        payload = {"requestType": request_type, "requestId": request_id}
        if data is not None:
            payload["requestData"] = data
        self._send(OP_REQUEST, payload)
        deadline = time.monotonic() + timeout
        while True:
            message = self._receive(deadline - time.monotonic())
            if message.get("op") == OP_RESPONSE and message["d"].get("requestId") == request_id:
                answer = message["d"]
                if not answer["requestStatus"].get("result"):
                    raise RequestFailed(request_type, answer["requestStatus"])
                return answer.get("responseData", {})
            self._keep(message)

    def wait_event(self, predicate, timeout):
        """Returns the first kept or arriving event for which predicate(event) holds."""
        deadline = time.monotonic() + timeout
        while True:
            while self.events:
                event = self.events.popleft()
                if predicate(event):
                    return event
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            try:
                self._keep(self._receive(min(remaining, 1.0)))
            except TimeoutError:
                pass

    def drain_events(self):
        self.events.clear()
