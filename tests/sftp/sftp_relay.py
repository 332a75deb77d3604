#!/usr/bin/python3
# A test double of a slow or hostile SFTP server: OpenSSH's own sftp-server behind a relay that
# holds its answers and may rewrite the names it sends. sshd runs it as the sftp subsystem.
#   --hold-ms N      hold each answer N ms (from its arrival) before passing it on
#   --hold-type T    hold only answers of SFTP message type T (103: DATA)
#   --rename         in name lists, "nul-X" becomes "nul", NUL, "X" and "long-X" a 4,000-byte name
import os
import struct
import subprocess
import sys
import threading

hold, hold_type, rename = 0.0, None, False
args = sys.argv[1:]
while args:
    if args[0] == "--hold-ms":
        hold, args = int(args[1]) / 1000.0, args[2:]
    elif args[0] == "--hold-type":
        hold_type, args = int(args[1]), args[2:]
    elif args[0] == "--rename":
        rename, args = True, args[1:]
    else:
        sys.exit("unknown option " + args[0])

server = subprocess.Popen(["/usr/lib/openssh/sftp-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
out_lock = threading.Lock()
OUT = sys.stdout.fileno()


def forward_requests():
    while True:
        b = os.read(sys.stdin.fileno(), 65536)
        if not b:
            break
        server.stdin.write(b)
    server.stdin.close()


def read_exact(n):
    b = b""
    while len(b) < n:
        part = server.stdout.read(n - len(b))
        if not part:
            return None
        b += part
    return b


def write(packet):
    with out_lock:
        view = memoryview(packet)
        while view:
            view = view[os.write(OUT, view):]


def new_name(name):
    if name.startswith(b"nul-"):
        return b"nul\0" + name[4:]
    if name.startswith(b"long-"):
        return b"long-" + b"y" * 3995
    return name


def renamed(body):
    # body: type, id, count, then per entry: name, long name, attributes.
    pos = 5
    (count,) = struct.unpack(">I", body[pos:pos + 4])
    pos += 4
    out = body[:pos]
    for _ in range(count):
        (n,) = struct.unpack(">I", body[pos:pos + 4])
        name = new_name(body[pos + 4:pos + 4 + n])
        pos += 4 + n
        out += struct.pack(">I", len(name)) + name
        (n,) = struct.unpack(">I", body[pos:pos + 4])
        out += body[pos:pos + 4 + n]
        pos += 4 + n
        start = pos
        (flags,) = struct.unpack(">I", body[pos:pos + 4])
        pos += 4
        if flags & 1:
            pos += 8
        if flags & 2:
            pos += 8
        if flags & 4:
            pos += 4
        if flags & 8:
            pos += 8
        if flags & 0x80000000:
            (ext,) = struct.unpack(">I", body[pos:pos + 4])
            pos += 4
            for _ in range(2 * ext):
                (n,) = struct.unpack(">I", body[pos:pos + 4])
                pos += 4 + n
        out += body[start:pos]
    return out + body[pos:]


threading.Thread(target=forward_requests, daemon=True).start()
while True:
    head = read_exact(4)
    if head is None:
        break
    body = read_exact(struct.unpack(">I", head)[0])
    if body is None:
        break
    if rename and body[0] == 104:
        body = renamed(body)
    packet = struct.pack(">I", len(body)) + body
    if hold > 0 and (hold_type is None or body[0] == hold_type):
        timer = threading.Timer(hold, write, [packet])
        timer.daemon = True
        timer.start()
    else:
        write(packet)
