#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Holds names on a message bus for the peer comparison of bench/run.

    bus_names.py SOCKET_PATH PREFIX FIRST COUNT

Connects to the bus daemon listening on the Unix socket SOCKET_PATH, asks for
the well-known names PREFIX followed by a five-digit number from FIRST on,
writes "ready" on standard output and then answers every method call with a
reply that carries the call's own arguments back (an echo), until killed.

It speaks the bus's wire protocol itself, little-endian, with only the
standard library, so the comparison needs no binding package on the machine.
"""

import os
import socket
import struct
import sys

CALL, RETURN, ERROR, SIGNAL = 1, 2, 3, 4
F_PATH, F_INTERFACE, F_MEMBER, F_ERROR, F_REPLY_SERIAL, F_DEST, F_SENDER, F_SIG = range(1, 9)
NO_REPLY_EXPECTED = 1


class Marshal:
    """Appends values with the protocol's alignment, counted from the start."""

    def __init__(self):
        self.data = bytearray()

    def align(self, n):
        self.data += b"\0" * (-len(self.data) % n)

    def byte(self, value):
        self.data.append(value)

    def u32(self, value):
        self.align(4)
        self.data += struct.pack("<I", value)

    def string(self, text):
        raw = text.encode()
        self.u32(len(raw))
        self.data += raw + b"\0"

    def signature(self, text):
        raw = text.encode()
        self.byte(len(raw))
        self.data += raw + b"\0"


def message(kind, serial, fields, signature="", body=b"", flags=0):
    """One message: fields is a list of (code, type character, value)."""
    header = Marshal()
    header.data += struct.pack("<cBBBII", b"l", kind, flags, 1, len(body), serial)
    array = Marshal()
    # Array elements are aligned as if the array started at offset 16.
    array.data = bytearray(16)
    all_fields = list(fields) + ([(F_SIG, "g", signature)] if signature else [])
    for code, type_char, value in all_fields:
        array.align(8)
        array.byte(code)
        array.signature(type_char)
        if type_char in "os":
            array.string(value)
        elif type_char == "g":
            array.signature(value)
        else:
            array.u32(value)
    header.u32(len(array.data) - 16)
    header.data += array.data[16:]
    header.align(8)
    return bytes(header.data) + body


def read_string(data, offset):
    offset += -offset % 4
    (length,) = struct.unpack_from("<I", data, offset)
    start = offset + 4
    return data[start:start + length].decode(), start + length + 1


def parse(data):
    """The kind, serial, header fields and body of the message in data."""
    kind = data[1]
    body_length, serial, fields_length = struct.unpack_from("<III", data, 4)
    fields = {}
    offset, end = 16, 16 + fields_length
    while offset < end:
        offset += -offset % 8
        code = data[offset]
        sig_length = data[offset + 1]
        type_char = chr(data[offset + 2])
        offset += 2 + sig_length + 1
        if type_char in "os":
            fields[code], offset = read_string(data, offset)
        elif type_char == "g":
            length = data[offset]
            fields[code] = data[offset + 1:offset + 1 + length].decode()
            offset += length + 2
        else:
            offset += -offset % 4
            (fields[code],) = struct.unpack_from("<I", data, offset)
            offset += 4
    body_start = end + (-end % 8)
    return kind, serial, fields, data[body_start:body_start + body_length]


class Connection:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = bytearray()
        self.serial = 0
        uid = str(os.getuid()).encode().hex().encode()
        self.sock.sendall(b"\0AUTH EXTERNAL " + uid + b"\r\n")
        while b"\r\n" not in self.buffer:
            self.fill()
        line, _, rest = bytes(self.buffer).partition(b"\r\n")
        if not line.startswith(b"OK "):
            sys.exit("bus_names: the bus refused the authentication: %r" % line)
        self.buffer = bytearray(rest)
        self.sock.sendall(b"BEGIN\r\n")

    def fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            sys.exit(0)  # the bus went away: nothing left to serve
        self.buffer += chunk

    def next_serial(self):
        self.serial += 1
        return self.serial

    def bus_call(self, member, signature="", body=b""):
        serial = self.next_serial()
        return serial, message(CALL, serial, [
            (F_PATH, "o", "/org/freedesktop/DBus"),
            (F_INTERFACE, "s", "org.freedesktop.DBus"),
            (F_MEMBER, "s", member),
            (F_DEST, "s", "org.freedesktop.DBus"),
        ], signature, body)

    def receive(self):
        while True:
            if len(self.buffer) >= 16:
                body_length, _, fields_length = struct.unpack_from("<III", self.buffer, 4)
                header_end = 16 + fields_length + (-(16 + fields_length) % 8)
                total = header_end + body_length
                if len(self.buffer) >= total:
                    data = bytes(self.buffer[:total])
                    del self.buffer[:total]
                    return parse(data)
            self.fill()

    def wait_replies(self, serials):
        """Waits for the replies to serials; an error reply ends the program."""
        pending = set(serials)
        while pending:
            kind, _, fields, body = self.receive()
            if kind in (RETURN, ERROR) and fields.get(F_REPLY_SERIAL) in pending:
                if kind == ERROR:
                    sys.exit("bus_names: %s %r" % (fields.get(F_ERROR), body))
                pending.discard(fields[F_REPLY_SERIAL])


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: bus_names.py SOCKET_PATH PREFIX FIRST COUNT")
    path, prefix, first, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    bus = Connection(path)
    serial, hello = bus.bus_call("Hello")
    bus.sock.sendall(hello)
    bus.wait_replies([serial])

    # Name requests go out in batches, to keep the daemon's queue short.
    batch = 500
    for start in range(first, first + count, batch):
        serials, out = [], bytearray()
        for i in range(start, min(start + batch, first + count)):
            body = Marshal()
            body.string("%s%05d" % (prefix, i))
            body.u32(4)  # do not queue: fail if the name is taken
            serial, call = bus.bus_call("RequestName", "su", bytes(body.data))
            serials.append(serial)
            out += call
        bus.sock.sendall(out)
        bus.wait_replies(serials)
    sys.stdout.write("ready\n")
    sys.stdout.flush()

    while True:
        kind, serial, fields, body = bus.receive()
        if kind != CALL or F_SENDER not in fields:
            continue
        flags = 0
        reply_fields = [(F_REPLY_SERIAL, "u", serial), (F_DEST, "s", fields[F_SENDER])]
        if fields.get(F_MEMBER) == "Echo":
            bus.sock.sendall(message(RETURN, bus.next_serial(), reply_fields,
                                     fields.get(F_SIG, ""), body, flags))
        else:
            error = Marshal()
            error.string("no such method")
            bus.sock.sendall(message(ERROR, bus.next_serial(), reply_fields + [
                (F_ERROR, "s", "org.freedesktop.DBus.Error.UnknownMethod")], "s",
                bytes(error.data), flags))


if __name__ == "__main__":
    main()
