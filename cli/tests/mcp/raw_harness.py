"""fakton-cli mcp over raw pipes: what an SDK client never sends or cannot see."""

import json
import os
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

CLI = os.environ["FAKTON_CLI"]
SEED = os.environ["FAKTON_TEST_SEED"]
CLOSED = "http://127.0.0.1:9"

COMPANY_SQL = ("INSERT INTO company_config (company_name, nip, is_active, ksef_environment) "
               "VALUES ('Firma', '5260250274', 1, 'test')")
INVOICE_SQL = ("INSERT INTO invoices (company_id, invoice_number, issue_date, sale_date, direction, ksef_status, "
               "contractor_name, contractor_tax_id_type, contractor_country_code, currency_code, net_total, "
               "vat_total, gross_total) VALUES ((SELECT max(id) FROM company_config), 'FV/1', '2026-03-10', "
               "'2026-03-10', 'issued', 'draft', 'ACME', 'NIP', 'PL', 'PLN', 100, 23, 123)")


def initialize(request_id, version):
    return {"jsonrpc": "2.0", "id": request_id, "method": "initialize",
            "params": {"protocolVersion": version, "capabilities": {}, "clientInfo": {"name": "raw", "version": "1"}}}


def call(request_id, name, arguments):
    return {"jsonrpc": "2.0", "id": request_id, "method": "tools/call",
            "params": {"name": name, "arguments": arguments}}


class Machine:
    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="fakton-mcp-raw-")
        self.data_dir = os.path.join(self.home, "data", "pl.quell.fakton")
        for d in (self.data_dir, os.path.join(self.home, "tmp")):
            os.makedirs(d)
        self.ids = json.loads(subprocess.check_output([SEED, self.data_dir, "test", COMPANY_SQL, INVOICE_SQL]))

    def env(self):
        env = dict(os.environ)
        env.update(HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.home, "config"), XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                   TMPDIR=os.path.join(self.home, "tmp"), FAKTON_NBP_BASE_URL=CLOSED,
                   FAKTON_COMPANY_LOOKUP_URL=CLOSED, FAKTON_WHITELIST_BASE_URL=CLOSED)
        for e in ("TEST", "DEMO", "PRODUCTION"):
            env["FAKTON_KSEF_API_HOST_" + e] = CLOSED
        return env

    def start(self):
        return Server(subprocess.Popen([CLI, "--env", "test", "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, env=self.env()))

    def remove(self):
        shutil.rmtree(self.home, ignore_errors=True)


class Server:
    def __init__(self, process):
        self.process = process
        self.buffer = b""

    def send(self, message):
        raw = message if isinstance(message, bytes) else json.dumps(message).encode()
        self.process.stdin.write(raw + b"\n")
        self.process.stdin.flush()

    def read(self, timeout=10.0):
        """The next line of standard output as JSON, or None when none came in time."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.process.stdout.fileno(), 1 << 16)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def end(self):
        """Closes standard input: (exit status, the rest of stdout, stderr)."""
        self.process.stdin.close()
        rest = self.process.stdout.read()
        err = self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.wait(timeout=30), self.buffer + rest, err.decode()


class SilentDaemon:
    """A daemon stand-in that takes the connection and never answers."""

    def __init__(self, data_dir):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.held = []
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()
        info = {"pid": os.getpid(), "version": "0.19.1", "started_at": "2026-03-01T10:00:00.000Z",
                "port": self.socket.getsockname()[1], "token": "cd" * 32}
        path = os.path.join(data_dir, "daemon.json")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            json.dump(info, f)

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.socket.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.stopped = True
        self.socket.close()
        for conn in self.held:
            conn.close()


class RawProtocol(unittest.TestCase):
    def setUp(self):
        self.machine = Machine()
        self.company_id, self.invoice_id = self.machine.ids

    def tearDown(self):
        self.machine.remove()

    def test_protocol_versions(self):
        server = self.machine.start()
        cases = [("2024-11-05", "2024-11-05"), ("2025-03-26", "2025-03-26"), ("2025-06-18", "2025-06-18"),
                 ("2025-11-25", "2025-11-25"), ("2026-07-28", "2026-07-28"), ("1999-01-01", "2026-07-28")]
        for i, (asked, answered) in enumerate(cases):
            server.send(initialize(i, asked))
            reply = server.read()
            self.assertEqual(reply["id"], i)
            self.assertEqual(reply["result"]["protocolVersion"], answered, asked)
        self.assertEqual(server.end()[0], 0)

    def test_ping_is_not_held_behind_a_slow_write(self):
        daemon = SilentDaemon(self.machine.data_dir)
        try:
            server = self.machine.start()
            server.send(initialize(0, "2025-06-18"))
            server.read()
            # The write's notice waits out its 500 ms on the daemon that never answers.
            server.send(call(1, "mark_invoice_paid", {"id": self.invoice_id, "is_paid": True}))
            server.send({"jsonrpc": "2.0", "id": 2, "method": "ping"})
            self.assertEqual(server.read(), {"jsonrpc": "2.0", "id": 2, "result": {}})
            written = server.read()
            self.assertEqual(written["id"], 1)
            self.assertFalse(written["result"]["isError"])
            self.assertEqual(server.end()[0], 0)
        finally:
            daemon.close()

    def test_a_cancelled_call_gets_no_answer(self):
        daemon = SilentDaemon(self.machine.data_dir)
        try:
            server = self.machine.start()
            server.send(initialize(0, "2025-06-18"))
            server.read()
            server.send(call(7, "mark_invoice_paid", {"id": self.invoice_id, "is_paid": True}))
            server.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 7}})
            server.send({"jsonrpc": "2.0", "id": 8, "method": "ping"})
            self.assertEqual(server.read()["id"], 8)
            status, rest, _ = server.end()
            self.assertEqual(status, 0)
            self.assertEqual(rest, b"")
        finally:
            daemon.close()

    def test_lines_that_are_no_call(self):
        server = self.machine.start()
        server.send(initialize(0, "2025-06-18"))
        server.read()
        cases = [
            (b"not json", None, -32700),
            (b"[" + json.dumps({"jsonrpc": "2.0", "id": 3, "method": "ping"}).encode() + b"]", None, -32600),
            (b'{"jsonrpc":"2.0","id":4,"id":5,"method":"ping"}', None, -32600),
            (b'{"jsonrpc":"1.0","id":6,"method":"ping"}', 6, -32600),
            (json.dumps({"jsonrpc": "2.0", "id": 9, "method": "prompts/get"}).encode(), 9, -32601),
            # Lines that cannot be read as JSON text: one reply each, with the id null.
            (b'{"jsonrpc":"2.0","id":20,"method":"ping","x":"\xff\xfe"}', None, -32700),
            (b'{"jsonrpc":"2.0","id":21,"method":"ping","x":"\xc3"}', None, -32700),
            (b'{"jsonrpc":"2.0","id":22,"method":"ping","x":' + b"[" * 100000 + b"]" * 100000 + b"}", None, -32700),
            (b"[" * 100000, None, -32700),
            (b'{"jsonrpc":"2.0","id":23,"method":"ping"\x00}', None, -32700),
            (json.dumps(call(25, "get_invoice", {"id": 1})).encode().replace(
                b'{"id": 1}', b'{"id": 1, "x": ' + b"[" * 5000 + b"]" * 5000 + b"}"), None, -32700),
        ]
        for line, request_id, code in cases:
            server.send(line)
            reply = server.read()
            self.assertEqual(reply["id"], request_id, line[:80])
            self.assertEqual(reply["error"]["code"], code, line[:80])
            if code == -32700:
                # What the line lacks, in Polish: the parser's own English stays out.
                message = reply["error"]["message"]
                self.assertTrue(message.startswith("Parse error: "), message)
                for english in ("syntax error", "parse error at", "unexpected", "invalid literal", "while parsing"):
                    self.assertNotIn(english, message, line[:80])
        server.send(b'{"jsonrpc":"2.0","id":10,"method":"tools/call",'
                    b'"params":{"name":"get_invoice","arguments":{"id":1,"id":2}}}')
        repeated = server.read()
        self.assertEqual(repeated["id"], 10)
        self.assertTrue(repeated["result"]["isError"])
        self.assertTrue(repeated["result"]["content"][0]["text"].startswith(
            "failed to deserialize parameters: Pole „id” podano dwa razy"))
        invoice = {"direction": "issued", "line_items": [], "currency_code": "PLN", "currency_code ": 1}
        text = json.dumps(call(11, "create_invoice", {"invoice": invoice})).replace('"currency_code ": 1',
                                                                                   '"currency_code": "EUR"')
        server.send(text.encode())
        nested = server.read()
        self.assertTrue(nested["result"]["isError"])
        self.assertIn("Pole „invoice.currency_code” podano dwa razy", nested["result"]["content"][0]["text"])
        self.assertEqual(server.end()[0], 0)

    def test_an_over_long_line_is_refused_and_serving_goes_on(self):
        server = self.machine.start()
        server.send(initialize(0, "2025-06-18"))
        server.read()
        filler = b" " * (16 << 20)
        server.send(b'{"jsonrpc":"2.0","id":1,"method":"ping"' + filler + b"}")
        refused = server.read(timeout=60)
        self.assertEqual(refused["id"], None)
        self.assertEqual(refused["error"]["code"], -32600)
        server.send({"jsonrpc": "2.0", "id": 2, "method": "ping"})
        self.assertEqual(server.read()["id"], 2)
        self.assertEqual(server.end()[0], 0)

    def test_input_ending_before_initialize_fails_the_start(self):
        status, out, err = self.machine.start().end()
        self.assertEqual(status, 1)
        self.assertEqual(out, b"")
        self.assertIn("Błąd serwera MCP: ", err)

    def test_input_ending_after_initialize_checkpoints_and_succeeds(self):
        server = self.machine.start()
        server.send(initialize(0, "2025-06-18"))
        server.read()
        server.send(call(1, "create_contractor", {"name": "Nowy"}))
        self.assertFalse(server.read()["result"]["isError"])
        wal = os.path.join(self.machine.data_dir, "fakton-test.db-wal")
        self.assertGreater(os.path.getsize(wal), 0)
        status, out, _ = server.end()
        self.assertEqual((status, out), (0, b""))
        self.assertTrue(not os.path.exists(wal) or os.path.getsize(wal) == 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
