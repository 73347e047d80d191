#!/usr/bin/env python3
"""An independent peer of the local message channel, written from the wire form alone.

Modes:
  server PATH            plays the daemon: a Unix stream server that the channel connects to
  client PATH OWN DGRAM VSCODE MISSING
                         plays a plug-in: connects to the channel's own server at PATH, whose
                         id is OWN, and announces itself with back-channels
  log PATH NAME          plays the logging service: one datagram socket at PATH

Progress words go to standard output one per line; the C++ side waits for them. Any
mismatch is printed to standard error and ends the peer with exit code 1.
"""

import json
import re
import socket
import sys

TIMEOUT = 5.0


def fail(why):
    print("wire peer: " + why, file=sys.stderr, flush=True)
    sys.exit(1)


def say(word):
    print(word, flush=True)


def canonical(value):
    """The compact form: no blanks, keys in byte order, UTF-8 as it stands."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode("utf-8")


def check_framed(raw):
    """raw is one message without its NUL: it must be the compact form of itself."""
    if b"\x00" in raw:
        fail("a NUL inside a message: %r" % raw)
    try:
        value = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        fail("not JSON: %r (%s)" % (raw, error))
    if not isinstance(value, dict):
        fail("not an object: %r" % raw)
    if raw != canonical(value):
        fail("not compact with keys in order:\n  got  %r\n  want %r" % (raw, canonical(value)))
    for key in ("message_type", "client_id"):
        if not isinstance(value.get(key), str):
            fail("no %s in %r" % (key, raw))
    return value


class Stream:
    """Messages of one stream connection, split at NUL bytes; an empty piece is a framing fault."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(TIMEOUT)
        self.buffer = b""

    def next(self):
        while b"\x00" not in self.buffer:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                fail("no message within %s s (have %r)" % (TIMEOUT, self.buffer))
            if not chunk:
                return None
            self.buffer += chunk
        raw, _, self.buffer = self.buffer.partition(b"\x00")
        if not raw:
            fail("an empty message: two NUL bytes in a row")
        return raw

    def expect_exact(self, wanted):
        raw = self.next()
        if raw is None:
            fail("connection closed, wanted %r" % wanted)
        if raw + b"\x00" != wanted:
            fail("reply:\n  got  %r\n  want %r" % (raw + b"\x00", wanted))

    def expect_closed(self):
        try:
            rest = self.sock.recv(65536)
        except socket.timeout:
            fail("the connection stayed open")
        if rest:
            fail("unexpected bytes %r" % rest)


def server(path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(4)
    listener.settimeout(TIMEOUT)
    say("READY")
    conn, _ = listener.accept()
    stream = Stream(conn)

    raw = stream.next()
    want = b'{"client_id":"unknow","gui":true,"message_type":"CONNECT"}'
    if raw != want:
        fail("handshake:\n  got  %r\n  want %r" % (raw, want))
    conn.sendall(b'{"message_type":"STRING_RESPONSE","text":"ok"}\x00')

    ids = [{"id": 7}, {"id": -3}, {"id": True}, {"id": 2.9}, "not an object"]
    while True:
        raw = stream.next()
        if raw is None:
            fail("closed before QUIT")
        message = check_framed(raw)
        if message["client_id"] != "unknow":
            fail("client_id not replaced: %r" % raw)
        kind = message["message_type"]
        if kind == "QUIT":
            if stream.buffer:
                fail("bytes after the last message: %r" % stream.buffer)
            say("DONE")
            return
        if kind == "NOTE":
            say("NOTE " + raw.decode("utf-8"))
        elif kind == "ECHO":
            body = canonical({"echo": message.get("text", "")})
            mode = message.get("text1", "")
            if mode == "after":
                conn.sendall(body + b"\x00" + b'{"late":')
            elif mode == "bare":
                # Peers that end their replies with no NUL at all.
                conn.sendall(body)
            elif mode == "split":
                conn.sendall(body)
                conn.sendall(b"\x00")
            else:
                conn.sendall(body + b"\x00")
        elif kind == "MENU_ITEMS_REQ":
            for key, value in (("details", True), ("sync", True), ("gui", True)):
                if message.get(key) is not value:
                    fail("menu request without %s: %r" % (key, raw))
            if message["path"] == "ids":
                items = ids
            else:
                items = [{"text": "first"}, {"text": 3}]
            conn.sendall(canonical({"message_type": "MENU_ITEMS", "menu_items": items}) + b"\x00")
        else:
            fail("unexpected message %r" % raw)


def client(path, own, dgram_path, vscode_path, missing_path):
    def ok_from(text="ok"):
        return b'{"client_id":' + json.dumps(own).encode() + b',"message_type":"STRING_RESPONSE","text":"' \
            + text.encode() + b'"}\x00'

    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.settimeout(TIMEOUT)
    conn.connect(path)
    stream = Stream(conn)

    # Two messages in one write: two replies, in order.
    dgram = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    dgram.bind(dgram_path)
    dgram.settimeout(TIMEOUT)
    conn.sendall(canonical({"message_type": "CONNECT", "client_id": dgram_path, "gui": True}) + b"\x00"
                 + canonical({"message_type": "DISCONNECT", "client_id": "never connected"}) + b"\x00")
    stream.expect_exact(ok_from())
    stream.expect_exact(ok_from())
    say("DGRAM_CONNECTED")
    try:
        datagram = dgram.recv(65536)
    except socket.timeout:
        fail("no datagram on the back-channel")
    want = b'{"client_id":' + json.dumps(own).encode() + b',"message_type":"HELLO","text":"\xe4\xb8\xad"}\x00'
    if datagram != want:
        fail("datagram back-channel:\n  got  %r\n  want %r" % (datagram, want))

    # A stream back-channel for a peer whose id holds "vscode".
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(vscode_path)
    listener.listen(2)
    listener.settimeout(TIMEOUT)
    conn.sendall(canonical({"message_type": "CONNECT", "client_id": vscode_path, "gui": True}) + b"\x00")
    back, _ = listener.accept()
    stream.expect_exact(ok_from())
    say("VSCODE_CONNECTED")
    back_stream = Stream(back)
    raw = back_stream.next()
    if raw is None or check_framed(raw) != {"client_id": own, "message_type": "PUSH", "intvalue": 3}:
        fail("stream back-channel: %r" % raw)

    # Nothing listens there: "fail", and the reply is still compact and carries the own id.
    conn.sendall(canonical({"message_type": "CONNECT", "client_id": missing_path}) + b"\x00")
    stream.expect_exact(ok_from("fail"))

    conn.sendall(canonical({"message_type": "DISCONNECT", "client_id": vscode_path}) + b"\x00")
    stream.expect_exact(ok_from())
    back_stream.expect_closed()

    # Another type goes to the application's handler; its reply carries the answering id.
    conn.sendall(canonical({"message_type": "ASK", "client_id": "plugin", "text": "q"}) + b"\x00")
    stream.expect_exact(b'{"answer":"q!","client_id":' + json.dumps(own).encode() + b'}\x00')
    say("DONE")


def log(path, name):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(TIMEOUT)
    say("READY")
    try:
        datagram = sock.recv(65536)
    except socket.timeout:
        fail("no log datagram")
    pattern = (rb'\{"client_id":"unknow","message_type":"log_message","text":"<WARNING> '
               rb'\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[' + re.escape(name.encode()) +
               rb'\]: hello wire      \(file\.cpp:42\)"\}\x00')
    if not re.fullmatch(pattern, datagram):
        fail("log datagram %r" % datagram)
    say("DONE")


def main(argv):
    modes = {"server": (server, 1), "client": (client, 5), "log": (log, 2)}
    if len(argv) < 2 or argv[1] not in modes or len(argv) - 2 != modes[argv[1]][1]:
        fail("usage: wire_peer.py server PATH | client PATH OWN DGRAM VSCODE MISSING | log PATH NAME")
    function, _ = modes[argv[1]]
    function(*argv[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
