#!/usr/bin/python3
"""tools/dev-server over real TLS: what it refuses in a telemetry report and
why, its answers to Range requests, a request with two Host headers or one
that does not parse, the server name it is asked for, and what --show --json
prints of what it stored; requests it cannot take (framing, encoding,
numbers, keys, header size) answered with their reason on a raw connection,
and many connections served at once.

Usage: dev_server_test.py   (prints "ok" at the end; exit status 1 on a failure)
"""
import base64
import http.client
import io
import json
import os
import pathlib
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SERVER = ROOT / "tools" / "dev-server"
CA = ROOT / "tools" / "dev-certs" / "dev-ca.pem"
HOST = "api.presence.test"
SERIAL = bytes([0x04, 0x53, 0x49, 0x4D, 0x00, 0x00, 0x07])
KEY = bytes(range(16))
KIND = "presence-detector.v2.0.0"
ACCEPT_JSON = f"application/vorla.{KIND}+json, text/vorla.{KIND}+plain"
ACCEPT_BINARY = f"application/vorla.{KIND}+octet-stream, text/vorla.{KIND}+plain"
NFC = bytes(i % 251 for i in range(2048))
# Seconds the server waits for the rest of a request (its --timeout).
TIMEOUT = 2
AUTH = "AUTHORIZATION: VORLA " + base64.b64encode(KEY).decode()

# A report as the device sends it, key for key.
REPORT = [
    ("Temperature", 21.5), ("Humidity", 38.25), ("FWv", "1.3.2.152"), ("Vbat_0", 2.9),
    ("Vbat_1", 2.875), ("Uptime", 12), ("Proctime", 2345), ("DHCPtime", 812),
    ("ServTime", 1460), ("APConnectTime", 790), ("RSSI", -61), ("MACdis", "00:0b:57:01:02:03"),
    ("MACap", "02:00:5e:10:ab:cd"), ("NFCVer", 1), ("NFCSum", "0x0badcafe"), ("HwV", "2.5"),
    ("ResetReason", 11), ("backoff", 3), ("realTimeClock", 2400), ("mspVersion", "v0.10.5"),
    ("mspRtc", 1700000123), ("usbOn", 1), ("Vcc_0", 3.0), ("Vcc_1", 2.99),
]


def report(**changes):
    """The report's text with some values replaced by raw JSON text."""
    parts = []
    for key, value in REPORT:
        text = changes.pop(key) if key in changes else json.dumps(value)
        parts.append(f'"{key}":{text}')
    assert not changes, changes
    return ("{" + ",".join(parts) + "}").encode()


class OneRead:
    """What one read from a socket returned, as a socket to parse a reply from."""

    def __init__(self, data):
        self.data = data

    def makefile(self, *args):
        return io.BytesIO(self.data)


class DevServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        data = pathlib.Path(cls.dir.name)
        tag = bytearray(2048)
        tag[:7] = SERIAL
        tag[68 * 16:68 * 16 + 16] = KEY
        (data / "tags").mkdir()
        (data / "tags" / "device.bin").write_bytes(bytes(tag))
        device = data / "devices" / SERIAL.hex()
        device.mkdir(parents=True)
        (device / "nfc.bin").write_bytes(NFC)
        cls.data = data
        cls.log_path = data / "server.log"
        ready = data / "port"
        # A simulator state directory that the simulator has not made yet is
        # taken as a tag to come.
        with open(cls.log_path, "wb") as log:
            cls.proc = subprocess.Popen(
                ["/usr/bin/python3", str(SERVER), "--port", "0", "--data", str(data),
                 "--ready-file", str(ready), "--tag", str(data / "state-to-come"),
                 "--timeout", str(TIMEOUT)],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        for _ in range(200):
            if ready.exists():
                cls.port = int(ready.read_text())
                break
            time.sleep(0.025)
        else:
            cls.proc.kill()
            raise AssertionError("dev-server did not start: " + cls.log_path.read_text())
        cls.context = ssl.create_default_context(cafile=str(CA))

    @classmethod
    def tearDownClass(cls):
        cls.proc.send_signal(signal.SIGTERM)
        cls.proc.wait(timeout=10)
        cls.dir.cleanup()

    def exchange(self, head, body=b"", server_name=HOST):
        """Sends one raw request; (status, headers, body) of the reply."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as raw:
            context = self.context
            if server_name is None:
                context = ssl.create_default_context(cafile=str(CA))
                context.check_hostname = False
            with context.wrap_socket(raw, server_hostname=server_name) as s:
                s.sendall(head + body)
                reply = http.client.HTTPResponse(s)
                reply.begin()
                return reply.status, reply.headers, reply.read()

    def head(self, method, resource, body=b"", extra=(), hosts=(HOST,)):
        """A request head as the device writes it."""
        accept = ACCEPT_BINARY if method == "GET" and resource != "action-plan" else ACCEPT_JSON
        lines = [f"{method} /api/devices/{SERIAL.hex()}/{resource} HTTP/1.1",
                 "Connection: keep-alive"] + [f"Host: {h}" for h in hosts] + [
                 f"ACCEPT: {accept}", "AUTHORIZATION: VORLA " + base64.b64encode(KEY).decode()]
        lines += list(extra)
        if method == "POST":
            lines.append(f"Content-Length: {len(body)}")
        return ("\r\n".join(lines) + "\r\n\r\n").encode()

    def request(self, method, resource, body=b"", extra=(), hosts=(HOST,)):
        return self.exchange(self.head(method, resource, body, extra, hosts), body)

    def log_since(self, mark):
        # The server writes its line before it answers.
        return self.log_path.read_text()[mark:]

    def test_telemetry_values_are_checked_for_kind_and_range(self):
        cases = [
            ("as the device sends it", {}, None),
            ("a reset cause spelled with a letter", {"ResetReason": '"1a"'}, None),
            ("no climate values", "omit", None),
            ("bare nan", {"Vbat_0": "nan"}, "logs body is not JSON"),
            ("nan supply voltage", {"Vcc_1": "nan"}, "logs body is not JSON"),
            ("NaN", {"Vcc_0": "NaN"}, "logs body is not JSON"),
            ("inf", {"Vbat_1": "inf"}, "logs body is not JSON"),
            ("Infinity", {"Vbat_1": "Infinity"}, "logs body is not JSON"),
            ("a number too large for a float", {"Vcc_0": "1e999"}, "Vcc_0 inf is out of range"),
            ("a negative voltage", {"Vbat_0": "-0.5"}, "Vbat_0 -0.5 is out of range"),
            ("a voltage as a string", {"Vbat_0": '"2.9"'}, "Vbat_0 '2.9' is not a number"),
            ("a flag as a boolean", {"usbOn": "true"}, "usbOn True is not a number"),
            ("a fraction of a millisecond", {"Proctime": "1.5"}, "Proctime 1.5 is not a whole"),
            ("a time below 0", {"Uptime": "-1"}, "Uptime -1 is out of range"),
            ("a back-off past a byte", {"backoff": "256"}, "backoff 256 is out of range"),
            ("RSSI past a signed byte", {"RSSI": "-129"}, "RSSI -129 is out of range"),
            ("upper-case MAC", {"MACdis": '"00:0B:57:01:02:03"'}, "MACdis '00:0B:57"),
            ("short checksum", {"NFCSum": '"0xbadcafe"'}, "NFCSum '0xbadcafe' is not a string"),
            ("reset cause of decimal digits quoted", {"ResetReason": '"11"'},
             "ResetReason '11' is not the hexadecimal digits"),
            ("reset cause below 0", {"ResetReason": "-1"}, "ResetReason -1 is not the hexadecimal"),
            ("reset cause bare hex", {"ResetReason": "1a"}, "logs body is not JSON"),
            ("humidity above 100 %", {"Humidity": "100.5"}, "Humidity 100.5 is out of range"),
            ("a version of another form", {"mspVersion": '"0.10.5"'}, "mspVersion '0.10.5'"),
        ]
        for what, changes, reason in cases:
            with self.subTest(what):
                if changes == "omit":
                    body = report().replace(b'"Temperature":21.5,"Humidity":38.25,', b"")
                else:
                    body = report(**changes)
                mark = len(self.log_path.read_text())
                status, _, text = self.request("POST", "logs", body)
                if reason is None:
                    self.assertEqual(status, 200, text)
                    continue
                self.assertEqual(status, 400)
                self.assertIn(reason, text.decode())
                self.assertIn(f"REJECTED POST /api/devices/{SERIAL.hex()}/logs: ", self.log_since(mark))
                self.assertIn(reason, self.log_since(mark))

    def test_telemetry_keys_come_in_the_devices_order(self):
        body = report().replace(b'"Vbat_0":2.9,"Vbat_1":2.875', b'"Vbat_1":2.875,"Vbat_0":2.9')
        status, _, text = self.request("POST", "logs", body)
        self.assertEqual(status, 400)
        self.assertIn("not in the order", text.decode())
        status, _, text = self.request("POST", "logs", report()[:-1] + b',"extra":1}')
        self.assertEqual(status, 400)
        self.assertIn("unknown keys ['extra']", text.decode())

    def test_a_range_is_answered_with_206_and_the_part_asked_for(self):
        n = len(NFC)
        cases = [
            (None, 200, None, NFC),
            ("bytes=0-", 206, f"bytes 0-{n - 1}/{n}", NFC),
            ("bytes=10-19", 206, f"bytes 10-19/{n}", NFC[10:20]),
            ("bytes=2000-4000", 206, f"bytes 2000-{n - 1}/{n}", NFC[2000:]),
            ("bytes=-5", 206, f"bytes {n - 5}-{n - 1}/{n}", NFC[-5:]),
            ("bytes=5000-", 416, f"bytes */{n}", b""),
            # Ranges that are not one valid byte range are ignored.
            ("bytes=9-3", 200, None, NFC),
            ("items=0-", 200, None, NFC),
            ("bytes=0-1,4-5", 200, None, NFC),
        ]
        for range_header, status, content_range, body in cases:
            with self.subTest(range_header):
                extra = [f"Range: {range_header}"] if range_header else []
                got_status, headers, got = self.request("GET", "nfc", extra=extra)
                self.assertEqual(got_status, status)
                self.assertEqual(headers.get("Content-Range"), content_range)
                self.assertEqual(got, body)
        # The action plan too; a POST is answered as usual.
        status, headers, got = self.request("GET", "action-plan", extra=["Range: bytes=0-"])
        self.assertEqual((status, headers.get("Content-Range")), (206, f"bytes 0-{len(got) - 1}/{len(got)}"))
        self.assertEqual(json.loads(got), {"sleepDuration": 300, "actionIds": []})
        status, headers, _ = self.request("POST", "peripherals", b'{"actionDone":true}',
                                          extra=["Range: bytes=0-"])
        self.assertEqual((status, headers.get("Content-Range")), (200, None))

    def test_a_second_host_header_is_refused(self):
        mark = len(self.log_path.read_text())
        status, _, text = self.request("GET", "nfc", hosts=(HOST, HOST))
        self.assertEqual(status, 400)
        self.assertIn("2 Host headers, expected exactly one", text.decode())
        self.assertIn("REJECTED GET", self.log_since(mark))
        self.assertEqual(self.request("GET", "nfc", hosts=())[0], 400)

    def test_requests_the_handler_refuses_itself_are_logged_with_the_reason(self):
        mark = len(self.log_path.read_text())
        status, _, _ = self.exchange(b"GET a b HTTP/1.1\r\n\r\n")
        self.assertEqual(status, 400)
        self.assertIn("REJECTED from 127.0.0.1: code 400, message Bad request syntax "
                      "('GET a b HTTP/1.1')", self.log_since(mark))
        mark = len(self.log_path.read_text())
        status, _, _ = self.exchange(f"PUT / HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
        self.assertEqual(status, 501)
        self.assertIn("REJECTED from 127.0.0.1: code 501, message Unsupported method ('PUT')",
                      self.log_since(mark))

    def test_a_reply_comes_in_one_record(self):
        # A head sent apart from its body holds the body back until the client
        # acknowledges the head (tens of milliseconds with a delayed
        # acknowledgement): each reply must leave in one write, which TLS 1.2
        # shows as one application-data record.
        cases = [("a tag image", (), 200, NFC),
                 ("a refusal with its reason", ("Host: x",), 400, None)]
        for name, extra, status, body in cases:
            with self.subTest(name):
                records, reply = self.records_of_reply(self.head("GET", "nfc", extra=extra))
                self.assertEqual(reply.status, status)
                if body is not None:
                    self.assertEqual(reply.read(), body)
                self.assertEqual(records, 1)

    def records_of_reply(self, head):
        """(application-data records the reply came in, the reply) over TLS 1.2."""
        context = ssl.create_default_context(cafile=str(CA))
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = context.wrap_bio(incoming, outgoing, server_hostname=HOST)
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as raw:
            received = bytearray()

            def pump():
                raw.sendall(outgoing.read())
                data = raw.recv(65536)
                if not data:
                    raise AssertionError("the server closed the connection")
                received.extend(data)
                incoming.write(data)

            while True:
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    pump()
            received.clear()
            tls.write(head)
            plain = bytearray()

            def whole():
                """True once plain holds a head and the body its Content-Length names."""
                end = plain.find(b"\r\n\r\n")
                length = re.search(rb"\r\nContent-Length: (\d+)", plain[:max(end, 0)])
                return end >= 0 and len(plain) >= end + 4 + int(length.group(1))

            while not whole():
                try:
                    plain.extend(tls.read(65536))
                except ssl.SSLWantReadError:
                    pump()
            records, at = 0, 0
            while at + 5 <= len(received):
                records += received[at] == 23  # application data
                at += 5 + int.from_bytes(received[at + 3:at + 5], "big")
            reply = http.client.HTTPResponse(OneRead(bytes(plain)))
            reply.begin()
            return records, reply

    def test_the_server_name_asked_for_is_logged(self):
        mark = len(self.log_path.read_text())
        self.assertEqual(self.request("GET", "nfc")[0], 200)
        self.assertRegex(self.log_since(mark), r"TLS connection from 127\.0\.0\.1:\d+ for "
                                               r"api\.presence\.test\n")
        mark = len(self.log_path.read_text())
        self.exchange(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", server_name=None)
        self.assertIn("without a server name", self.log_since(mark))

    def test_show_json_holds_what_was_stored(self):
        sent = report(Temperature="19.5")
        self.assertEqual(self.request("POST", "logs", sent)[0], 200)
        self.assertEqual(self.request("POST", "logs", report(RSSI="200"))[0], 400)
        self.assertEqual(self.request("POST", "nfc", b'{"actionDone":true}')[0], 200)
        plans = self.data / "devices" / SERIAL.hex() / "plans"
        plans.write_text('{"sleepDuration":60,"actionIds":[10]}\n\n!drop\n')
        self.addCleanup(plans.unlink)
        r = subprocess.run(["/usr/bin/python3", str(SERVER), "--data", str(self.data), "--show",
                            "--json"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        [device] = doc["devices"]
        self.assertEqual(device["serial"], SERIAL.hex())
        latest = device["telemetry"][-1]
        self.assertEqual(latest["body"], sent.decode())
        self.assertEqual(latest["report"], dict(REPORT, Temperature=19.5))
        self.assertEqual(device["actionsDone"][-1]["resource"], "nfc")
        self.assertEqual(device["plans"], ['{"sleepDuration":60,"actionIds":[10]}', "!drop"])
        refusal = doc["refused"][-1]
        self.assertEqual({k: refusal[k] for k in ("method", "status", "serial")},
                         {"method": "POST", "status": 400, "serial": SERIAL.hex()})
        self.assertIn("RSSI 200 is out of range -128..127", refusal["reason"])

    def test_pages_are_not_taken_for_api_requests(self):
        # The pages answer without the device's headers; a device's page for
        # a device the server does not know is 404; a refusal of a request
        # naming no device stands on the index page.
        self.exchange(b"GET /api/nothing HTTP/1.1\r\nHost: x\r\n\r\n")
        status, headers, body = self.exchange(b"GET /?from=bookmark HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual((status, headers["Content-Type"]), (200, "text/html; charset=utf-8"))
        self.assertIn(f"href='/devices/{SERIAL.hex()}'", body.decode())
        self.assertIn("no such path &#x27;/api/nothing&#x27;", body.decode())
        status, _, body = self.exchange(f"GET /devices/{SERIAL.hex()} HTTP/1.1\r\n\r\n".encode())
        self.assertEqual(status, 200)
        self.assertIn(f"<h1>Device {SERIAL.hex()}</h1>", body.decode())
        status, _, _ = self.exchange(b"GET /devices/0000000000000a HTTP/1.1\r\n\r\n")
        self.assertEqual(status, 404)


    def raw_connection(self):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        s = self.context.wrap_socket(raw, server_hostname=HOST)
        self.addCleanup(s.close)
        return s, s.makefile("rb")

    def test_requests_it_cannot_take_are_answered_with_the_reason(self):
        ack = b'{"actionDone":true}'
        long_line = "X-Filler: " + "a" * 70000
        many = [f"X-Header-{i}: {i}" for i in range(101)]
        cases = [
            # what, request, statuses of the replies, reason, the connection after
            ("a Content-Length that is not a number", post_head("peripherals", "abc") + ack,
             [400], "Content-Length 'abc' is not a number of bytes", "closed"),
            # str.isdigit() takes it, int() does not.
            ("a Content-Length of other digits", post_head("peripherals", "\u00b2") + ack,
             [400], "Content-Length '\u00b2' is not a number of bytes", "closed"),
            ("a negative Content-Length", post_head("peripherals", "-19") + ack,
             [400], "Content-Length '-19' is not a number of bytes", "closed"),
            ("two Content-Lengths", post_head("peripherals", 19, ["Content-Length: 19"]) + ack,
             [400], "2 Content-Length headers, expected at most one", "closed"),
            ("a body past the largest", post_head("logs", 5000) + b"x" * 5000,
             [400], "Content-Length 5000 is more than the 4096 bytes", "closed"),
            ("a chunked body", post_head("peripherals", None, ["Transfer-Encoding: chunked"])
             + b"13\r\n" + ack + b"\r\n0\r\n\r\n",
             [400], "Transfer-Encoding is not taken", "closed"),
            ("no Content-Length", post_head("peripherals"),
             [400], "POST without a Content-Length body", "kept"),
            ("a body shorter than announced", post_head("peripherals", 19) + ack[:5],
             [400], f"shorter than its Content-Length 19: no more came within {TIMEOUT} s",
             "closed"),
            # What follows the announced body is the next request.
            ("a body longer than announced", post_head("peripherals", 19) + ack + b"tail\r\n",
             [200, 400], "Bad request syntax ('tail')", "closed"),
            ("a report cut short by its Content-Length", post_head("logs", 40) + report()[:40],
             [400], "logs body is not JSON", "kept"),
            ("a byte that is not UTF-8", post("logs", report().replace(b'152"', b'152\xff"', 1)),
             [400], "logs body is not UTF-8", "kept"),
            ("a report in UTF-16", post("logs", report().decode().encode("utf-16")),
             [400], "logs body is not UTF-8", "kept"),
            ("presence in UTF-16", post("presence-status", presence().decode().encode("utf-16")),
             [400], "presence-status body is not UTF-8", "kept"),
            ("a presence time past 32 bits", post("presence-status", presence(clock="4294967296")),
             [400], "realTimeClock 4294967296 is out of range 0..4294967295", "kept"),
            ("a presence time past what the store holds",
             post("presence-status", presence(since="1" + "0" * 30)),
             [400], "occurrences realTimeClock 1" + "0" * 30 + " is out of range", "kept"),
            ("a presence time as a boolean", post("presence-status", presence(clock="true")),
             [400], "realTimeClock True is not a whole number", "kept"),
            ("an occurrence time as a boolean", post("presence-status", presence(since="false")),
             [400], "occurrences realTimeClock False is not a whole number", "kept"),
            ("presence as a number", post("presence-status", presence(present="1")),
             [400], "isPresent 1 is not a boolean", "kept"),
            ("a reset cause of nine digits", post("logs", report(ResetReason="123456789")),
             [400], "ResetReason 123456789 is not the hexadecimal digits", "kept"),
            ("a presence key given twice",
             post("presence-status", presence().replace(b"{", b'{"realTimeClock":1,', 1)),
             [400], "key 'realTimeClock' given 2 times", "kept"),
            ("a report key given twice", post("logs", report()[:-1] + b',"FWv":"1.3.2.152"}'),
             [400], "not in the order", "kept"),
            ("a report inside an array", post("logs", b"[" + report() + b"]"),
             [400], "logs body is not an object", "kept"),
            ("an array of numbers as a report", post("logs", b"[1]"),
             [400], "logs body is not an object", "kept"),
            ("an occurrence nested one level more",
             post("presence-status", presence().replace(b"[", b"[[").replace(b"]", b"]]")),
             [400], "presence body does not have the presence form", "kept"),
            ("a body nested past the parser's depth", post("presence-status", b"[" * 3000),
             [400], "presence body is not JSON: nested too deeply", "kept"),
            ("a header line past 64 KiB", get_head("nfc", [long_line]),
             [431], "code 431, message Line too long", "closed"),
            ("more than 100 headers", get_head("nfc", many),
             [431], "code 431, message Too many headers", "closed"),
        ]
        for what, data, statuses, reason, after in cases:
            with self.subTest(what):
                mark = len(self.log_path.read_text())
                s, f = self.raw_connection()
                s.sendall(data)
                got = [read_reply(f) for _ in statuses]
                self.assertEqual([r[0] for r in got], statuses)
                log = self.log_since(mark)
                self.assertRegex(log, r"REJECTED (from 127\.0\.0\.1|(POST|GET) /api)")
                self.assertIn(reason, log)
                if statuses[-1] == 400 and "code 400" not in log:
                    self.assertIn(reason, got[-1][2].decode("utf-8", "replace"))
                if after == "kept":
                    s.sendall(get_head("nfc"))
                    self.assertEqual(read_reply(f)[:3:2], (200, NFC))
                else:
                    self.assertIsNone(read_reply(f))
        # Nothing of what was refused was stored.
        r = subprocess.run(["/usr/bin/python3", str(SERVER), "--data", str(self.data), "--show",
                            "--json"], capture_output=True, text=True, timeout=30)
        presence_rows = json.loads(r.stdout)["devices"][0]["presence"]
        self.assertEqual([p for p in presence_rows if p["deviceClock"] != 5], [])

    def test_a_body_the_client_leaves_unfinished_is_refused_with_the_reason(self):
        mark = len(self.log_path.read_text())
        s, _ = self.raw_connection()
        s.sendall(post_head("peripherals", 19) + b'{"act')
        s.close()
        for _ in range(400):
            if "the connection ended" in self.log_since(mark):
                break
            time.sleep(0.025)
        self.assertIn(f"REJECTED POST /api/devices/{SERIAL.hex()}/peripherals: body of 5 bytes, "
                      "shorter than its Content-Length 19: the connection ended",
                      self.log_since(mark))

    def test_a_tag_that_changes_is_read_again(self):
        serial = bytes([0x04, 0x53, 0x49, 0x4D, 0x00, 0x00, 0x08])
        path = self.data / "tags" / "changing.bin"
        self.addCleanup(path.unlink)

        def plan_status(key):
            head = (f"GET /api/devices/{serial.hex()}/action-plan HTTP/1.1\r\nConnection: "
                    f"keep-alive\r\nHost: {HOST}\r\nACCEPT: {ACCEPT_JSON}\r\nAUTHORIZATION: "
                    f"VORLA {base64.b64encode(key).decode()}\r\n\r\n")
            return self.exchange(head.encode())[0]

        for key in (b"first-api-key-01", b"second-api-key-2"):
            tag = bytearray(2048)
            tag[:7] = serial
            tag[68 * 16:68 * 16 + 16] = key
            path.write_bytes(bytes(tag))
            self.assertEqual(plan_status(key), 200, key)
        self.assertEqual(plan_status(b"first-api-key-01"), 401)

    def test_a_fault_of_the_server_is_answered_with_500_and_its_reason(self):
        plans = self.data / "devices" / SERIAL.hex() / "plans"
        plans.write_text("!status two\n")
        self.addCleanup(plans.unlink)
        mark = len(self.log_path.read_text())
        status, _, text = self.request("GET", "action-plan")
        self.assertEqual(status, 500)
        self.assertIn("ValueError(\"invalid literal for int() with base 10: 'two'\")", text.decode())
        self.assertIn(f"SERVER FAULT GET /api/devices/{SERIAL.hex()}/action-plan: ValueError",
                      self.log_since(mark))
        self.assertEqual(self.request("GET", "action-plan")[0], 206 - 6)

    def test_many_connections_are_served_at_once(self):
        # Every client holds its connection open until all are connected: a
        # server that takes one connection at a time never gets past the
        # first. Each then posts a report of its own.
        n = 40
        barrier = threading.Barrier(n, timeout=30)
        results = [None] * n

        def client(i):
            try:
                s, f = self.raw_connection()
                s.sendall(get_head("nfc"))
                first = read_reply(f)[0]
                barrier.wait()
                s.sendall(post("logs", report(Uptime=str(100000 + i))))
                results[i] = (first, read_reply(f)[0])
            except Exception as e:  # reported below, per client
                results[i] = repr(e)

        threads = [threading.Thread(target=client, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [(200, 200)] * n)
        r = subprocess.run(["/usr/bin/python3", str(SERVER), "--data", str(self.data), "--show",
                            "--json"], capture_output=True, text=True, timeout=30)
        uptimes = {t["report"]["Uptime"] for t in json.loads(r.stdout)["devices"][0]["telemetry"]}
        self.assertLessEqual(set(range(100000, 100000 + n)), uptimes)


def get_head(resource, extra=()):
    lines = [f"GET /api/devices/{SERIAL.hex()}/{resource} HTTP/1.1", "Connection: keep-alive",
             f"Host: {HOST}", f"ACCEPT: {ACCEPT_BINARY}", AUTH, *extra]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def post_head(resource, length=None, extra=()):
    """A POST's head as the device sends it, with `length` as its
    Content-Length (none when None) and the extra header lines."""
    lines = [f"POST /api/devices/{SERIAL.hex()}/{resource} HTTP/1.1", "Connection: keep-alive",
             f"Host: {HOST}", f"ACCEPT: {ACCEPT_JSON}", AUTH, *extra]
    if length is not None:
        lines.append(f"Content-Length: {length}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def post(resource, body):
    return post_head(resource, len(body)) + body


def presence(clock="5", present="true", since="3"):
    """A presence report's text with its values as raw JSON text."""
    return (f'{{"realTimeClock":{clock},"occurrences":[{{"isPresent":{present},'
            f'"realTimeClock":{since}}}]}}').encode()


def read_reply(f):
    """(status, headers, body) of the next reply on the connection's file f;
    None when the server has ended the connection."""
    line = f.readline()
    if not line:
        return None
    status = int(line.split()[1])
    headers = {}
    while (h := f.readline()) not in (b"\r\n", b""):
        name, _, value = h.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, f.read(int(headers.get("content-length", 0)))


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=1).result
    if not result.wasSuccessful():
        sys.exit(1)
    print("ok")
