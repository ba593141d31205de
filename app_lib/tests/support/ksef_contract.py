#!/usr/bin/env python3
"""Holds the KSeF exchanges of the test programs to the published API description.

Runs each given test program with FAKTON_KSEF_EXCHANGES pointing at a fresh folder (the fake
KSeF server writes every exchange there), then checks every request the client sent and every
reply the fake gave of its own accord against the operation of open-api.json: path and method,
parameters, body schema with its references resolved, and the reply's status among the
operation's. Replies a test scripted on purpose are test input and are not judged. A mismatch
names the operation, the member and the rule.

    ksef_contract.py --spec open-api.json --program test_ksef [--program …]
    ksef_contract.py --spec open-api.json --exchanges FOLDER
"""

import argparse
import base64
import binascii
import copy
import json
import os
import re
import subprocess
import sys
import tempfile
import urllib.parse

import jsonschema

try:  # jsonschema 4.18 and later resolve references through a registry
    from referencing import Registry
    from referencing.jsonschema import DRAFT4
except ImportError:  # Debian 12's python3-jsonschema (4.10): RefResolver
    Registry = None

ROOT = "urn:ksef-api"
API_PREFIX = "/v2"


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


class Contract:
    def __init__(self, spec_path):
        with open(spec_path, encoding="utf-8") as f:
            self.spec = json.load(f)
        self.document = openapi_to_jsonschema(self.spec)
        if Registry is not None:
            self.options = {"registry": Registry().with_resource(ROOT, DRAFT4.create_resource(self.document))}
        else:
            self.options = {"resolver": jsonschema.RefResolver(base_uri=ROOT, referrer=self.document,
                                                               store={ROOT: self.document})}
        self.checker = format_checker()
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

    def check(self, exchange):
        problems = []
        method = exchange["method"]
        target = exchange["target"]
        parsed = urllib.parse.urlsplit(target)
        if not parsed.path.startswith(API_PREFIX + "/"):
            return problems  # the storage host of export parts: not an API operation
        path = parsed.path[len(API_PREFIX):]
        found = self.operation_for(method, path)
        if found is None:
            return [f"{method} {path}: no such operation in the API description"]
        template, path_values, operation = found
        name = f"{method} {template}"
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

        body = exchange.get("body", "")
        request_body = operation.get("requestBody")
        if request_body is None:
            if body:
                problems.append(f"{name}: request body: rule 'none': the operation defines no body, {len(body)} bytes sent")
        else:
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
        if exchange.get("scripted"):
            return problems

        status = str(exchange["status"])
        responses = operation.get("responses", {})
        if status not in responses:
            problems.append(f"{name}: reply status {status}: rule 'responses': not one of {sorted(responses)}")
            return problems
        content = responses[status].get("content", {})
        reply_type = exchange.get("reply_headers", {}).get("content-type", "").split(";")[0].strip()
        reply_body = exchange.get("reply_body", "")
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


def run_programs(programs, folder):
    env = dict(os.environ, FAKTON_KSEF_EXCHANGES=folder, FAKTON_TEST="1")
    for program in programs:
        # Their own verdicts belong to their own tests; here only what went over the wire counts.
        subprocess.run([program, "--gtest_brief=1"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--spec", required=True)
    parser.add_argument("--program", action="append", default=[])
    parser.add_argument("--exchanges")
    args = parser.parse_args()
    contract = Contract(args.spec)
    with tempfile.TemporaryDirectory() as temp:
        folder = args.exchanges or temp
        if args.program:
            run_programs(args.program, folder)
        exchanges = []
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                exchanges.extend(json.loads(line) for line in f if line.strip())
        if not exchanges:
            print("no KSeF exchanges were recorded", file=sys.stderr)
            return 1
        problems = {}
        operations = set()
        for exchange in exchanges:
            for problem in contract.check(exchange):
                problems.setdefault(problem, exchange)
            found = None
            target = urllib.parse.urlsplit(exchange["target"]).path
            if target.startswith(API_PREFIX + "/"):
                found = contract.operation_for(exchange["method"], target[len(API_PREFIX):])
            if found:
                operations.add(f"{exchange['method']} {found[0]}")
        print(f"{len(exchanges)} exchanges over {len(operations)} operations checked")
        for operation in sorted(operations):
            print(f"  {operation}")
        for problem, exchange in sorted(problems.items()):
            print(f"MISMATCH {problem}\n    at {exchange['method']} {exchange['target']}", file=sys.stderr)
        return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
