#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are committed; run this again only after changing it. Each seed is
a small, valid (or nearly valid) input from which the fuzzers mutate: parcels
of every kind, frames of every type, a registry session, command lines.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
MAGIC = 0x4C4E5251
PING, LOOKUP, LIST, REGISTER, LIST_ENTRIES, TRANSACT, TRANSACT_TO, REPLY = 1, 2, 3, 4, 6, 16, 17, 32
WATCH, NAME_EVENT = 7, 33
RELEASE, CONNECT = 18, 19
# An endpoint as registered: a file name in the registry's folder.
ENDPOINT = b"registry.42.0abcde00"


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def units(text):
    return text.encode("utf-16-le")


# Parcel entries.
def p_i32(v):
    return u32(1) + u32(v)


def p_i64(v):
    return u32(2) + struct.pack("<q", v)


def p_str(text, tag=3):
    body = units(text)
    pad = (-len(body)) % 4
    return u32(tag) + u32(len(body) // 2) + body + b"\0" * pad


def p_token(text):
    return p_str(text, tag=5)


def p_null():
    return u32(4) + u32(0)


# Wire bodies and frames.
def w_str(text):
    return u32(len(units(text)) // 2) + units(text)


def w_blob(data):
    return u32(len(data)) + data


def frame(ftype, fid, body=b"", claimed=None):
    size = len(body) if claimed is None else claimed
    return u32(MAGIC) + struct.pack("<HH", 1, ftype) + u32(fid) + u32(size) + body


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def parcels():
    request = p_token("quarnel.demo.IEcho") + p_i32(7) + p_str("hi")
    write("parcel", "call_request", request)
    write("parcel", "every_kind",
          p_token("q.I") + p_i32(-2) + p_i64(0x0102030405060708) + p_str("h\u00e9!")
          + p_null() + p_str(""))
    write("parcel", "intent_record",
          p_str("demo") + p_i32(-1) + p_i32(-1) + p_i32(12) + p_str("pkg/cls") + p_i32(0)
          + p_i32(-1))
    write("parcel", "escapes", p_str("caf\u00e9\n\"ok\"\x1b[2J\x7f\U0001F600"))
    write("parcel", "truncated_string", p_i32(2) + u32(3) + u32(5) + b"a\0")
    write("parcel", "nonzero_padding", u32(3) + u32(1) + b"a\0\x01\0")
    write("parcel", "object_reference", u32(4) + u32(1))
    write("parcel", "unknown_tag", u32(9) + u32(0))
    write("parcel", "huge_count", u32(3) + u32(0x7FFFFFFF) + b"ab")
    write("parcel", "empty", b"")


def frames():
    write("frame", "ping", frame(PING, 1))
    write("frame", "lookup", frame(LOOKUP, 2, w_str("echo")))
    write("frame", "list", frame(LIST, 3, w_str("")))
    write("frame", "register", frame(REGISTER, 4, u32(1) + w_str("echo") + w_blob(ENDPOINT)))
    request = p_token("quarnel.demo.IEcho") + p_i32(7) + p_str("hi")
    write("frame", "transact", frame(TRANSACT, 5, u32(1) + u32(7) + u32(0) + request))
    write("frame", "lookup_reply",
          frame(REPLY, 2, u32(0) + u32(1) + u32(4242) + u32(1000) + w_blob(ENDPOINT)))
    write("frame", "list_reply", frame(REPLY, 3, u32(0) + u32(0) + u32(2) + w_str("echo")
                                       + w_str("kv")))
    write("frame", "list_entries", frame(LIST_ENTRIES, 8, w_str("")))
    write("frame", "list_entries_reply",
          frame(REPLY, 8, u32(0) + u32(0) + u32(1) + w_str("echo") + u32(1) + u32(4242)
                + u32(1000) + w_blob(ENDPOINT)))
    write("frame", "pipelined", frame(PING, 1) + frame(LOOKUP, 2, w_str("kv")) + frame(PING, 3))
    write("frame", "claims_max", frame(TRANSACT, 6, b"", claimed=1024 * 1024 + 64))
    write("frame", "claims_too_much", frame(TRANSACT, 6, b"", claimed=0xFFFFFFFF))
    write("frame", "half_frame", frame(LOOKUP, 7, w_str("echo"))[:20])
    write("frame", "bad_magic", b"GET / HTTP/1.0\r\n\r\n")


def registry():
    own = b"\x01"  # the registry's own user
    session = (frame(REGISTER, 1, u32(1) + w_str("mine") + w_blob(b"peer"))
               + frame(LOOKUP, 2, w_str("mine"))
               + frame(LIST, 3, w_str(""))
               + frame(LIST, 4, w_str("mine"))
               + frame(LIST_ENTRIES, 5, w_str(""))
               + frame(LIST_ENTRIES, 6, w_str("mine")))
    write("registry", "own_session", own + session)
    write("registry", "root_session", b"\x00" + session)
    write("registry", "stranger_session", b"\x02" + session)
    write("registry", "takeover", own + frame(REGISTER, 1, u32(9) + w_str("owned.a")
                                               + w_blob(b"thief")))
    write("registry", "bad_names", own
          + frame(REGISTER, 1, u32(1) + w_str("") + w_blob(b"p"))
          + frame(REGISTER, 2, u32(1) + w_str("a\nb") + w_blob(b"p"))
          + frame(REGISTER, 3, u32(0) + w_str("zero") + w_blob(b"p"))
          + frame(LOOKUP, 4, w_str("x" * 300)))
    many = b"".join(frame(REGISTER, i, u32(i) + w_str("n%d" % i) + w_blob(b"p"))
                    for i in range(1, 12))
    write("registry", "over_limit", own + many)
    write("registry", "transact_closes", own + frame(PING, 1)
          + frame(TRANSACT, 2, u32(1) + u32(1) + u32(0)))
    write("registry", "watch", own + frame(REGISTER, 1, u32(1) + w_str("mine") + w_blob(ENDPOINT))
          + frame(WATCH, 2, u32(1)))


def tool():
    def words(*w):
        return b"\0".join(x.encode() for x in w)

    write("tool", "list", words("list"))
    write("tool", "check", words("check", "rec"))
    write("tool", "call_every_kind",
          words("call", "rec", "7", "i32", "-5", "s16", "hi", "null", "intent", "action=demo"))
    write("tool", "call_intent", words("call", "caf\u00e9", "1", "intent", "data=x", "type=t",
                                       "launchFlags=12", "component=pkg/cls",
                                       "categories=a,b,c", "extra=1", ""))
    write("tool", "call_garbage", words("call", "garbage", "3"))
    write("tool", "call_missing_int", words("call", "rec", "1", "s16", "x", "i32"))
    write("tool", "call_unknown", words("call", "nobody", "1"))
    write("tool", "usage", words("-h"))


def bridge():
    # The far side's answers to the client's PING (id 1), LOOKUP (2),
    # LIST_ENTRIES (3) and TRANSACT_TO (4), in order and out of order; and
    # requests as the bridge reads them.
    ref = u32(1) + u32(4242) + u32(1000) + w_blob(b"svc-1")
    answers = [frame(REPLY, 1, u32(0)),
               frame(REPLY, 2, u32(0) + ref),
               frame(REPLY, 3, u32(0) + u32(0) + u32(1) + w_str("echo") + ref),
               frame(REPLY, 4, u32(0) + p_i32(3) + p_str("hi"))]
    write("bridge", "answers", b"".join(answers))
    write("bridge", "answers_reordered", answers[0] + answers[1] + answers[3] + answers[2])
    write("bridge", "failed_with_message", answers[0] + frame(REPLY, 2, u32(0xFFFFFFFE)) +
          frame(REPLY, 3, u32(0xFFFFFC17) + w_str("no such note")))
    request = p_token("quarnel.demo.IEcho") + p_i32(7)
    write("bridge", "transact_to", frame(TRANSACT_TO, 5, w_blob(b"svc-1") + u32(4242) + u32(500) +
                                         u32(1) + u32(7) + u32(0) + request))
    write("bridge", "requests", frame(PING, 1) + frame(LOOKUP, 2, w_str("echo")) +
          frame(REGISTER, 3, u32(1) + w_str("x") + w_blob(b"svc-1")) + frame(TRANSACT, 4, u32(1) * 3))
    # Calls left outstanding at the silent registry and endpoint, then a
    # frame the bridge refuses.
    write("bridge", "outstanding", frame(PING, 1) + frame(TRANSACT_TO, 2, w_blob(b"endpoint") + u32(1) +
                                                          u32(0) + u32(1) + u32(7) + u32(0) + request) +
          frame(LOOKUP, 3, w_str("echo")) + frame(REPLY, 4, u32(0)))
    # The session made the silent endpoint's connection: its frames pass,
    # until a RELEASE one byte short ends the bridge.
    write("bridge", "connected", frame(PING, 1) + frame(CONNECT, 2, w_blob(b"endpoint") + u32(1)) +
          frame(TRANSACT, 1, u32(0x80000001) + u32(7) + u32(0) + request) +
          frame(RELEASE, 0, u32(0x80000001) + u32(1)) + frame(REPLY, 1, u32(0)) +
          frame(RELEASE, 0, u32(0x80000001) + b"\1\0\0"))


def watch():
    # What a watch's client reads: the REPLY to its WATCH (id 2), then
    # events; a refusal; and a stream that breaks off inside a frame.
    ref = u32(1) + u32(4242) + u32(1000) + w_blob(ENDPOINT)
    accepted = frame(REPLY, 2, u32(0))
    events = [frame(NAME_EVENT, 2, u32(1) + w_str("echo") + ref),
              frame(NAME_EVENT, 2, u32(4)),
              frame(NAME_EVENT, 2, u32(2) + w_str("kv") + ref),
              frame(NAME_EVENT, 2, u32(3) + w_str("echo") + ref)]
    write("watch", "current_names", accepted + b"".join(events))
    write("watch", "dropped", accepted + events[2] + frame(NAME_EVENT, 2, u32(5)))
    write("watch", "refused", frame(REPLY, 2, u32(0xFFFFFFA9)))
    write("watch", "cut", accepted + events[0][:30])


def idl():
    # The interface files of the tree, as written.
    root = os.path.dirname(HERE)
    for path in ["demo-services/counter.qidl", "demo-services/kv.qidl",
                 "examples/hello-service/hello.qidl", "examples/notes-service/notes.qidl",
                 "tests/unit/idl/all_types.qidl"]:
        with open(os.path.join(root, path), "rb") as f:
            write("idl", os.path.basename(path), f.read())
    write("idl", "object_param", b"interface a.I {\n    1: m(peer: object<a.IPeer>);\n}\n")
    # Chains of records: eight levels are the most, nine are refused.
    def chain(levels):
        records = "    record R1 { x: i32; }\n" + "".join(
            "    record R%d { x: R%d; }\n" % (i, i - 1) for i in range(2, levels))
        return ("interface a.I {\n%s    1: m(x: R%d);\n}\n" % (records, levels - 1)).encode()
    write("idl", "record_chain_8", chain(8))
    write("idl", "record_chain_9", chain(9))
    # Requests of all_types.qidl: a code selector, a header flag (0: put the
    # header first), then the values.
    outer = p_i64(-1) + p_i32(-2) + p_str("n") + p_i32(1) + p_i32(2) + p_str("ab") + p_str("") \
        + p_i32(1) + p_i32(0) + p_i32(0)
    echo = p_i32(7) + p_i64(8) + p_i32(1) + p_str("text") + p_i32(-1) + p_i32(1) + outer \
        + p_i32(2) + p_i32(1) + p_i32(5) + p_i32(0)
    write("idl_dispatch", "echo", b"\x00\x00" + echo)
    write("idl_dispatch", "echo_maybe", b"\x00\x00" + echo.replace(p_i32(1) + p_str("text") + p_i32(-1),
                                                                   p_i32(1) + p_str("text") + p_str("m"), 1))
    write("idl_dispatch", "later", b"\x01\x00" + p_i32(21))
    write("idl_dispatch", "nothing", b"\x02\x00")
    write("idl_dispatch", "no_header", b"\x02\x01" + p_i32(1))


def ctl():
    # quarnelctl's values of all_types.qidl: a selector (lowest bit 0: a
    # reply, 1: JSON arguments; then the method: 0 echo, 1 later, 2
    # nothing), then the reply's data or the JSON text. echo's results have
    # the types of its parameters, so a request's values are a reply.
    outer = p_i64(-1) + p_i32(-2) + p_str("n") + p_i32(1) + p_i32(2) + p_str("ab") + p_str("") \
        + p_i32(1) + p_i32(0) + p_i32(0)
    echo = p_i32(7) + p_i64(8) + p_i32(1) + p_str("text") + p_i32(-1) + p_i32(1) + outer \
        + p_i32(2) + p_i32(1) + p_i32(5) + p_i32(0)
    write("ctl", "reply_echo", b"\x00" + echo)
    write("ctl", "reply_later", b"\x02" + p_i32(21))
    write("ctl", "arguments_echo", b"\x01" + b'{"number": -5, "big": "9007199254740993", "flag": true, '
          b'"text": "t\\u00e9", "maybe": null, "colour": "BLUE", "outer": {"big": 1, "colour": 0, '
          b'"note": "n", "inner": {"flag": false, "names": ["ab"]}, "more": [{"flag": true, "names": []}]}, '
          b'"grid": [[1, 2], []]}')
    write("ctl", "arguments_later", b"\x03" + b'{"value": 4}')
    # Nesting past the bound, and a key given twice.
    write("ctl", "arguments_deep", b"\x01" + b'{"grid": ' + b"[" * 4000 + b"]" * 4000 + b"}")
    write("ctl", "arguments_twice", b"\x03" + b'{"value": 4, "value": 5}')

def passing():
    # A count of RELEASE bodies (reference, count), those bodies, then the
    # parcel data a peer sends: the fuzzer's side has passed its object 1.
    def obj(reference):
        return u32(4) + u32(reference)
    bit = 0x80000000
    write("passing", "owner_objects", b"\x00" + obj(bit | 1) + obj(bit | 2) + obj(bit | 1))
    write("passing", "passed_back", b"\x00" + p_i32(7) + obj(1) + p_null())
    write("passing", "released_then_back", b"\x01" + u32(bit | 1) + u32(2) + obj(1))
    write("passing", "forged", b"\x00" + obj(5) + obj(bit | 9))
    write("passing", "string_then_object", b"\x00" + p_str("abc") + obj(bit | 3))


if __name__ == "__main__":
    parcels()
    frames()
    registry()
    tool()
    bridge()
    watch()
    idl()
    ctl()
    passing()
