"""What every replay file generator writes: postcard's pieces (varint,
string) and the file itself, each record a u32 little-endian length and its
postcard payload."""
import struct


def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | 0x80 if v else b)
        if not v:
            return bytes(out)


def text(s):
    return varint(len(s.encode())) + s.encode()


def write_replay(path, payloads):
    with open(path, "wb") as f:
        for payload in payloads:
            f.write(struct.pack("<I", len(payload)) + payload)
