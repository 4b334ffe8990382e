#!/usr/bin/env python3
"""Talk to a Zorvik frame server by hand, as with nc, plus uploads.

usage: upload_frame.py [HOST [PORT]]        (defaults: 127.0.0.1 5555)

Every line read from standard input goes to the server, ended by a line
feed, and everything the server sends is printed as it arrives. One line
is special:

    upload FILE

sends "upload", waits for the server's ">> Send", then sends FILE's size as
4 bytes, most significant first, and FILE's bytes. The server sends nothing
when the upload is complete; the next command follows directly. Notes of
this script go to standard error. At the end of the input the script closes
its side and waits until the server has ended the line; when the server
ends the line, the script ends too.

Example, from the frames the server hands out:
    python3 scripts/upload_frame.py
    next
    upload image.gif
    quit
"""
import os
import socket
import struct
import sys
import threading

GO_AHEAD = b">> Send\r\n"
REFUSAL = b">> Error:"


class Replies:
    """Everything received so far, for the upload to wait on."""

    def __init__(self):
        self.data = b""
        self.closed = False
        self.cond = threading.Condition()

    def add(self, chunk):
        with self.cond:
            if chunk:
                self.data += chunk
            else:
                self.closed = True
            self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.data)

    def go_ahead_after(self, mark, timeout):
        """True on ">> Send" after `mark`, False on an error reply, the
        server's close or the timeout."""

        def answered():
            lines = self.data[mark:].split(b"\n")
            return self.closed or any(
                l.startswith(GO_AHEAD.rstrip(b"\n")) or l.startswith(REFUSAL) for l in lines)

        with self.cond:
            if not self.cond.wait_for(answered, timeout):
                return False
            for l in self.data[mark:].split(b"\n"):
                if l.startswith(GO_AHEAD.rstrip(b"\n")):
                    return True
                if l.startswith(REFUSAL):
                    return False
            return False


def read_replies(sock, replies):
    out = sys.stdout.buffer
    while True:
        try:
            chunk = sock.recv(4096)
        except OSError:
            chunk = b""
        if chunk:
            out.write(chunk)
            out.flush()
        replies.add(chunk)
        if not chunk:
            # The server has ended the line: nothing typed after this could
            # go anywhere, so do not wait for more input.
            sys.stderr.flush()
            os._exit(0)


def upload(sock, replies, path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        print("upload_frame: cannot read %s: %s" % (path, e.strerror), file=sys.stderr)
        return
    if len(data) == 0 or len(data) > 0x7FFFFFFF:
        print("upload_frame: %s: the server takes 1 to 2147483647 bytes" % path, file=sys.stderr)
        return
    mark = replies.mark()
    sock.sendall(b"upload\n")
    if not replies.go_ahead_after(mark, 30):
        print("upload_frame: no go-ahead from the server; nothing sent", file=sys.stderr)
        return
    sock.sendall(struct.pack(">I", len(data)) + data)
    print("upload_frame: sent %d bytes of %s" % (len(data), path), file=sys.stderr)


def main():
    if len(sys.argv) > 3 or (len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help")):
        print(__doc__, file=sys.stderr)
        return 2
    host = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 5555
    try:
        sock = socket.create_connection((host, port))
    except OSError as e:
        print("upload_frame: cannot connect to %s:%d: %s" % (host, port, e.strerror), file=sys.stderr)
        return 1
    replies = Replies()
    reader = threading.Thread(target=read_replies, args=(sock, replies), daemon=True)
    reader.start()
    try:
        for raw in sys.stdin.buffer:
            line = raw.rstrip(b"\r\n")
            word, _, rest = line.strip().partition(b" ")
            if word.lower() == b"upload" and rest.strip():
                upload(sock, replies, os.fsdecode(rest.strip()))
            else:
                sock.sendall(line + b"\n")
        sock.shutdown(socket.SHUT_WR)
    except OSError as e:
        print("upload_frame: connection lost: %s" % e.strerror, file=sys.stderr)
    except KeyboardInterrupt:
        pass
    reader.join(30)
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
