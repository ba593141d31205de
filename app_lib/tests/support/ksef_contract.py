#!/usr/bin/env python3
"""Holds the KSeF exchanges of the test programs to the published API description.

Runs the given test programs (in parallel shards) with FAKTON_KSEF_EXCHANGES pointing at a
fresh folder (the fake KSeF server writes every exchange there), then checks every request the
client sent and every reply the fake gave against the operation of open-api.json: the server
root, path and method, parameters, the kind of bearer token each step takes, body schema with
its references resolved, the byte lengths and hashes a body states about itself, the signed
authentication request against its XSD, the document an invoice send states against the one the
server decrypted, errors asked for as problem details (X-Error-Format), a request sent again
before the Retry-After of its group's 429 (by the client's clock where the test runs it on one,
else the real one; every exchange carries its time), a listing's next page asked with the
continuation token its last page gave, a 440's original fetched before the client takes it for
its own, a document sent again after a 5xx before its session's list (read whole) or status
could show KSeF does not hold it, a request refused with 21470 made again before the key list
was read again, an export ordered past the point where the last cut package of its subject type
stopped, a UPO asked for an invoice answered 450, a document off the FA(3) schema answered as
accepted, a part download without the x-ms-meta-hash of what it serves, and the reply's status,
headers and body schema.
Replies a test scripted are judged like the fake's own, except those it marks as a fault on
purpose (a cut or garbled body) and statuses the description does not describe (outages).
Every operation the client uses must have been called at least once, and a test program that
crashes or fails makes the check fail. A mismatch names the operation, the member and the rule.

    ksef_contract.py --spec open-api.json --program test_ksef [--program …]
    ksef_contract.py --spec open-api.json --exchanges FOLDER
"""

import argparse
import base64
import binascii
import copy
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import urllib.parse
import xml.etree.ElementTree as ElementTree

import jsonschema

try:  # jsonschema 4.18 and later resolve references through a registry
    from referencing import Registry
    from referencing.jsonschema import DRAFT4
except ImportError:  # Debian 12's python3-jsonschema (4.10): RefResolver
    Registry = None

ROOT = "urn:ksef-api"
# Pre-signed links of the storage host that serves export parts: not API operations.
STORAGE_PREFIX = "/storage/"
XMLDSIG = "http://www.w3.org/2000/09/xmldsig#"

# Every operation the client calls: a recorded run that misses one has not exercised it.
CLIENT_OPERATIONS = {
    "GET /auth/{referenceNumber}",
    "GET /invoices/exports/{referenceNumber}",
    "GET /invoices/ksef/{ksefNumber}",
    "GET /security/public-key-certificates",
    "GET /sessions",
    "GET /sessions/{referenceNumber}",
    "GET /sessions/{referenceNumber}/invoices",
    "GET /sessions/{referenceNumber}/invoices/ksef/{ksefNumber}/upo",
    "GET /sessions/{referenceNumber}/invoices/{invoiceReferenceNumber}",
    "POST /auth/challenge",
    "POST /auth/ksef-token",
    "POST /auth/token/redeem",
    "POST /auth/token/refresh",
    "POST /auth/xades-signature",
    "POST /invoices/exports",
    "POST /invoices/query/metadata",
    "POST /sessions/online",
    "POST /sessions/online/{referenceNumber}/close",
    "POST /sessions/online/{referenceNumber}/invoices",
}

# The token an operation takes when its description names one other than the access token.
TOKEN_NAMES = {"AuthenticationToken": "authentication", "RefreshToken": "refresh"}


def openapi_to_jsonschema(node):
    """OpenAPI 3.0 schemas as draft-4 JSON Schema: `nullable` allows null, refs are absolute."""
    if isinstance(node, list):
        return [openapi_to_jsonschema(item) for item in node]
    if not isinstance(node, dict):
        return node
    out = {}
    for key, value in node.items():
        if key == "$ref" and isinstance(value, str) and value.startswith("#/"):
            out[key] = ROOT + value
        elif key in ("example", "examples", "description", "x-summary"):
            continue
        else:
            out[key] = openapi_to_jsonschema(value)
    if out.pop("nullable", False):
        return {"anyOf": [out, {"type": "null"}]}
    return out


def format_checker():
    checker = jsonschema.FormatChecker(formats=())

    @checker.checks("byte", raises=(binascii.Error, ValueError))
    def is_base64(value):
        if not isinstance(value, str):
            return True
        base64.b64decode(value, validate=True)
        return True

    date_time = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$")

    @checker.checks("date-time")
    def is_date_time(value):
        return not isinstance(value, str) or bool(date_time.match(value))

    return checker


def b64_bytes(value):
    """The bytes of a Base64 text, or None when it is none."""
    try:
        return base64.b64decode(value, validate=True)
    except (binascii.Error, ValueError, TypeError):
        return None


def sha256_b64(data):
    return base64.b64encode(hashlib.sha256(data).digest()).decode()


class Contract:
    def __init__(self, spec_path):
        self.spec_path = spec_path
        with open(spec_path, encoding="utf-8") as f:
            self.spec = json.load(f)
        self.document = openapi_to_jsonschema(self.spec)
        if Registry is not None:
            self.options = {"registry": Registry().with_resource(ROOT, DRAFT4.create_resource(self.document))}
        else:
            self.options = {"resolver": jsonschema.RefResolver(base_uri=ROOT, referrer=self.document,
                                                               store={ROOT: self.document})}
        self.checker = format_checker()
        # The path of the published server's address ("/v2"): every operation lives below it.
        self.api_root = urllib.parse.urlsplit(self.spec["servers"][0]["url"]).path.rstrip("/")
        # The schema of the signed authentication request, published beside the description.
        self.auth_xsd = os.path.join(os.path.dirname(os.path.abspath(spec_path)), "auth", "schemat_auth_v2-0.xsd")
        self.operations = []
        for template, item in self.spec["paths"].items():
            pattern = "^" + "/".join("([^/]+)" if part.startswith("{") else re.escape(part)
                                     for part in template.split("/")) + "$"
            names = re.findall(r"\{([^/]+)\}", template)
            literal = len([s for s in template.split("/") if s and not s.startswith("{")])
            for method, operation in item.items():
                if method in ("get", "post", "put", "delete", "patch"):
                    self.operations.append((re.compile(pattern), names, literal, method.upper(), template, operation))

    def operation_for(self, method, path):
        found = []
        for pattern, names, literal, op_method, template, operation in self.operations:
            match = pattern.match(path)
            if match and op_method == method:
                found.append((literal, template, dict(zip(names, [urllib.parse.unquote(g) for g in match.groups()])), operation))
        if not found:
            return None
        found.sort(key=lambda f: -f[0])
        return found[0][1:]

    def operation_name(self, exchange):
        """"METHOD template" of an exchange with an API operation, else None."""
        path = urllib.parse.urlsplit(exchange["target"]).path
        if not path.startswith(self.api_root + "/"):
            return None
        found = self.operation_for(exchange["method"], path[len(self.api_root):])
        return f"{exchange['method']} {found[0]}" if found else None

    def schema_errors(self, schema, value):
        converted = openapi_to_jsonschema(schema)
        validator = jsonschema.Draft4Validator(converted, format_checker=self.checker, **self.options)
        out = []
        for error in sorted(self.leaves(validator.iter_errors(value)), key=lambda e: [str(p) for p in e.absolute_path]):
            member = "/".join(str(p) for p in error.absolute_path) or "(whole)"
            out.append(f"member {member}: rule '{error.validator}': {error.message[:300]}")
        return out

    def leaves(self, errors):
        """A nullable member fails as "anyOf"; what counts is why its non-null branch failed."""
        for error in errors:
            branch = [e for e in error.context or [] if e.schema_path and e.schema_path[0] == 0]
            if error.validator == "anyOf" and branch:
                yield from self.leaves(branch)
            else:
                yield error

    def parameters(self, operation):
        return operation.get("parameters", [])

    @staticmethod
    def token_for(operation):
        """The token kind the operation takes: None without security, else its named one."""
        if not operation.get("security"):
            return None
        named = re.findall(r"Sposób uwierzytelnienia[^`]*`([^`]+)`", operation.get("description") or "")
        return TOKEN_NAMES.get(named[0], "access") if named else "access"

    def check(self, exchange, api_hosts=()):
        """The problems of one exchange; `api_hosts` are the host names the run's API calls went
        to (a link on one of them is the API's own and may carry the token)."""
        method = exchange["method"]
        parsed = urllib.parse.urlsplit(exchange["target"])
        if parsed.path.startswith(STORAGE_PREFIX):
            host = exchange.get("headers", {}).get("host", "")
            if exchange.get("token") and host.rsplit(":", 1)[0] not in api_hosts:
                return [f"{method} {STORAGE_PREFIX}…: rule 'security': a bearer token sent to the storage host {host}"]
            # A part's download states the hash of the encrypted part it serves (the part
            # link's description in open-api.json).
            if exchange.get("status") == 200 and not exchange.get("fault"):
                stated = (exchange.get("reply_headers") or {}).get("x-ms-meta-hash")
                if not stated:
                    return [f"{method} {STORAGE_PREFIX}…: reply 200 header 'x-ms-meta-hash': rule 'meta-hash': missing"]
                body_hash = exchange.get("reply_sha256")
                if body_hash is not None and stated != body_hash:
                    return [f"{method} {STORAGE_PREFIX}…: reply 200 header 'x-ms-meta-hash': rule 'meta-hash': not "
                            "the SHA-256 of the part served"]
            return []
        if not parsed.path.startswith(self.api_root + "/"):
            return [f"{method} {parsed.path}: rule 'root': outside the server root {self.api_root}"]
        path = parsed.path[len(self.api_root):]
        found = self.operation_for(method, path)
        if found is None:
            return [f"{method} {path}: no such operation in the API description"]
        template, path_values, operation = found
        name = f"{method} {template}"
        problems = self.check_request(name, exchange, parsed, path_values, operation, whole=not exchange.get("fault"))
        if exchange.get("fault"):
            return problems
        return problems + self.check_reply(name, exchange, operation)

    def check_request(self, name, exchange, parsed, path_values, operation, whole=True):
        """`whole` false: a test drives the client with stand-in bodies to see how it copes with
        a reply; what those bodies state about themselves is not judged."""
        problems = []
        query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        headers = exchange.get("headers", {})
        declared = set()
        for parameter in self.parameters(operation):
            where, key = parameter["in"], parameter["name"]
            declared.add((where, key))
            if where == "path":
                values = [path_values.get(key)]
            elif where == "query":
                values = query.get(key, [])
            elif where == "header":
                value = headers.get(key.lower())
                values = [] if value is None else [value]
            else:
                continue
            if not values or values == [None]:
                if parameter.get("required"):
                    problems.append(f"{name}: parameter {where} '{key}': rule 'required': missing")
                continue
            schema = parameter.get("schema", {})
            for value in values:
                typed = value
                resolved = self.resolve(schema)
                if resolved.get("type") == "integer":
                    try:
                        typed = int(value)
                    except ValueError:
                        pass
                for error in self.schema_errors(schema, typed):
                    problems.append(f"{name}: parameter {where} '{key}': {error}")
        for key in query:
            if ("query", key) not in declared:
                problems.append(f"{name}: parameter query '{key}': rule 'declared': not a parameter of the operation")

        # Errors in the published form: the client asks every operation for problem details.
        if "X-Error-Format" in (operation.get("description") or "") and \
                headers.get("x-error-format") != "problem-details":
            problems.append(f"{name}: header 'X-Error-Format': rule 'error-format': problem details not asked for")

        expected, sent = self.token_for(operation), exchange.get("token") or None
        if expected is None and sent:
            problems.append(f"{name}: header 'Authorization': rule 'security': a token sent to an operation that takes none")
        elif expected and not sent:
            problems.append(f"{name}: header 'Authorization': rule 'security': no bearer token ({expected} token required)")
        elif expected and sent not in (expected, "unknown"):
            problems.append(f"{name}: header 'Authorization': rule 'security': a {sent} token where the operation "
                            f"takes the {expected} token")

        body = exchange.get("body", "")
        length = headers.get("content-length")
        if length is not None and length.isdigit() and int(length) != len(body.encode("utf-8")):
            problems.append(f"{name}: header 'Content-Length': rule 'length': {length} stated, "
                            f"{len(body.encode('utf-8'))} bytes sent")
        request_body = operation.get("requestBody")
        if request_body is None:
            if body:
                problems.append(f"{name}: request body: rule 'none': the operation defines no body, {len(body)} bytes sent")
            return problems
        content_type = headers.get("content-type", "").split(";")[0].strip()
        content = request_body.get("content", {})
        if content_type not in content:
            problems.append(f"{name}: request Content-Type '{content_type}': rule 'content': not one of {sorted(content)}")
        elif content_type == "application/json":
            try:
                value = json.loads(body)
            except ValueError as e:
                problems.append(f"{name}: request body: rule 'json': {e}")
            else:
                for error in self.schema_errors(content[content_type].get("schema", {}), value):
                    problems.append(f"{name}: request body: {error}")
                if whole:
                    problems.extend(f"{name}: request body: {p}" for p in self.stated_lengths(value))
                    problems.extend(f"{name}: request body: {p}" for p in self.plain_document_errors(value, exchange))
        elif whole and content_type == "application/xml" and name == "POST /auth/xades-signature":
            problems.extend(f"{name}: request body: {p}" for p in self.signed_request_errors(body))
        return problems

    @staticmethod
    def stated_lengths(value):
        """What a body states about its own bytes: sizes, hashes, key and vector lengths."""
        if not isinstance(value, dict):
            return []
        out = []
        if "encryptedInvoiceContent" in value:
            cipher = b64_bytes(value.get("encryptedInvoiceContent"))
            if cipher is not None:
                if value.get("encryptedInvoiceSize") != len(cipher):
                    out.append(f"member encryptedInvoiceSize: rule 'length': {value.get('encryptedInvoiceSize')} "
                               f"stated, {len(cipher)} bytes of content")
                if value.get("encryptedInvoiceHash") != sha256_b64(cipher):
                    out.append("member encryptedInvoiceHash: rule 'hash': not the SHA-256 of the content")
                plain = value.get("invoiceSize")
                # AES-CBC with PKCS#7 padding: the next whole block above the document's size.
                if isinstance(plain, int) and (plain // 16 + 1) * 16 != len(cipher):
                    out.append(f"member invoiceSize: rule 'length': {plain} bytes cannot encrypt to {len(cipher)}")
        encryption = value.get("encryption")
        if isinstance(encryption, dict):
            for member, size in (("encryptedSymmetricKey", 256), ("initializationVector", 16)):
                data = b64_bytes(encryption.get(member))
                if data is not None and len(data) != size:
                    out.append(f"member encryption/{member}: rule 'length': {len(data)} bytes, {size} expected")
        if "encryptedToken" in value:
            data = b64_bytes(value.get("encryptedToken"))
            if data is not None and len(data) != 256:
                out.append(f"member encryptedToken: rule 'length': {len(data)} bytes, 256 expected (RSA-2048)")
        return out

    @staticmethod
    def plain_document_errors(value, exchange):
        """What an invoice send states about its plain document, against the document the server
        decrypted (recorded as its size and SHA-256)."""
        if not isinstance(value, dict) or "plain_size" not in exchange or "invoiceSize" not in value:
            return []
        out = []
        if value.get("invoiceSize") != exchange["plain_size"]:
            out.append(f"member invoiceSize: rule 'plain': {value.get('invoiceSize')} stated, the document decrypts "
                       f"to {exchange['plain_size']} bytes")
        if value.get("invoiceHash") != exchange.get("plain_sha256"):
            out.append("member invoiceHash: rule 'plain': not the SHA-256 of the decrypted document")
        return out

    def rate_group(self, exchange):
        """The group whose limits a request counts against (the one its 429 description names),
        else its operation; None outside the API."""
        path = urllib.parse.urlsplit(exchange["target"]).path
        if not path.startswith(self.api_root + "/"):
            return None
        found = self.operation_for(exchange["method"], path[len(self.api_root):])
        if found is None:
            return None
        template, _, operation = found
        text = ((operation.get("responses") or {}).get("429") or {}).get("description", "").rstrip()
        match = re.search(r"\|\s*(\w+)\s*$", text)
        return match.group(1) if match else f"{exchange['method']} {template}"

    def retry_after_problems(self, exchanges):
        """A request of a group KSeF answered 429 sent again before the Retry-After given, by the
        client's clock (the fake stamps every exchange: with the test's clock when the client
        runs on one, else with the real one)."""
        problems = {}
        until = {}  # (test, server, group) → (end in ms, the 429's time, its Retry-After)
        for exchange in exchanges:
            at = exchange.get("at_ms")
            group = self.rate_group(exchange)
            if group is None:
                continue
            if at is None:
                problems.setdefault(f"{self.operation_name(exchange)}: rule 'retry-after': the exchange carries "
                                    "no time to judge a Retry-After by", exchange)
                continue
            key = (exchange.get("test"), exchange.get("headers", {}).get("host", ""), group)
            if key in until and at < until[key][0]:
                end, started, seconds = until[key]
                problems.setdefault(
                    f"{self.operation_name(exchange)}: rule 'retry-after': sent {(at - started) / 1000:g} s after a 429 "
                    f"of group {group} whose Retry-After was {seconds} s", exchange)
            retry_after = (exchange.get("reply_headers") or {}).get("retry-after", "")
            if exchange.get("status") == 429 and retry_after.strip().isdigit():
                seconds = int(retry_after.strip())
                until[key] = (at + seconds * 1000, at, seconds)
        return problems

    @staticmethod
    def reply_json(exchange):
        """The JSON body of a reply the fake or a test gave whole, else None."""
        if exchange.get("fault") or not str(exchange.get("status", "")).startswith("2"):
            return None
        try:
            return json.loads(exchange.get("reply_body") or "")
        except ValueError:
            return None

    def pages(self, exchange):
        """Whether the exchange asks an operation that pages its results by continuation token."""
        path = urllib.parse.urlsplit(exchange["target"]).path
        if not path.startswith(self.api_root + "/"):
            return False
        found = self.operation_for(exchange["method"], path[len(self.api_root):])
        return found is not None and any(p.get("in") == "header" and p.get("name", "").lower() == "x-continuation-token"
                                         for p in self.parameters(found[2]))

    def continuation_problems(self, exchanges):
        """A listing whose page offered a continuation token asked again straight after it
        without that token (the first page once more, not the next), or asked with a token none
        of its pages gave. A client that had what it needed from a page may stop there and read
        the listing afresh later, after other requests."""
        problems = {}
        given = {}     # (test, server, listing) → every token its pages gave
        previous = {}  # (test, server) → (listing, the token its page offered) of the last exchange
        for exchange in exchanges:
            server = (exchange.get("test"), exchange.get("headers", {}).get("host", ""))
            # A test that drives the client with stand-in replies pages through tokens of its own.
            if exchange.get("fault") or not self.pages(exchange):
                previous.pop(server, None)
                continue
            listing = (exchange["method"], exchange["target"])
            key = server + listing
            sent = exchange.get("headers", {}).get("x-continuation-token")
            name = self.operation_name(exchange)
            last_listing, last_token = previous.get(server, (None, None))
            if sent is not None and sent not in given.get(key, set()):
                problems.setdefault(f"{name}: header 'x-continuation-token': rule 'continuation': a token no page "
                                    "of the listing gave", exchange)
            elif last_listing == listing and last_token is not None and sent != last_token:
                problems.setdefault(f"{name}: header 'x-continuation-token': rule 'continuation': the next page "
                                    "asked without the token the last page gave", exchange)
            value = self.reply_json(exchange)
            token = (value.get("continuationToken") or None) if isinstance(value, dict) else None
            if token:
                given.setdefault(key, set()).add(token)
            previous[server] = (listing, token)
        return problems

    def duplicate_problems(self, exchanges):
        """A 440 whose original the client took for its own (asked the original's UPO) before it
        had fetched the original document to compare it with what it sent."""
        problems = {}
        unchecked = set()  # (test, server, original KSeF number) named by a 440 and not yet fetched
        fetch = "GET /invoices/ksef/{ksefNumber}"
        upo = "GET /sessions/{referenceNumber}/invoices/ksef/{ksefNumber}/upo"
        for exchange in exchanges:
            name = self.operation_name(exchange)
            if name is None:
                continue
            server = exchange.get("headers", {}).get("host", "")
            path = urllib.parse.urlsplit(exchange["target"]).path[len(self.api_root):]
            _, values, _ = self.operation_for(exchange["method"], path)
            number = values.get("ksefNumber")
            if name == fetch and exchange.get("status") == 200:
                unchecked.discard((exchange.get("test"), server, number))
            elif name == upo and (exchange.get("test"), server, number) in unchecked:
                problems.setdefault(f"{name}: rule 'duplicate': the original {number} named by a 440 taken for the "
                                    "invoice's own without fetching it to compare", exchange)
            value = self.reply_json(exchange)
            statuses = []
            if isinstance(value, dict):
                statuses.append(value.get("status"))
                for item in value.get("invoices") or []:
                    if isinstance(item, dict):
                        statuses.append(item.get("status"))
            for status in statuses:
                if isinstance(status, dict) and status.get("code") == 440:
                    original = (status.get("extensions") or {}).get("originalKsefNumber")
                    if original:
                        unchecked.add((exchange.get("test"), server, original))
        return problems

    def path_values(self, exchange):
        """(operation name, its path values) of an API exchange, else (None, {})."""
        path = urllib.parse.urlsplit(exchange["target"]).path
        if not path.startswith(self.api_root + "/"):
            return None, {}
        found = self.operation_for(exchange["method"], path[len(self.api_root):])
        if found is None:
            return None, {}
        return f"{exchange['method']} {found[0]}", found[1]

    @staticmethod
    def coded(value, code):
        """Whether a reply's JSON names KSeF's error `code` (the exception document or problem
        details)."""
        if isinstance(value, dict):
            for key, item in value.items():
                if key in ("exceptionCode", "code") and item == code:
                    return True
                if Contract.coded(item, code):
                    return True
        elif isinstance(value, list):
            return any(Contract.coded(item, code) for item in value)
        return False

    @staticmethod
    def body_json(text):
        try:
            return json.loads(text or "")
        except ValueError:
            return None

    def resend_problems(self, exchanges):
        """A document whose send got a 5xx sent again before an answer that can see it said KSeF
        does not hold it: its session's invoice list read whole without its hash, or the
        session's status counting no invoice."""
        send = "POST /sessions/online/{referenceNumber}/invoices"
        listing = "GET /sessions/{referenceNumber}/invoices"
        session = "GET /sessions/{referenceNumber}"
        problems = {}
        unknown = {}   # (test, host, document hash) → the session a 5xx left it in
        pages = {}     # (test, host, session) → hashes listed since its first page
        for exchange in exchanges:
            name, values = self.path_values(exchange)
            if name is None:
                continue
            server = (exchange.get("test"), exchange.get("headers", {}).get("host", ""))
            if name == send:
                value = self.body_json(exchange.get("body"))
                digest = value.get("invoiceHash") if isinstance(value, dict) else None
                if not digest:
                    continue
                key = server + (digest,)
                if key in unknown:
                    problems.setdefault(f"{name}: rule 'resend': a document sent again after a 5xx before an answer "
                                        "that can see it said KSeF does not hold it", exchange)
                status = exchange.get("status") or 0
                if 500 <= status <= 599:
                    unknown[key] = values.get("referenceNumber")
                continue
            if exchange.get("status") != 200:
                continue
            reply = self.body_json(exchange.get("reply_body"))
            if not isinstance(reply, dict):
                continue
            ref = values.get("referenceNumber")
            if name == listing:
                key = server + (ref,)
                if "x-continuation-token" not in exchange.get("headers", {}):
                    pages[key] = set()
                seen = pages.setdefault(key, set())
                for item in reply.get("invoices") or []:
                    if isinstance(item, dict) and item.get("invoiceHash"):
                        seen.add(item["invoiceHash"])
                if not reply.get("continuationToken"):
                    for k in [k for k, s in unknown.items() if k[:2] == server and s == ref and k[2] not in seen]:
                        del unknown[k]
            elif name == session and reply.get("invoiceCount") == 0:
                for k in [k for k, s in unknown.items() if k[:2] == server and s == ref]:
                    del unknown[k]
        return problems

    def key_refetch_problems(self, exchanges):
        """A request KSeF refused with 21470 (a key it does not know) made again before the key
        list was read again."""
        keys = "GET /security/public-key-certificates"
        problems = {}
        refused = set()  # (test, host, operation) refused with 21470 since the last key-list reading
        for exchange in exchanges:
            name = self.operation_name(exchange)
            if name is None:
                continue
            server = (exchange.get("test"), exchange.get("headers", {}).get("host", ""))
            if name == keys:
                refused = {r for r in refused if r[:2] != server}
                continue
            key = server + (name,)
            if key in refused:
                problems.setdefault(f"{name}: rule 'key-refetch': made again after a 21470 without reading the key "
                                    "list again", exchange)
                refused.discard(key)
            if exchange.get("status") == 400 and self.coded(self.body_json(exchange.get("reply_body")), 21470):
                refused.add(key)
        return problems

    def truncation_problems(self, exchanges):
        """A cut package read as complete: the next export of the same subject type ordered from
        past the storage date the cut package stopped at, leaving what lies between unfetched."""
        order = "POST /invoices/exports"
        status = "GET /invoices/exports/{referenceNumber}"
        problems = {}
        subject_of = {}  # (test, host, export reference) → subject type
        cut_at = {}      # (test, host, subject type) → lastPermanentStorageDate of its last cut package
        for exchange in exchanges:
            name, values = self.path_values(exchange)
            if name not in (order, status):
                continue
            server = (exchange.get("test"), exchange.get("headers", {}).get("host", ""))
            if name == order:
                body = self.body_json(exchange.get("body"))
                if not isinstance(body, dict):
                    continue
                filters = body.get("filters") or {}
                subject = filters.get("subjectType")
                start = (filters.get("dateRange") or {}).get("from")
                if not isinstance(subject, str) or not isinstance(start, str):
                    continue
                stop = cut_at.pop(server + (subject,), None)
                if stop and start and self.later(start, stop):
                    problems.setdefault(f"{name}: rule 'truncation': ordered from {start}, past {stop} where the last "
                                        "cut package stopped", exchange)
                reply = self.body_json(exchange.get("reply_body"))
                if isinstance(reply, dict) and isinstance(reply.get("referenceNumber"), str):
                    subject_of[server + (reply["referenceNumber"],)] = subject
                continue
            reply = self.reply_json(exchange)
            package = reply.get("package") if isinstance(reply, dict) else None
            subject = subject_of.get(server + (values.get("referenceNumber"),))
            if isinstance(package, dict) and package.get("isTruncated") and subject:
                stop = package.get("lastPermanentStorageDate")
                if stop:
                    cut_at[server + (subject,)] = stop
        return problems

    @staticmethod
    def later(a, b):
        """Whether RFC 3339 time `a` lies after `b` (whole seconds, any offset)."""
        def seconds(text):
            from datetime import datetime
            return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()
        try:
            return seconds(a) > seconds(b) + 1e-6
        except ValueError:
            return False

    def invoice_statuses(self, exchanges):
        """Each status a reply gave an invoice, in order: (exchange, test, host, session, invoice
        reference, code, KSeF number)."""
        status_route = "GET /sessions/{referenceNumber}/invoices/{invoiceReferenceNumber}"
        listing = "GET /sessions/{referenceNumber}/invoices"
        for exchange in exchanges:
            name, values = self.path_values(exchange)
            if name not in (status_route, listing):
                continue
            reply = self.reply_json(exchange)
            if not isinstance(reply, dict):
                continue
            items = [reply] if name == status_route else [i for i in reply.get("invoices") or [] if isinstance(i, dict)]
            for item in items:
                code = (item.get("status") or {}).get("code") if isinstance(item.get("status"), dict) else None
                ref = values.get("invoiceReferenceNumber") if name == status_route else item.get("referenceNumber")
                yield (exchange, exchange.get("test"), exchange.get("headers", {}).get("host", ""),
                       values.get("referenceNumber"), ref, code, item.get("ksefNumber"))

    def rejection_problems(self, exchanges):
        """A UPO asked for an invoice KSeF answered 450 (a document it refused), and a document
        off the FA(3) schema answered as accepted."""
        send = "POST /sessions/online/{referenceNumber}/invoices"
        upo_by_number = "GET /sessions/{referenceNumber}/invoices/ksef/{ksefNumber}/upo"
        upo_by_reference = "GET /sessions/{referenceNumber}/invoices/{invoiceReferenceNumber}/upo"
        problems = {}
        documents = {}  # (test, host, session, invoice reference) → the document the server decrypted
        for exchange in exchanges:
            name, values = self.path_values(exchange)
            if name == send and exchange.get("plain") is not None:
                reply = self.body_json(exchange.get("reply_body"))
                if isinstance(reply, dict) and reply.get("referenceNumber"):
                    documents[(exchange.get("test"), exchange.get("headers", {}).get("host", ""),
                               values.get("referenceNumber"), reply["referenceNumber"])] = exchange["plain"]
        refused = set()   # (test, host, session, invoice reference or KSeF number) answered 450
        accepted = {}     # document → the first exchange that answered it 200
        statuses = {id(e): list() for e in exchanges}
        for exchange, test, host, session, ref, code, number in self.invoice_statuses(exchanges):
            statuses[id(exchange)].append((test, host, session, ref, code, number))
        for exchange in exchanges:
            for test, host, session, ref, code, number in statuses.get(id(exchange), []):
                if code == 450:
                    refused.add((test, host, session, ref))
                    if number:
                        refused.add((test, host, session, number))
                elif code == 200 and (test, host, session, ref) in documents:
                    accepted.setdefault(documents[(test, host, session, ref)], exchange)
            name, values = self.path_values(exchange)
            if name in (upo_by_number, upo_by_reference):
                key = (exchange.get("test"), exchange.get("headers", {}).get("host", ""), values.get("referenceNumber"),
                       values.get("ksefNumber") or values.get("invoiceReferenceNumber"))
                if key in refused:
                    problems.setdefault(f"{name}: rule 'rejected': the UPO asked for an invoice KSeF answered 450",
                                        exchange)
        for document, exchange in zip(accepted, self.off_schema(list(accepted))):
            if exchange:
                problems.setdefault(f"{self.operation_name(accepted[document])}: rule 'rejected': a document off the "
                                    f"FA(3) schema answered as accepted ({exchange})", accepted[document])
        return problems

    def off_schema(self, documents):
        """For each document, the FA(3) schema's first complaint about it, or None when valid."""
        if not documents:
            return []
        root = os.path.dirname(os.path.abspath(self.spec_path))
        xsd = os.path.join(root, "fa3", "schemat_FA(3)_v1-0E.xsd")
        out = []
        with tempfile.TemporaryDirectory() as temp:
            paths = []
            for index, document in enumerate(documents):
                path = os.path.join(temp, f"d{index}.xml")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(document)
                paths.append(path)
            env = dict(os.environ, XML_CATALOG_FILES=os.path.join(root, "catalog.xml"))
            run = subprocess.run(["xmllint", "--noout", "--nonet", "--schema", xsd] + paths, capture_output=True,
                                 text=True, check=False, env=env)
            for path in paths:
                lines = [line for line in run.stderr.splitlines() if line.startswith(path)]
                if any(line == f"{path} validates" for line in lines):
                    out.append(None)
                else:
                    complaint = next((line for line in lines if "error" in line), f"{path} fails to validate")
                    out.append(complaint.replace(path, "document")[:200])
        return out

    def signed_request_errors(self, body):
        """The signed AuthTokenRequest: one enveloped signature, the rest valid against its XSD."""
        try:
            root = ElementTree.fromstring(body.encode("utf-8"))
        except ElementTree.ParseError as e:
            return [f"rule 'xml': {e}"]
        signatures = [child for child in root if child.tag == f"{{{XMLDSIG}}}Signature"]
        out = []
        if len(signatures) != 1:
            out.append(f"rule 'signature': {len(signatures)} enveloped signatures, one expected")
        for signature in signatures:
            root.remove(signature)
        with open(self.auth_xsd, encoding="utf-8") as f:
            xsd = f.read()
        # The optional IP patterns use "^", "$" and "\b", which XML Schema regular expressions do
        # not have and libxml2 refuses; the rest of the schema is as published.
        xsd = re.sub(r'<xsd:pattern value="\^[^"]*"/>', "", xsd)
        with tempfile.TemporaryDirectory() as temp:
            schema_path, document_path = os.path.join(temp, "auth.xsd"), os.path.join(temp, "request.xml")
            with open(schema_path, "w", encoding="utf-8") as f:
                f.write(xsd)
            with open(document_path, "wb") as f:
                f.write(ElementTree.tostring(root))
            run = subprocess.run(["xmllint", "--noout", "--nonet", "--schema", schema_path, document_path],
                                 capture_output=True, text=True, check=False)
        if run.returncode != 0:
            lines = [line for line in run.stderr.splitlines() if "validity error" in line or "error" in line]
            out.append("rule 'xsd': " + ("; ".join(lines[:3]) or run.stderr.strip()[:300]))
        return out

    def check_reply(self, name, exchange, operation):
        problems = []
        status = str(exchange["status"])
        responses = operation.get("responses", {})
        if status not in responses:
            # A status the description has no word for (a gateway's 404, an outage's 503) is one
            # a test stages on purpose; from the fake's own behaviour it is a fault.
            if exchange.get("scripted"):
                return problems
            problems.append(f"{name}: reply status {status}: rule 'responses': not one of {sorted(responses)}")
            return problems
        response = responses[status]
        reply_headers = exchange.get("reply_headers", {})
        reply_body = exchange.get("reply_body", "")
        for header, spec in (response.get("headers") or {}).items():
            value = reply_headers.get(header.lower())
            if value is None:
                continue
            typed = value
            if self.resolve(spec.get("schema", {})).get("type") == "integer":
                try:
                    typed = int(value)
                except ValueError:
                    pass
            for error in self.schema_errors(spec.get("schema", {}), typed):
                problems.append(f"{name}: reply {status} header '{header}': {error}")
            if header.lower() == "x-ms-meta-hash" and reply_body and value != sha256_b64(reply_body.encode("utf-8")):
                problems.append(f"{name}: reply {status} header '{header}': rule 'hash': not the SHA-256 of the body")
        content = response.get("content", {})
        reply_type = reply_headers.get("content-type", "").split(";")[0].strip()
        if not content:
            if reply_body:
                problems.append(f"{name}: reply {status} body: rule 'none': the operation defines no body")
            return problems
        if reply_type not in content:
            problems.append(f"{name}: reply {status} Content-Type '{reply_type}': rule 'content': not one of {sorted(content)}")
            return problems
        if reply_type.endswith("json"):
            try:
                value = json.loads(reply_body)
            except ValueError as e:
                problems.append(f"{name}: reply {status} body: rule 'json': {e}")
                return problems
            for error in self.schema_errors(content[reply_type].get("schema", {}), value):
                problems.append(f"{name}: reply {status} body: {error}")
        return problems

    def resolve(self, schema):
        while isinstance(schema, dict) and "$ref" in schema:
            node = self.spec
            for part in schema["$ref"][2:].split("/"):
                node = node[part]
            schema = node
        return schema if isinstance(schema, dict) else {}

    def verdict(self, exchanges, expected_operations=CLIENT_OPERATIONS):
        """Problems of a recorded run (each with the first exchange that shows it) and the
        operations it called."""
        problems = {}
        operations = set()
        api_hosts = {e.get("headers", {}).get("host", "").rsplit(":", 1)[0] for e in exchanges
                     if urllib.parse.urlsplit(e["target"]).path.startswith(self.api_root + "/")}
        for exchange in exchanges:
            for problem in self.check(exchange, api_hosts):
                problems.setdefault(problem, exchange)
            operation = self.operation_name(exchange)
            if operation:
                operations.add(operation)
        for rule in (self.retry_after_problems, self.continuation_problems, self.duplicate_problems,
                     self.resend_problems, self.key_refetch_problems, self.truncation_problems,
                     self.rejection_problems):
            for problem, exchange in rule(exchanges).items():
                problems.setdefault(problem, exchange)
        for missing in sorted(set(expected_operations) - operations):
            problems.setdefault(f"{missing}: rule 'called': the client's operation was never called in the run", None)
        return problems, operations


def run_programs(programs, folder, shards=None, launcher=lambda program: [program, "--gtest_brief=1"]):
    """Runs every program in `shards` parallel parts; the failures (crash, failed test, a
    program that cannot start) as texts."""
    shards = shards or max(2, min(6, (os.cpu_count() or 4) // 2))
    env = dict(os.environ, FAKTON_KSEF_EXCHANGES=folder, FAKTON_TEST="1")
    running = []
    failures = []
    for program in programs:
        for index in range(shards):
            shard_env = dict(env, GTEST_TOTAL_SHARDS=str(shards), GTEST_SHARD_INDEX=str(index))
            try:
                # Their own verdicts belong to their own tests; a failure here only says the
                # recorded run is not whole.
                running.append((program, index, subprocess.Popen(launcher(program), env=shard_env,
                                                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)))
            except OSError as e:
                failures.append(f"{program}: could not be started: {e}")
                break
    for program, index, process in running:
        _, err = process.communicate()
        if process.returncode < 0:
            failures.append(f"{program} (part {index + 1} of {shards}): killed by signal {-process.returncode}")
        elif process.returncode != 0:
            tail = err.decode("utf-8", "replace").strip().splitlines()[-3:]
            failures.append(f"{program} (part {index + 1} of {shards}): exit {process.returncode}: " + " | ".join(tail))
    return failures


def read_exchanges(folder):
    exchanges = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            exchanges.extend(json.loads(line) for line in f if line.strip())
    return exchanges


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--spec", required=True)
    parser.add_argument("--program", action="append", default=[])
    parser.add_argument("--exchanges")
    args = parser.parse_args()
    contract = Contract(args.spec)
    with tempfile.TemporaryDirectory() as temp:
        folder = args.exchanges or temp
        failures = run_programs(args.program, folder) if args.program else []
        exchanges = read_exchanges(folder)
        if not exchanges:
            print("no KSeF exchanges were recorded", file=sys.stderr)
            return 1
        problems, operations = contract.verdict(exchanges)
        print(f"{len(exchanges)} exchanges over {len(operations)} operations checked")
        for operation in sorted(operations):
            print(f"  {operation}")
        for failure in failures:
            print(f"FAILED {failure}", file=sys.stderr)
        for problem, exchange in sorted(problems.items()):
            where = f"\n    at {exchange['method']} {exchange['target']} ({exchange.get('test') or 'no test'})" if exchange else ""
            print(f"MISMATCH {problem}{where}", file=sys.stderr)
        return 1 if problems or failures else 0


if __name__ == "__main__":
    sys.exit(main())
