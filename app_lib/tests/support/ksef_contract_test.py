#!/usr/bin/env python3
"""The exchange check itself: a recorded run passes, and each planted fault makes it fail.

    ksef_contract_test.py SPEC   (open-api.json)
"""

import copy
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ksef_contract  # noqa: E402

SPEC = sys.argv.pop(1) if len(sys.argv) > 1 else None
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ksef_contract_fixture.jsonl")

SEND = "POST /sessions/online/{referenceNumber}/invoices"
OPEN = "POST /sessions/online"
REDEEM = "POST /auth/token/redeem"
INVOICE = "GET /invoices/ksef/{ksefNumber}"
XADES = "POST /auth/xades-signature"
STATUS = "GET /sessions/{referenceNumber}/invoices/{invoiceReferenceNumber}"
LISTING = "GET /sessions/{referenceNumber}/invoices"
UPO = "GET /sessions/{referenceNumber}/invoices/ksef/{ksefNumber}/upo"
SESSION = "GET /sessions/{referenceNumber}"
METADATA = "POST /invoices/query/metadata"


def body_of(exchange):
    return json.loads(exchange["body"])


def set_body(exchange, value):
    exchange["body"] = json.dumps(value)
    exchange["headers"].pop("content-length", None)


def reply_of(exchange):
    return json.loads(exchange["reply_body"])


class ContractCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.contract = ksef_contract.Contract(SPEC)
        with open(FIXTURE, encoding="utf-8") as f:
            cls.recorded = [json.loads(line) for line in f if line.strip()]

    def run_of(self, plant=None, operation=None):
        exchanges = copy.deepcopy(self.recorded)
        if plant:
            target = next(e for e in exchanges if self.contract.operation_name(e) == operation)
            plant(target)
        problems, _ = self.contract.verdict(exchanges)
        return list(problems)

    def test_the_recorded_run_passes(self):
        self.assertEqual(self.run_of(), [])

    def test_each_planted_fault_fails_with_its_rule(self):
        def outside_root(e):
            e["target"] = e["target"].replace("/v2/", "/api/v2/", 1)

        def without_token(e):
            e["token"] = ""

        def access_token_for_redeem(e):
            e["token"] = "access"

        def wrong_encrypted_size(e):
            value = body_of(e)
            value["encryptedInvoiceSize"] += 1
            set_body(e, value)

        def wrong_invoice_size(e):
            value = body_of(e)
            value["invoiceSize"] += 16
            set_body(e, value)

        def wrong_content_hash(e):
            value = body_of(e)
            value["encryptedInvoiceHash"] = ksef_contract.sha256_b64(b"another document")
            set_body(e, value)

        def short_key(e):
            value = body_of(e)
            value["encryption"]["encryptedSymmetricKey"] = "AAAA"
            set_body(e, value)

        def stated_length_off(e):
            e["headers"]["content-length"] = str(int(e["headers"].get("content-length", len(e["body"]))) + 1)

        def without_content_type(e):
            e["headers"].pop("content-type", None)

        def reply_without_reference(e):
            value = reply_of(e)
            del value["referenceNumber"]
            e["reply_body"] = json.dumps(value)

        def scripted_reply_without_reference(e):
            reply_without_reference(e)
            e["scripted"] = True

        def reply_hash_off(e):
            e["reply_headers"]["x-ms-meta-hash"] = ksef_contract.sha256_b64(b"another document")

        def undeclared_status(e):
            e["status"] = 404

        def unsigned(e):
            start = e["body"].index("<ds:Signature")
            e["body"] = e["body"][:start] + e["body"][e["body"].index("</ds:Signature>") + len("</ds:Signature>"):]
            e["headers"].pop("content-length", None)

        def element_off_schema(e):
            e["body"] = e["body"].replace("<SubjectIdentifierType>certificateSubject<",
                                          "<SubjectIdentifierType>somebody<")
            e["headers"].pop("content-length", None)

        def plain_size_off(e):
            value = body_of(e)
            e["plain_size"] = value["invoiceSize"] - 1
            e["plain_sha256"] = value["invoiceHash"]

        def without_error_format(e):
            e["headers"].pop("x-error-format", None)

        def query_without_subject(e):
            value = body_of(e)
            del value["subjectType"]
            set_body(e, value)

        def page_size_off(e):
            e["target"] = e["target"].replace("pageSize=250", "pageSize=1000")

        def session_reply_without_status(e):
            value = reply_of(e)
            del value["status"]
            e["reply_body"] = json.dumps(value)

        def stored_invoice_without_number(e):
            value = reply_of(e)
            del value["invoices"][0]["ksefNumber"]
            e["reply_body"] = json.dumps(value)

        def plain_hash_off(e):
            value = body_of(e)
            e["plain_size"] = value["invoiceSize"]
            e["plain_sha256"] = ksef_contract.sha256_b64(b"another document")

        cases = [
            ("server root", SEND, outside_root, "rule 'root'"),
            ("document size against the decrypted document", SEND, plain_size_off, "rule 'plain'"),
            ("document hash against the decrypted document", SEND, plain_hash_off, "rule 'plain'"),
            ("missing token", SEND, without_token, "rule 'security'"),
            ("token of the wrong kind", REDEEM, access_token_for_redeem, "rule 'security'"),
            ("encrypted size", SEND, wrong_encrypted_size, "rule 'length'"),
            ("document size", SEND, wrong_invoice_size, "rule 'length'"),
            ("content hash", SEND, wrong_content_hash, "rule 'hash'"),
            ("key length", OPEN, short_key, "rule 'length'"),
            ("Content-Length", SEND, stated_length_off, "rule 'length'"),
            ("missing header", SEND, without_content_type, "rule 'content'"),
            ("errors not asked as problem details", SEND, without_error_format, "rule 'error-format'"),
            ("errors not asked as problem details on a listing", LISTING, without_error_format, "rule 'error-format'"),
            ("reply shape", OPEN, reply_without_reference, "rule 'required'"),
            ("scripted reply shape", OPEN, scripted_reply_without_reference, "rule 'required'"),
            ("document hash", INVOICE, reply_hash_off, "rule 'hash'"),
            ("the fake's own undeclared status", INVOICE, undeclared_status, "rule 'responses'"),
            ("no signature", XADES, unsigned, "rule 'signature'"),
            ("signed request off its schema", XADES, element_off_schema, "rule 'xsd'"),
            ("stored-invoices query off its schema", METADATA, query_without_subject, "rule 'required'"),
            ("stored-invoices page size past its bound", METADATA, page_size_off, "rule 'maximum'"),
            ("stored invoice listed without its KSeF number", METADATA, stored_invoice_without_number,
             "rule 'required'"),
            ("session status without its status", SESSION, session_reply_without_status, "rule 'required'"),
        ]
        for name, operation, plant, rule in cases:
            with self.subTest(name):
                problems = self.run_of(plant, operation)
                self.assertTrue(any(rule in p for p in problems), f"{name}: {problems}")

    def test_a_request_after_a_429_waits_its_retry_after(self):
        status = next(e for e in self.recorded
                      if self.contract.operation_name(e) == "GET /sessions/{referenceNumber}/invoices/{invoiceReferenceNumber}")

        def polls(second_after):
            limited = copy.deepcopy(status)
            limited.update(status=429, at_ms=1_000, scripted=True, reply_body="",
                           reply_headers={"retry-after": "30"})
            again = copy.deepcopy(status)
            again["at_ms"] = 1_000 + second_after * 1_000
            problems, _ = self.contract.verdict(copy.deepcopy(self.recorded) + [limited, again])
            return [p for p in problems if "rule 'retry-after'" in p]

        self.assertTrue(polls(2), "a poll 2 s after a 429 with Retry-After 30 passed")
        self.assertEqual(polls(30), [])

    def exchange_of(self, operation):
        return copy.deepcopy(next(e for e in self.recorded if self.contract.operation_name(e) == operation))

    def rules_broken(self, extra, rule):
        problems, _ = self.contract.verdict(copy.deepcopy(self.recorded) + extra)
        return [p for p in problems if f"rule '{rule}'" in p]

    def test_every_exchange_carries_the_time_its_retry_after_is_judged_by(self):
        unstamped = self.exchange_of(STATUS)
        del unstamped["at_ms"]
        self.assertTrue(self.rules_broken([unstamped], "retry-after"))

    def test_the_next_page_is_asked_with_the_token_the_last_page_gave(self):
        listing = self.exchange_of(LISTING)
        listing["test"] = "paging"

        def page(token_sent, token_given):
            e = copy.deepcopy(listing)
            if token_sent is None:
                e["headers"].pop("x-continuation-token", None)
            else:
                e["headers"]["x-continuation-token"] = token_sent
            value = reply_of(e)
            value["continuationToken"] = token_given
            e["reply_body"] = json.dumps(value)
            return e

        other = self.exchange_of(STATUS)
        other["test"] = "paging"
        other["headers"]["host"] = listing["headers"]["host"]
        cases = [
            ("followed to its end", [page(None, "t1"), page("t1", "t2"), page("t2", None)], False),
            ("the first page again where the last offered the next", [page(None, "t1"), page(None, "t1")], True),
            ("a token of another page", [page(None, "t1"), page("t1", "t2"), page("t1", "t2")], True),
            ("a token no page gave", [page(None, None), page("made-up", None)], True),
            ("read again from the start once read whole", [page(None, "t1"), page("t1", None), page(None, "t1")],
             False),
            ("read afresh after other requests, having had what it needed",
             [page(None, "t1"), other, page(None, "t1")], False),
        ]
        for name, pages, broken in cases:
            with self.subTest(name):
                self.assertEqual(bool(self.rules_broken(pages, "continuation")), broken, name)

    def test_a_440_is_taken_only_after_its_original_was_fetched(self):
        upo = self.exchange_of(UPO)
        number = upo["target"].split("/invoices/ksef/")[1].split("/")[0]
        duplicate = self.exchange_of(STATUS)
        value = reply_of(duplicate)
        value.pop("ksefNumber", None)
        value.pop("acquisitionDate", None)
        value["status"] = {"code": 440, "description": "Duplikat faktury",
                           "extensions": {"originalSessionReferenceNumber": "20261227-SO-1028AEC6A8-93B16EA097-F9",
                                          "originalKsefNumber": number}}
        duplicate["reply_body"] = json.dumps(value)
        fetched = self.exchange_of(INVOICE)
        fetched["target"] = "/v2/invoices/ksef/" + number
        not_fetched = copy.deepcopy(fetched)
        not_fetched["status"] = 400
        not_fetched["reply_headers"] = {"content-type": "application/problem+json"}
        not_fetched["reply_body"] = ""
        for exchange in (upo, duplicate, fetched, not_fetched):
            exchange["test"] = "duplicate"
            exchange["headers"]["host"] = "127.0.0.1:4000"
        cases = [
            ("fetched, then its receipt", [duplicate, fetched, upo], False),
            ("its receipt without the original", [duplicate, upo], True),
            ("its receipt after a failed fetch", [duplicate, not_fetched, upo], True),
        ]
        for name, run, broken in cases:
            with self.subTest(name):
                self.assertEqual(bool(self.rules_broken(copy.deepcopy(run), "duplicate")), broken, name)

    def on_one_server(self, *exchanges, test="rules"):
        """Copies of the exchanges as one test's run against one server, in the order given."""
        out = []
        for exchange in exchanges:
            e = copy.deepcopy(exchange)
            e["test"] = test
            e["headers"]["host"] = "127.0.0.1:4000"
            out.append(e)
        return out

    def test_a_part_download_states_the_hash_of_what_it_serves(self):
        digest = ksef_contract.sha256_b64(b"part")
        part = {"method": "GET", "target": "/storage/exports/R/1?sig=x", "headers": {"host": "localhost:4000"},
                "token": "", "body": "", "status": 200, "reply_headers": {"x-ms-meta-hash": digest},
                "reply_body": "", "reply_sha256": digest, "scripted": False, "fault": False, "test": "parts"}
        without = copy.deepcopy(part)
        del without["reply_headers"]["x-ms-meta-hash"]
        wrong = copy.deepcopy(part)
        wrong["reply_headers"]["x-ms-meta-hash"] = ksef_contract.sha256_b64(b"another part")
        for name, exchange, broken in (("its hash", part, False), ("no hash", without, True),
                                       ("another part's hash", wrong, True)):
            with self.subTest(name):
                self.assertEqual(bool(self.rules_broken([exchange], "meta-hash")), broken, name)

    def test_a_request_refused_for_its_key_is_made_again_only_after_the_key_list(self):
        opened = self.exchange_of(OPEN)
        refused = copy.deepcopy(opened)
        refused.update(status=400, scripted=True, reply_headers={"content-type": "application/json"},
                       reply_body=json.dumps({"exception": {"exceptionDetailList": [
                           {"exceptionCode": 21470, "exceptionDescription": "Nieznany klucz.", "details": []}]}}))
        keys = self.exchange_of("GET /security/public-key-certificates")
        cases = [
            ("the key list read again in between", self.on_one_server(refused, keys, opened), False),
            ("made again at once", self.on_one_server(refused, opened), True),
            ("the key list read before the refusal only", self.on_one_server(keys, refused, opened), True),
        ]
        for name, run, broken in cases:
            with self.subTest(name):
                self.assertEqual(bool(self.rules_broken(run, "key-refetch")), broken, name)

    def test_an_export_after_a_cut_package_starts_where_it_stopped(self):
        order = self.exchange_of("POST /invoices/exports")
        status = self.exchange_of("GET /invoices/exports/{referenceNumber}")
        reference = reply_of(order)["referenceNumber"]
        value = reply_of(status)
        value["package"]["isTruncated"] = True
        value["package"]["invoiceCount"] = 10000
        value["package"]["lastPermanentStorageDate"] = "2026-02-20T10:00:00Z"
        status["reply_body"] = json.dumps(value)
        status["target"] = "/v2/invoices/exports/" + reference

        def next_order(start, subject="Subject2"):
            e = copy.deepcopy(order)
            body = body_of(e)
            body["filters"]["dateRange"]["from"] = start
            body["filters"]["subjectType"] = subject
            set_body(e, body)
            return e

        cases = [
            ("from where it stopped", next_order("2026-02-20T10:00:00Z"), False),
            ("from earlier", next_order("2026-02-01T00:00:00Z"), False),
            ("from the range's end, as if complete", next_order("2026-03-05T07:00:00Z"), True),
            ("another subject type", next_order("2026-03-05T07:00:00Z", "Subject1"), False),
        ]
        for name, then, broken in cases:
            with self.subTest(name):
                run = self.on_one_server(order, status, then)
                self.assertEqual(bool(self.rules_broken(run, "truncation")), broken, name)

    def test_a_document_is_sent_again_after_a_5xx_only_once_its_session_cannot_hold_it(self):
        sent = self.exchange_of(SEND)
        session = sent["target"].split("/sessions/online/")[1].split("/")[0]
        failed = copy.deepcopy(sent)
        failed.update(status=503, scripted=True, reply_headers={"content-type": "text/html"},
                      reply_body="<html>Service Unavailable</html>")
        listing = self.exchange_of(LISTING)
        listing["target"] = f"/v2/sessions/{session}/invoices?pageSize=1000"
        listing["headers"].pop("x-continuation-token", None)
        value = reply_of(listing)
        value["invoices"] = []
        value.pop("continuationToken", None)
        listing["reply_body"] = json.dumps(value)
        first_page = copy.deepcopy(listing)
        page = reply_of(first_page)
        page["continuationToken"] = "t1"
        first_page["reply_body"] = json.dumps(page)
        holding = copy.deepcopy(listing)
        held = reply_of(holding)
        held["invoices"] = [{"ordinalNumber": 1, "referenceNumber": "20261227-EE-EF43FF9B7E-CC1BEA80D2-71",
                             "invoiceHash": body_of(sent)["invoiceHash"], "invoicingDate": "2026-12-27T16:20:02+00:00",
                             "status": {"code": 150, "description": "Trwa przetwarzanie"}}]
        holding["reply_body"] = json.dumps(held)
        cases = [
            ("sent again at once", self.on_one_server(failed, sent), True),
            ("its session's list read whole without it", self.on_one_server(failed, listing, sent), False),
            ("only a first page of the list read", self.on_one_server(failed, first_page, sent), True),
            ("its session's list holding it", self.on_one_server(failed, holding, sent), True),
        ]
        for name, run, broken in cases:
            with self.subTest(name):
                self.assertEqual(bool(self.rules_broken(run, "resend")), broken, name)

    def test_an_invoice_refused_with_450_has_no_upo_and_a_document_off_the_schema_is_not_accepted(self):
        sent = self.exchange_of(SEND)
        status = self.exchange_of(STATUS)
        session = status["target"].split("/sessions/")[1].split("/")[0]
        reference = status["target"].rstrip("/").split("/")[-1]
        refused = copy.deepcopy(status)
        value = reply_of(refused)
        for member in ("ksefNumber", "acquisitionDate", "permanentStorageDate", "upoDownloadUrl"):
            value.pop(member, None)
        value["status"] = {"code": 450, "description": "Błąd weryfikacji semantyki dokumentu faktury",
                           "details": ["element Faktura: brak Naglowek"]}
        refused["reply_body"] = json.dumps(value)
        upo = self.exchange_of(UPO)
        upo["target"] = f"/v2/sessions/{session}/invoices/{reference}/upo"
        other_upo = copy.deepcopy(upo)
        other_upo["target"] = f"/v2/sessions/{session}/invoices/20261227-EE-0000000000-0000000000-00/upo"
        for name, run, broken in (("its UPO asked", self.on_one_server(refused, upo), True),
                                  ("another invoice's UPO", self.on_one_server(refused, other_upo), False)):
            with self.subTest(name):
                self.assertEqual(bool(self.rules_broken(run, "rejected")), broken, name)

        off = copy.deepcopy(sent)
        off["target"] = f"/v2/sessions/online/{session}/invoices"
        off["reply_body"] = json.dumps({"referenceNumber": reference})
        off["plain"] = "<Faktura xmlns=\"http://crd.gov.pl/wzor/2025/06/25/13775/\"/>"
        with self.subTest("a document off the schema answered 200"):
            self.assertTrue(self.rules_broken(self.on_one_server(off, status), "rejected"))
        with self.subTest("the same document answered 450"):
            self.assertEqual(self.rules_broken(self.on_one_server(off, refused), "rejected"), [])

    def test_a_fault_a_test_stages_is_left_unjudged(self):
        def staged(e):
            value = reply_of(e)
            del value["referenceNumber"]
            e["reply_body"] = json.dumps(value)
            e["scripted"] = True
            e["fault"] = True

        def outage(e):
            e["status"] = 503
            e["reply_body"] = "<html>Service Unavailable</html>"
            e["scripted"] = True

        for plant in (staged, outage):
            with self.subTest(plant.__name__):
                self.assertEqual(self.run_of(plant, OPEN), [])

    def test_an_operation_the_run_never_called_fails_it(self):
        exchanges = [e for e in copy.deepcopy(self.recorded) if self.contract.operation_name(e) != SEND]
        problems, _ = self.contract.verdict(exchanges)
        self.assertTrue(any(SEND in p and "rule 'called'" in p for p in problems), problems)

    def test_a_program_that_crashes_fails_or_cannot_start_fails_the_run(self):
        missing = os.path.join(os.path.dirname(FIXTURE), "no-such-program")
        cases = [
            ("crash", [sys.executable, "-c", "import os, signal; os.kill(os.getpid(), signal.SIGSEGV)"], "signal"),
            ("failed tests", [sys.executable, "-c", "import sys; sys.exit(1)"], "exit 1"),
            ("missing", [missing], "could not be started"),
        ]
        for name, command, says in cases:
            with self.subTest(name):
                failures = ksef_contract.run_programs([command], "/nonexistent", shards=1, launcher=lambda p: p)
                self.assertTrue(any(says in f for f in failures), failures)
        self.assertEqual(ksef_contract.run_programs([[sys.executable, "-c", "pass"]], "/nonexistent", shards=2,
                                                    launcher=lambda p: p), [])


if __name__ == "__main__":
    unittest.main()
