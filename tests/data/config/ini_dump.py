#!/usr/bin/env python3
"""Reads an INI file with configparser and prints its sections and values as JSON (interpolated)."""
import configparser, json, sys

cp = configparser.ConfigParser()
cp.read(sys.argv[1], encoding="utf-8")
print(json.dumps({s: {k: cp.get(s, k) for k in cp[s]} for s in cp.sections()}, ensure_ascii=False))
