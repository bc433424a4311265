#!/usr/bin/python3
"""snmpd's pass_persist program for the SNMP tests: answers get and getnext from the JSON
table named by OLVANE_SNMP_TABLE ({".oid": [type, value]}), in numeric OID order. One process
serves the agent's whole life, so a loaded machine pays no interpreter start per request."""
import json
import os
import sys

table = json.load(open(os.environ["OLVANE_SNMP_TABLE"]))


def key(oid):
    return [int(x) for x in oid.strip(".").split(".")]


ordered = sorted(table, key=key)


def answer(oid):
    if oid is None:
        print("NONE", flush=True)
    else:
        print(oid, *table[oid], sep="\n", flush=True)


while True:
    command = sys.stdin.readline()
    if not command:
        break
    command = command.strip()
    if command == "PING":
        print("PONG", flush=True)
    elif command in ("get", "getnext"):
        asked = sys.stdin.readline().strip()
        if command == "get":
            answer(asked if asked in table else None)
        else:
            answer(next((oid for oid in ordered if key(oid) > key(asked)), None))
    elif command == "set":
        sys.stdin.readline()
        sys.stdin.readline()
        print("not-writable", flush=True)
