#!/usr/bin/env python3
"""Reference writer of workflow files: reads a JSON list of workflow texts on stdin and prints a
JSON list of the file each one is saved as (json.dumps with indent=2, keys in field order,
"config" objects with sorted keys, no final line feed)."""
import json
import sys


def sort_keys(v):
    if isinstance(v, dict):
        return {k: sort_keys(v[k]) for k in sorted(v)}
    if isinstance(v, list):
        return [sort_keys(x) for x in v]
    return v


def file_form(text):
    wf = json.loads(text)
    out = {"id": wf["id"], "name": wf["name"], "description": wf.get("description", "")}
    kind = lambda k: next(iter(k)) if isinstance(k, dict) else k
    out["nodes"] = [{"id": n["id"], "kind": kind(n["kind"]), "label": n.get("label", ""),
                     "config": sort_keys(n.get("config"))} for n in wf.get("nodes", [])]
    edges = []
    for e in wf.get("edges", []):
        edge = {"from": e["from"], "to": e["to"]}
        if e.get("condition") is not None:
            edge["condition"] = e["condition"]
        edges.append(edge)
    out["edges"] = edges
    return json.dumps(out, indent=2, ensure_ascii=False)


print(json.dumps([file_form(t) for t in json.loads(sys.stdin.read())]))
