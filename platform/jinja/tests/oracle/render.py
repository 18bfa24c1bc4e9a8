"""Renders template cases with Jinja2, the reference implementation, for the oracle test.

Reads a JSON list of cases ({"templates": {name: source}, "entry": name, "context": {...}})
from the file named on the command line and prints a JSON list of results
({"ok": true, "output": text} or {"ok": false, "error": kind}).
"""
import json
import sys

import jinja2


def escapes_html(name):
    if name.endswith(".j2"):
        name = name[:-3]
    return name.endswith((".html", ".htm", ".xml"))


def render(case):
    env = jinja2.Environment(
        loader=jinja2.DictLoader(case["templates"]),
        autoescape=escapes_html,
        undefined=jinja2.Undefined,
    )
    try:
        return {"ok": True, "output": env.get_template(case["entry"]).render(case["context"])}
    except Exception as error:  # any failure counts; the test compares only that both fail
        return {"ok": False, "error": type(error).__name__ + ": " + str(error)}


with open(sys.argv[1], encoding="utf-8") as f:
    cases = json.load(f)
json.dump([render(c) for c in cases], sys.stdout)
