#!/usr/bin/python3
"""Independent client of the native device protocol, written for this test
only (python3 standard library, nothing from the C++ tree), driving the
kivo-devsim executable.

    client_test.py KIVO_DEVSIM udp        HELLO, GET, SET, SUB (fragmented), CANCEL over UDP
    client_test.py KIVO_DEVSIM pty        the same over the pseudo-terminal
    client_test.py KIVO_DEVSIM discovery  DISCOVER by broadcast inside a private
                                          network namespace (exit 77 = skipped
                                          when `unshare -rn` is not available)

Every frame the client receives is checked: magic, version, length, CRC,
response type and sequence number, session id.
"""

import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import termios
import time
import tty

SKIP = 77

# ---- frames -----------------------------------------------------------------------

MAGIC = 0x57
VERSION = 0x10
HEADER = struct.Struct("<BBBBIIBBHH")  # magic version type flags session seq r0 r1 node len
MAX_PAYLOAD = 1480

DISCOVER, HELLO, HEARTBEAT, DISCONNECT = 0x00, 0x02, 0x04, 0x06
NODE_TYPE_PAGE, NODE_LIST_PAGE = 0x08, 0x0A
GET, SET, SUB, CANCEL = 0x20, 0x22, 0x32, 0x34
STREAM_DATA, STREAM_FRAGMENT = 0x50, 0x51


def crc16(data):
    crc = 0xFFFF
    for b in bytes(data) + b"\0\0":
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def encode_frame(msg_type, session, seq, node, payload, flags=0):
    head = HEADER.pack(MAGIC, VERSION, msg_type, flags, session, seq, 0, 0, node, len(payload))
    body = head + bytes(payload)
    return body + struct.pack("<H", crc16(body))


class Frame:
    def __init__(self, raw):
        if len(raw) < 20:
            raise ValueError("frame shorter than a header and CRC: %d bytes" % len(raw))
        (self.magic, self.version, self.type, self.flags, self.session, self.seq,
         _r0, _r1, self.node, self.length) = HEADER.unpack_from(raw)
        if self.magic != MAGIC:
            raise ValueError("bad magic 0x%02x" % self.magic)
        if self.version != VERSION:
            raise ValueError("device sent version 0x%02x" % self.version)
        if self.length > MAX_PAYLOAD:
            raise ValueError("payload of %d bytes" % self.length)
        if len(raw) != self.length + 20:
            raise ValueError("frame of %d bytes announces %d payload bytes" % (len(raw), self.length))
        (crc,) = struct.unpack_from("<H", raw, 18 + self.length)
        if crc != crc16(raw[: 18 + self.length]):
            raise ValueError("CRC mismatch on a type 0x%02x frame" % self.type)
        self.payload = bytes(raw[18: 18 + self.length])
        self.raw = bytes(raw)

    def status(self):
        if len(self.payload) < 3:
            raise ValueError("response without status prefix")
        return struct.unpack_from("<H", self.payload)[0]


# ---- postcard ----------------------------------------------------------------------

def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


class Reader:
    def __init__(self, data, pos=0):
        self.data, self.pos = data, pos

    def u8(self):
        v = self.data[self.pos]
        self.pos += 1
        return v

    def var(self, max_bytes):
        v, shift = 0, 0
        for _ in range(max_bytes):
            b = self.u8()
            v |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return v
        raise ValueError("varint too long")

    def u16(self):
        return self.var(3)

    def u32(self):
        return self.var(5)

    def u64(self):
        return self.var(10)

    def raw(self, n):
        v = self.data[self.pos: self.pos + n]
        if len(v) != n:
            raise ValueError("body cut short")
        self.pos += n
        return bytes(v)

    def text(self):
        return self.raw(self.var(10)).decode("utf-8")

    def boolean(self):
        v = self.u8()
        if v > 1:
            raise ValueError("bool byte %d" % v)
        return bool(v)


def check(cond, what):
    if not cond:
        raise AssertionError(what)


# ---- links ---------------------------------------------------------------------------

class UdpLink:
    def __init__(self, host, port, bind_host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((bind_host, 0))
        self.sock.connect((host, port))

    def send(self, data):
        self.sock.send(data)

    def recv(self, timeout):
        r, _, _ = select.select([self.sock], [], [], timeout)
        if not r:
            return None
        return self.sock.recv(70000)

    def close(self):
        self.sock.close()


class PtyLink:
    """The pty opened like a serial port; frames are cut from the byte stream."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd, termios.TCSANOW)
        self.buf = bytearray()

    def send(self, data):
        os.write(self.fd, data)

    def recv(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            frame = self._cut()
            if frame is not None:
                return frame
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                self.buf += os.read(self.fd, 65536)

    def _cut(self):
        start = self.buf.find(bytes([MAGIC]))
        if start < 0:
            check(not self.buf, "device wrote bytes outside frames: %r" % bytes(self.buf))
            return None
        check(start == 0, "device wrote %d bytes before a frame" % start)
        if len(self.buf) < 18:
            return None
        (length,) = struct.unpack_from("<H", self.buf, 16)
        if len(self.buf) < length + 20:
            return None
        frame = bytes(self.buf[: length + 20])
        del self.buf[: length + 20]
        return frame

    def close(self):
        os.close(self.fd)


# ---- the client ---------------------------------------------------------------------

class Client:
    def __init__(self, link):
        self.link = link
        self.session = 0
        self.seq = 1
        self.streams = []  # stream frames that arrived while waiting for answers

    def receive(self, timeout=1.0):
        raw = self.link.recv(timeout)
        if raw is None:
            return None
        f = Frame(raw)
        if f.type in (STREAM_DATA, STREAM_FRAGMENT):
            check(f.session == self.session, "stream frame with session 0x%x" % f.session)
        return f

    def request(self, msg_type, payload, node=0, session=None):
        seq = self.seq
        self.seq += 1
        self.link.send(encode_frame(msg_type, self.session if session is None else session, seq, node, payload))
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            f = self.receive(deadline - time.monotonic())
            if f is None:
                break
            if f.type in (STREAM_DATA, STREAM_FRAGMENT):
                self.streams.append(f)
                continue
            check(f.type == msg_type + 1, "answer type 0x%02x to a 0x%02x request" % (f.type, msg_type))
            check(f.seq == seq, "answer seq %d to request seq %d" % (f.seq, seq))
            return f
        raise AssertionError("no answer to request type 0x%02x" % msg_type)

    def expect_ok(self, msg_type, payload, node=0):
        f = self.request(msg_type, payload, node)
        check(f.status() == 0, "request 0x%02x answered with status %d" % (msg_type, f.status()))
        return f

    def discover(self):
        f = self.expect_ok(DISCOVER, b"\x01" + varint(0))
        return parse_discover(f.payload)

    def hello(self):
        f = self.expect_ok(HELLO, b"\x01" + varint(1000) + b"\x03")
        check(f.payload[2] >> 4 == 0, "device protocol major %d" % (f.payload[2] >> 4))
        r = Reader(f.payload, 3)
        self.session = r.u32()
        check(self.session != 0, "session id 0")
        check((r.u16(), r.u8()) == (1000, 3), "HELLO answer does not echo the heartbeat settings")
        r.u64()
        check(f.session == self.session, "HELLO answer header carries session 0x%x" % f.session)

    def capabilities(self):
        types, nodes = {}, []
        for page_type in (NODE_TYPE_PAGE, NODE_LIST_PAGE):
            index = 0
            while True:
                f = self.expect_ok(page_type, b"\x01" + varint(index + 1) + bytes([index]))
                r = Reader(f.payload, 3)
                r.u16()
                total, current = r.u8(), r.u8()
                for _ in range(r.var(10)):
                    if page_type == NODE_TYPE_PAGE:
                        type_id = r.u8()
                        for _ in range(r.var(10)):
                            rid, path, access, schema = r.u16(), r.text(), r.u8(), r.u16()
                            check(r.var(5) < 5, "priority out of range")
                            r.boolean()
                            types.setdefault(type_id, []).append((rid, path, access, schema))
                    else:
                        nodes.append((r.u16(), r.u8(), r.text()))
                if (current + 1) & 0xFF >= total:
                    break
                index += 1
        caps = {}
        for node_id, type_id, node_path in nodes:
            for rid, path, access, schema in types.get(type_id, []):
                full = path.lstrip("/") if not node_path else node_path.lstrip("/") + "/" + path.lstrip("/")
                caps[full] = (node_id, rid, access, schema)
        return caps

    def get(self, cap):
        node, rid = cap[0], cap[1]
        f = self.request(GET, b"\x01" + varint(0) + varint(rid), node)
        check(len(f.payload) >= 5, "GET answer shorter than its prefix")
        check(f.status() == 0, "GET answered with status %d" % f.status())
        return f.payload[5:]

    def set(self, cap, value):
        node, rid = cap[0], cap[1]
        return self.expect_ok(SET, struct.pack("<BHH", 1, 0, rid) + value, node)

    def subscribe(self, cap):
        node, rid = cap[0], cap[1]
        f = self.expect_ok(SUB, b"\x01" + varint(7) + varint(rid) + varint(100), node)
        r = Reader(f.payload, 3)
        r.u16()
        return r.u16()

    def cancel(self, stream_id):
        self.expect_ok(CANCEL, b"\x01" + varint(8) + varint(stream_id))

    def next_stream_frame(self, timeout=2.0):
        if self.streams:
            return self.streams.pop(0)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            f = self.receive(deadline - time.monotonic())
            if f is None:
                break
            if f.type in (STREAM_DATA, STREAM_FRAGMENT):
                return f
            raise AssertionError("unexpected frame type 0x%02x" % f.type)
        return None


def parse_discover(payload):
    r = Reader(payload, 3)
    model = r.u16()
    fw = (r.u8(), r.u8(), r.u8())
    port = r.u16()
    serial = r.raw(16).rstrip(b"\0").decode("utf-8")
    ip = ".".join(str(b) for b in r.raw(4))
    return {"model": model, "fw": fw, "port": port, "serial": serial, "ip": ip}


def counter_pattern(message):
    """The device's counter pattern: a varint counter, then (counter + i) & 0xFF."""
    r = Reader(message)
    counter = r.u32()
    tail = message[r.pos:]
    expected = bytes((counter + i) & 0xFF for i in range(len(tail)))
    check(tail == expected, "stream message breaks the counter pattern")
    return counter


def read_fragmented_message(client, stream_id):
    """Collects one whole fragmented message; checks every fragment header."""
    parts, first_seq, header = {}, None, None
    while True:
        f = client.next_stream_frame()
        check(f is not None, "fragments stopped arriving")
        check(f.type == STREAM_FRAGMENT, "large stream message sent as type 0x%02x" % f.type)
        r = Reader(f.payload)
        h = (r.u16(), r.u64(), r.u32(), r.u32(), r.u16(), r.u16())
        sid, ts, total_len, offset, index, total = h
        check(sid == stream_id, "fragment of stream %d" % sid)
        if index != 0 and header is None:
            continue  # joined in the middle of a message
        if index == 0:
            parts, first_seq, header = {}, f.seq, h
        check((ts, total_len, total) == (header[1], header[2], header[5]), "fragment header changed mid-message")
        check(offset == index * 1024, "fragment %d at offset %d" % (index, offset))
        check(f.seq == first_seq + index, "fragment seq not consecutive")
        check(total <= 64, "%d fragments" % total)
        parts[index] = f.payload[r.pos:]
        if len(parts) == total:
            data = b"".join(parts[i] for i in range(total))
            check(len(data) == total_len, "message of %d bytes announced %d" % (len(data), total_len))
            return data


# ---- the emulator process ----------------------------------------------------------

class Emulator:
    def __init__(self, exe, *args):
        self.proc = subprocess.Popen([exe, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=sys.stderr, text=True, bufsize=1)
        line = self.proc.stdout.readline().strip()
        check(line.startswith("READY "), "first line %r" % line)
        fields = dict(kv.split("=", 1) for kv in line.split()[1:])
        self.udp, self.pty, self.sn = fields["udp"], fields["pty"], fields["sn"]

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        out = []
        while True:
            reply = self.proc.stdout.readline()
            check(reply, "emulator closed its output")
            reply = reply.rstrip("\n")
            if reply == "OK":
                return out
            check(not reply.startswith("ERR"), "%s -> %s" % (line, reply))
            out.append(reply)

    def stats(self):
        line = self.command("stats")[0]
        return {k: int(v) for k, v in (kv.split("=") for kv in line.split()[1:])}

    def close(self):
        # The emulator outlives its control channel; SIGTERM ends it cleanly.
        self.proc.stdin.close()
        self.proc.terminate()
        check(self.proc.wait(timeout=30) == 0, "emulator exit code %s" % self.proc.returncode)


# ---- scenarios -------------------------------------------------------------------------

def exercise(client, emu, over_udp):
    info = client.discover()
    check(info["model"] == 254 and info["serial"] == emu.sn, "DISCOVER answer %r" % info)
    check(info["fw"] == (1, 0, 0), "firmware %r" % (info["fw"],))
    if over_udp:
        check("%s:%d" % (info["ip"], info["port"]) == emu.udp, "DISCOVER endpoint %r" % info)
    else:
        check(info["ip"] == "0.0.0.0" and info["port"] == 0, "serial DISCOVER reports an endpoint")

    client.hello()
    caps = client.capabilities()
    for path in ("test_sub", "test_big", "test_param", "hw_version", "rate/request"):
        check(path in caps, "capability lacks %s" % path)

    check(client.get(caps["test_param"]) == varint(42), "test_param initial value")
    client.set(caps["test_param"], varint(7))
    check(client.get(caps["test_param"]) == varint(7), "test_param after SET")
    check(client.get(caps["hw_version"]) == b"\x01\x00\x00", "hw_version")

    stream_id = client.subscribe(caps["test_big"])
    counters = [counter_pattern(read_fragmented_message(client, stream_id)) for _ in range(2)]
    check(counters[1] == counters[0] + 1, "stream counters %r" % counters)
    client.cancel(stream_id)
    time.sleep(0.2)
    client.streams.clear()
    while client.receive(0.2) is not None:
        pass
    check(client.next_stream_frame(0.3) is None, "stream data after CANCEL")

    # A frame with a bad CRC is refused (no answer) and counted.
    before = emu.stats()
    bad = bytearray(encode_frame(HEARTBEAT, client.session, 999, 0, b"\x01" + varint(0)))
    bad[-1] ^= 0xFF
    client.link.send(bytes(bad))
    check(client.receive(0.3) is None, "answer to a frame with a bad CRC")
    after = emu.stats()
    check(after["bad_crc"] == before["bad_crc"] + 1, "bad CRC not counted: %r" % after)
    check(after["rejected"] == before["rejected"] + 1, "bad CRC not rejected: %r" % after)

    # A fault rule set over the control channel reaches the wire.
    emu.command("badcrc GET")
    client.link.send(encode_frame(GET, client.session, 1000, caps["test_param"][0],
                                  b"\x01" + varint(0) + varint(caps["test_param"][1])))
    raw = client.link.recv(1.0)
    check(raw is not None, "no answer under the badcrc rule")
    try:
        Frame(raw)
        raise AssertionError("badcrc rule left the CRC intact")
    except ValueError as e:
        check("CRC" in str(e), str(e))
    check(any('fault="badcrc"' in l for l in emu.command("frames 5")), "frame record lacks the fault")

    client.expect_ok(DISCONNECT, b"\x01\x00")
    check(emu.command("session") == ["SESSION none"], "session left after DISCONNECT")


def run_udp(exe):
    emu = Emulator(exe, "--no-discovery", "--no-pty")
    host, port = emu.udp.rsplit(":", 1)
    link = UdpLink(host, int(port))
    exercise(Client(link), emu, over_udp=True)
    link.close()
    emu.close()


def run_pty(exe):
    emu = Emulator(exe, "--no-discovery", "--no-udp")
    link = PtyLink(emu.pty)
    exercise(Client(link), emu, over_udp=False)
    link.close()
    emu.close()


def run_discovery_inner(exe):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", "10.77.0.1/24", "broadcast", "10.77.0.255", "dev", "lo"], check=True)
    emu = Emulator(exe, "--udp", "0.0.0.0:0", "--discovery=0.0.0.0", "--no-pty")
    reply = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    reply.bind(("0.0.0.0", 0))
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sender.bind(("10.77.0.1", 0))
    sender.sendto(encode_frame(DISCOVER, 0, 1, 0, b"\x01" + varint(reply.getsockname()[1])),
                  ("255.255.255.255", 50000))
    r, _, _ = select.select([reply], [], [], 2.0)
    check(r, "no DISCOVER answer on the reply port")
    data, src = reply.recvfrom(2000)
    f = Frame(data)
    check(f.type == DISCOVER + 1 and f.seq == 1 and f.status() == 0, "DISCOVER answer frame")
    info = parse_discover(f.payload)
    check(info["serial"] == emu.sn and info["model"] == 254, "DISCOVER answer %r" % info)
    check(info["ip"] == "10.77.0.1", "device reports %s, reachable as 10.77.0.1" % info["ip"])
    check(info["port"] == int(emu.udp.rsplit(":", 1)[1]), "device reports port %d" % info["port"])

    # The reported endpoint works.
    client = Client(UdpLink(info["ip"], info["port"], bind_host="10.77.0.1"))
    client.hello()
    caps = client.capabilities()
    check(client.get(caps["test_param"]) == varint(42), "GET over the discovered endpoint")
    client.expect_ok(DISCONNECT, b"\x01\x00")
    emu.close()


def run_discovery(exe):
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        print("SKIP: unshare or ip is not installed; DISCOVER broadcast needs a private network namespace")
        return SKIP
    probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True)
    if probe.returncode != 0:
        print("SKIP: `unshare -rn` does not work here (%s); DISCOVER broadcast needs a private network namespace"
              % probe.stderr.decode().strip())
        return SKIP
    return subprocess.run(["unshare", "-rn", sys.executable, os.path.abspath(__file__), exe,
                           "discovery-inner"]).returncode


def self_check():
    # A DISCOVER with seq 0 and reply port 0, byte for byte.
    expected = bytes.fromhex("5710000000000000000000000000000002000100b895")
    check(encode_frame(DISCOVER, 0, 0, 0, b"\x01\x00") == expected, "frame encoder")
    check(crc16(b"123456789") == 0x0B84, "CRC")


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    self_check()
    exe, mode = sys.argv[1], sys.argv[2]
    runs = {"udp": run_udp, "pty": run_pty, "discovery": run_discovery, "discovery-inner": run_discovery_inner}
    if mode not in runs:
        print(__doc__)
        return 2
    rc = runs[mode](exe)
    if rc:
        return rc
    print("PASS", mode)
    return 0


if __name__ == "__main__":
    sys.exit(main())
