"""A test bot for whole-server tests: a UDP socket that receives the server's
announcements and sends queries, with Blowfish in CFB64 mode written out here
(the tests use the standard library only)."""
import socket

# The starting vector of every datagram, as the bot documentation gives it.
START_VECTOR = bytes.fromhex("5e31a70cd4926bf8")


def _pi_words(count):
    """The first `count` 32-bit words of the fractional part of pi."""
    bits = count * 32 + 64
    one = 1 << bits

    def arctan_inv(x):
        total, term, k, x2 = 0, one // x, 0, x * x
        while term:
            total += term // (2 * k + 1) if k % 2 == 0 else -(term // (2 * k + 1))
            term //= x2
            k += 1
        return total

    pi = 16 * arctan_inv(5) - 4 * arctan_inv(239)
    frac = pi - 3 * one
    return [(frac >> (bits - 32 * (i + 1))) & 0xFFFFFFFF for i in range(count)]


class Blowfish:
    _init = None

    def __init__(self, key):
        if Blowfish._init is None:
            Blowfish._init = _pi_words(18 + 4 * 256)
        w = Blowfish._init
        self.p = list(w[:18])
        self.s = [list(w[18 + 256 * i:18 + 256 * (i + 1)]) for i in range(4)]
        j = 0
        for i in range(18):
            d = 0
            for _ in range(4):
                d = (d << 8) | key[j % len(key)]
                j += 1
            self.p[i] ^= d
        l = r = 0
        for i in range(0, 18, 2):
            l, r = self.encrypt(l, r)
            self.p[i], self.p[i + 1] = l, r
        for sb in self.s:
            for i in range(0, 256, 2):
                l, r = self.encrypt(l, r)
                sb[i], sb[i + 1] = l, r

    def _f(self, x):
        s = self.s
        h = (s[0][x >> 24] + s[1][(x >> 16) & 255]) & 0xFFFFFFFF
        return ((h ^ s[2][(x >> 8) & 255]) + s[3][x & 255]) & 0xFFFFFFFF

    def encrypt(self, l, r):
        for i in range(16):
            l ^= self.p[i]
            r ^= self._f(l)
            l, r = r, l
        l, r = r, l
        r ^= self.p[16]
        l ^= self.p[17]
        return l, r

    def block(self, b):
        l, r = self.encrypt(int.from_bytes(b[:4], "big"), int.from_bytes(b[4:], "big"))
        return l.to_bytes(4, "big") + r.to_bytes(4, "big")


def cfb64(key, iv, data, encrypt):
    """Blowfish CFB64 with byte granularity, from a fresh vector."""
    bf = Blowfish(key)
    out = bytearray()
    feedback = bytes(iv)
    for i in range(0, len(data), 8):
        ks = bf.block(feedback)
        chunk = data[i:i + 8]
        res = bytes(a ^ b for a, b in zip(chunk, ks))
        out += res
        feedback = (res if encrypt else chunk).ljust(8, b"\0")
    return bytes(out)

class Bot:
    """A bot on a free loopback UDP port with its password."""

    def __init__(self, password):
        self.key = password.encode()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.server = None  # (address, port) the last datagram came from

    def conf(self):
        """The ircbot block of this bot."""
        return f'ircbot {{ host = "127.0.0.1"; port = {self.port}; pass = "{self.key.decode()}"; }};\n'

    def raw(self, timeout=5.0):
        """The next datagram's payload, or None when none comes in time."""
        self.sock.settimeout(timeout)
        try:
            data, self.server = self.sock.recvfrom(65536)
            return data
        except socket.timeout:
            return None

    def line(self, timeout=5.0):
        """The next line, decrypted, or None."""
        data = self.raw(timeout)
        return None if data is None else cfb64(self.key, START_VECTOR, data, False).decode("latin-1")

    def query(self, text, port=None, key=None):
        """Sends an encrypted query to the server (by default where the last datagram came from)."""
        payload = cfb64(key.encode() if key else self.key, START_VECTOR, text.encode(), True)
        self.sock.sendto(payload, ("127.0.0.1", port or self.server[1]))

    def close(self):
        self.sock.close()
