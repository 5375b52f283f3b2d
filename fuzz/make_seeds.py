#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/seed-*: the
messages of each format as a sound peer sends them, cut in a few ways. Findings are kept
beside the seeds as finding-* files and are never rewritten here."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(bytes(data))


# ---- link messages: 512-byte blocks, 64-byte header, big-endian words ----
def be(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def block(kind, total, subtype=0, size1=0, size2=0, words=None):
    b = bytearray(512)
    b[0:4] = b"!BIN"
    for off, v in ((4, kind), (8, total), (12, 512), (16, 64), (20, size1), (24, size2),
                   (28, subtype)):
        b[off:off + 4] = be(v)
    for i in range(32):
        b[32 + i] = 32 + i
    for off, v in (words or {}).items():
        b[off:off + 4] = be(v)
    return b


def control(subtype, cmd, value=0, answer=0, extra=None):
    words = {68: cmd, 72: value, 192: answer}
    words.update(extra or {})
    return block(0, 512, subtype, 128, 128, words)


def video(kind, fw, fh, payload_len, sw=1080, sh=1920, orientation=0):
    words = {100: sw, 104: sh, 116: fw, 120: fh, 124: 565, 136: orientation, 140: 0}
    return block(kind, 512 + payload_len, 0, 0, 0, words) + bytes(
        (i * 7) & 0xFF for i in range(payload_len))


def app_data(payload):
    padded = (len(payload) + 511) // 512 * 512
    return block(3, 512 + padded, 1, 0, 0, {64: len(payload)}) + payload + bytes(
        padded - len(payload))


def upgrade_data(payload):
    padded = (len(payload) + 511) // 512 * 512
    return block(5, 512 + padded, 0, 0, 0, {64: len(payload)}) + payload


def adb_copy_answer(path):
    b = control(1, 18, 0, 1, {196: 1, 200: 0, 204: len(path)})
    b[208:208 + len(path)] = path
    return b


def link_seeds():
    session = (control(2, 1, 1, extra={80: 2}) + control(1, 3, 0, 1) +
               control(1, 2, 0, 0, {196: 0x02000000}) + control(1, 16, 0, 1) +
               video(1, 8, 4, 8 * 4 * 2) + video(1, 8, 4, 8 * 4 * 2, orientation=90) +
               app_data(b"hello app") + upgrade_data(b"upgrade bytes") +
               control(2, 4, 1) + control(2, 13, 5) + control(1, 10, 0, 1) +
               video(6, 16, 16, 16 * 16 * 2) + control(2, 1, 2))
    for cut in (0, 1, 64, 37):
        write("link_recv", "session-cut%d" % cut, bytes([cut]) + session)
    write("link_recv", "capture-mode1", bytes([0]) + control(2, 1, 1, extra={80: 1}) +
          adb_copy_answer(b"/data/local/tmp/kslink") + control(1, 5, 0, 1))
    bad = bytearray(control(1, 3, 0, 1))
    bad[40] ^= 0xFF
    write("link_recv", "bad-blocks", bytes([0]) + bad + block(8, 512) +
          block(3, 0xFFFFFFFF, 1, words={64: 0xFFFFFFF0}) + video(1, 5000, 5000, 16) +
          bytearray(b"XBIN") + bytes(508))
    write("link_recv", "oversized-frame", bytes([0]) + video(1, 4, 4, 4 * 4 * 8))


# ---- HID set-up: offsets, screen size, then the answers ----
def hid_seeds():
    head = struct.pack("<hhHH", 47, 58, 1080, 1920) + bytes([0x0F, 0xFF, 0x0F, 0xFF])
    write("hid_answers", "all-whole", head + bytes(80))
    write("hid_answers", "errors", head + bytes([1, 4, 0, 0, 1, 7, 2, 100, 3, 0xF7, 0xFF]) +
          bytes(60))
    write("hid_answers", "short-descriptor", head + bytes([0, 0, 2, 40, 0, 0]) + bytes(60))


# ---- ADB: 24-byte little-endian headers ----
def le(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def adb(cmd, arg0, arg1, payload=b""):
    c = struct.unpack("<I", cmd)[0]
    return (le(c) + le(arg0) + le(arg1) + le(len(payload)) + le(sum(payload)) +
            le(c ^ 0xFFFFFFFF) + payload)


CNXN = adb(b"CNXN", 0x01000000, 4096, b"device::ro.product.name=sim;ro.product.model=SimPhone;")


def adb_seeds():
    token = bytes(range(20))
    write("adb_auth", "cnxn", bytes([0]) + CNXN)
    write("adb_auth", "token-then-cnxn", bytes([0]) + adb(b"AUTH", 1, 0, token) + CNXN)
    write("adb_auth", "token-twice", bytes([1]) + adb(b"AUTH", 1, 0, token) +
          adb(b"AUTH", 1, 0, token) + CNXN)
    write("adb_auth", "small-max", bytes([0]) + adb(b"CNXN", 0x01000000, 1, b"device::"))

    # Two streams (host ids 1 and 2) answered in turn.
    streams = (CNXN + adb(b"OKAY", 7, 1) + adb(b"OKAY", 8, 2) + adb(b"WRTE", 7, 1, b"a\n") +
               adb(b"WRTE", 8, 2, b"b\n") + adb(b"OKAY", 7, 1) + adb(b"OKAY", 8, 2) +
               adb(b"CLSE", 7, 1) + adb(b"CLSE", 8, 2))
    for cut in (0, 3):
        write("adb_streams", "two-streams-cut%d" % cut, bytes([cut]) + streams)
    write("adb_streams", "unknown-stream", bytes([0]) + CNXN + adb(b"WRTE", 9, 5, b"x") +
          adb(b"CLSE", 9, 5) + adb(b"OKAY", 7, 1) + adb(b"FAIL", 0, 0))

    for room in (0, 1, 8, 255):
        write("adb_shell", "output-room%d" % room, bytes([room, 0]) + CNXN + adb(b"OKAY", 5, 1) +
              adb(b"WRTE", 5, 1, b"first line\n") + adb(b"WRTE", 5, 1, b"sec\0ond\n") +
              adb(b"WRTE", 5, 1, b"") + adb(b"CLSE", 5, 1))

    okay = adb(b"OKAY", 5, 1)
    stat_none = adb(b"WRTE", 5, 1, b"STAT" + le(0) + le(0) + le(0))
    push = (CNXN + okay + okay + stat_none + okay + okay + okay +
            adb(b"WRTE", 5, 1, b"OKAY" + le(0)) + okay + adb(b"CLSE", 5, 1))
    write("adb_sync", "push", bytes([0, 0]) + push)
    write("adb_sync", "push-fail", bytes([0, 0]) + CNXN + okay + okay + stat_none + okay +
          okay + okay + adb(b"WRTE", 5, 1, b"FAIL" + le(9) + b"no space!") + adb(b"CLSE", 5, 1))
    stat_file = adb(b"WRTE", 5, 1, b"STAT" + le(0o100644) + le(10) + le(1700000000))
    pull = (CNXN + okay + okay + stat_file + okay +
            adb(b"WRTE", 5, 1, b"DATA" + le(10) + b"0123456789" + b"DONE" + le(0)) +
            okay + adb(b"CLSE", 5, 1))
    write("adb_sync", "pull", bytes([1, 0]) + pull)
    write("adb_sync", "pull-fail", bytes([1, 0]) + CNXN + okay + okay + stat_file + okay +
          adb(b"WRTE", 5, 1, b"DATA" + le(4) + b"0123") +
          adb(b"WRTE", 5, 1, b"FAIL" + le(4) + b"gone") + adb(b"CLSE", 5, 1))


# ---- configuration, KSLINK_DEBUG, bitmaps, upgrade messages ----
def text_seeds():
    conf = (b"[global_cfg]\nversion=1.0\nmotorcycle_type=NULL\n\n[app_hu]\nlandscape_mode = 1\n"
            b"present_on_arrival=0\n[aoa_identify]\nmanufacturer=Brevant, Inc.\n")
    for section, key, room in ((b"global_cfg", b"version", 32), (b"app_hu", b"landscape_mode", 4),
                               (b"aoa_identify", b"manufacturer", 1), (b"none", b"x", 0)):
        write("cfg", (section + b"-" + key).decode(),
              bytes([len(section)]) + section + bytes([len(key)]) + key + bytes([room]) + conf)
    write("cfg", "crlf", bytes([1]) + b"a" + bytes([1]) + b"k" + bytes([8]) +
          b"[a]\r\nk=v\r\n[a]\r\nk2=w")
    for name, value in (("levels", b"kslink:31,aoa:16,hid:2"), ("one", b"UPG_HU:8"),
                        ("bad", b"kslink,:3,aoa:,x:y,,"), ("long", b"m" * 70 + b":1")):
        write("debug_env", name, value)


def bmp(width, height, pixel=lambda x, y: (x, y, x ^ y)):
    row = (width * 3 + 3) & ~3
    rows = b""
    for y in range(height):
        r = b"".join(bytes(pixel(x, y)) for x in range(width))
        rows += r + bytes(row - len(r))
    header = (b"BM" + le(54 + len(rows)) + le(0) + le(54) + le(40) + le(width) + le(height) +
              struct.pack("<HH", 1, 24) + le(0) + le(len(rows)) + le(2835) + le(2835) + le(0) +
              le(0))
    return header + rows


def bitmap_seeds():
    write("bitmap", "3x2", bmp(3, 2))
    write("bitmap", "1x1", bmp(1, 1))
    write("bitmap", "5x4", bmp(5, 4))
    write("bitmap", "cut", bmp(4, 4)[:60])


def upgrade_seeds():
    readers = [1, 3, 4, 2, 3, 1, 2, 2]  # the character that reads each queue

    def message(queue, event, param):
        body = le(readers[queue]) + le(readers[queue]) + le(event) + struct.pack("<i", param)
        return bytes([queue, len(body)]) + body

    write("upgrade", "events", b"".join(message(q, e, 1) for q in range(8) for e in (1, 9, 19)))
    write("upgrade", "package", message(1, 3, 0) + message(1, 5, 4096) + message(1, 4, 0))
    write("upgrade", "bad", bytes([4, 15]) + bytes(15) + message(0, 20, 0) + message(3, 5, -1) +
          bytes([2, 16]) + le(1) + le(4) + le(1) + le(0))


# ---- the simulated phone's parsers ----
def phonesim_seeds():
    touch_desc = bytes([0x05, 0x0D, 0x09, 0x04, 0xA1, 0x01, 0x09, 0x22, 0xA1, 0x02, 0x09, 0x42,
                        0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0x09, 0x32,
                        0x81, 0x02, 0x95, 0x06, 0x81, 0x03, 0x09, 0x51, 0x15, 0x00, 0x25, 0xFF,
                        0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x05, 0x01, 0x15, 0x00, 0x26, 0x37,
                        0x04, 0x75, 0x10, 0x09, 0x30, 0x81, 0x02, 0x09, 0x31, 0x26, 0x7F, 0x07,
                        0x81, 0x02, 0xC0, 0xC0])
    keys_desc = bytes([0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x0A, 0x23, 0x02, 0x0A, 0x24, 0x02,
                       0x0A, 0x40, 0x00, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x03, 0x81,
                       0x02, 0x75, 0x05, 0x95, 0x01, 0x81, 0x03, 0xC0])

    def req(r, value, index, data=b""):
        return bytes([r - 54]) + struct.pack("<HH", value, index) + bytes([len(data)]) + data

    seq = (req(54, 0, len(touch_desc)) + req(56, 0, 0, touch_desc[:40]) +
           req(56, 0, 40, touch_desc[40:]) + req(57, 0, 0, bytes([3, 1, 0x10, 0, 0x20, 0])) +
           req(57, 0, 0, bytes([0, 1, 0, 0, 0, 0])) + req(54, 1, len(keys_desc)) +
           req(56, 1, 0, keys_desc) + req(57, 1, 0, bytes([1])) + req(57, 1, 0, bytes([0])) +
           req(55, 1, 0))
    write("phonesim_hid", "touch-and-keys", seq)

    def event(kind, records):
        b = block(kind, 512, 0, 10 * len(records) + 10)
        b[64:66] = struct.pack(">H", len(records))
        at = 66
        for rec in records:
            b[at:at + 10] = struct.pack(">5H", *rec)
            at += 10
        b[at:at + 8] = be(1080) + be(1920)
        return b

    write("phonesim_link", "events", event(2, [(0x8000, 10, 20, 1, 0), (0x8002, 10, 20, 1, 0)]) +
          event(9, [(3, 1, 0, 0, 0)]) + control(1, 10, 1) + block(1, 512, 0, 128, 128))
    write("phonesim_link", "count-too-big", event(2, [(0x8001, 1, 2, 3, 4)] * 44)[:70])

    shell = adb(b"OPEN", 1, 0, b"shell:ls -l /data/local/tmp | grep x && echo \"$HOME\" > f 2>&1;"
                b" cat 'a b' * &\0")
    write("phonesim_adbd", "cnxn-open", bytes([63]) + CNXN + shell + adb(b"OKAY", 1, 2))
    write("phonesim_adbd", "pieces", bytes([4]) + CNXN + adb(b"OPEN", 2, 0, b"shell:${X}$?||(\0"))
    write("phonesim_adbd", "bad-sum", bytes([63]) + CNXN[:16] + le(0) + CNXN[20:])


# ---- assistant frames: ASCII, lengths in hex, CRC-16/XMODEM at the end ----
def crc16_xmodem(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def assistant_frame(module, command, fields=()):
    total = 24 + len(module) + len(command) + sum(8 + len(f) for f in fields)
    text = b"A6A600%08x%02x%s%02x%s%02x" % (total, len(module), module, len(command), command,
                                           len(fields))
    for f in fields:
        text += b"%08x%s" % (len(f), f)
    return text + b"%04x" % crc16_xmodem(text)


def assistant_seeds():
    link = b'{"D":0,"T":"s","V":"PYRSE"}'
    huinfo = (b'{"D":1,"T":"(sssss)","V":[{"D":0,"T":"s","V":"1.0"},{"D":0,"T":"s","V":"001"},'
              b'{"D":0,"T":"s","V":"233"},{"D":0,"T":"s","V":"101"},{"D":0,"T":"s","V":"{}"}]}')
    write("assistant_frame", "examples", bytes([5]) + assistant_frame(b"ASSISTANT", b"CONNECT_FAILURE") +
          b"A6A6000000002b09ASSISTANT0ADISCONNECT002fe8")
    write("assistant_frame", "fields", bytes([1]) + b"noise" + assistant_frame(b"QIVMAIN", b"LINK_SUCCESS", [link]) +
          assistant_frame(b"TOVERA_ASSISTANT", b"HUINFO", [huinfo]))
    write("assistant_frame", "bad-lengths", bytes([63]) + b"A6A600ffffffff01X01Y00" +
          assistant_frame(b"M", b"C", [b"xy"]).replace(b"00000002xy", b"7fffffffxy"))
    write("assistant_typed", "string", b'{"D":0,"T":"s","V":"ASSISTANT"}')
    write("assistant_typed", "int", b'{"D":0,"T":"i","V":1}')
    write("assistant_typed", "huinfo", huinfo)
    write("assistant_typed", "nested", b'{"d":1,"t":"(sv)","v":[{"D":0,"T":"s","V":"a"},'
          b'{"D":1,"T":"(sv)","V":[{"D":0,"T":"s","V":"b"},{"D":0,"T":"y","V":-3}]}]}')


if __name__ == "__main__":
    link_seeds()
    hid_seeds()
    adb_seeds()
    text_seeds()
    bitmap_seeds()
    upgrade_seeds()
    phonesim_seeds()
    assistant_seeds()
    sys.exit(0)
