#!/usr/bin/env python3
# Writes known-answer.tarvbackup and known-answer-config.json (run in this
# directory) with Python's hashlib.scrypt and the cryptography package
# (Debian: python3-cryptography), independently of tarv's own code, so that
# the backup format is pinned and not only round-tripped. The passphrase is
# "correct horse"; salt and nonce are fixed so the output is reproducible.
import base64, hashlib, json, os, sqlite3, tempfile
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

config = {"version": 1, "role": "service", "operator": None, "publicUrl": None, "port": 8787,
          "bind": "127.0.0.1", "adminToken": "a" * 64, "serviceUrl": "http://127.0.0.1:8787",
          "worker": {"id": "0123456789abcdef0123456789abcdef", "token": "t" * 64, "concurrency": 3,
                     "codex": "codex", "codexHome": "/elsewhere/codex", "model": None, "effort": None,
                     "subagents": {"mode": "inherit", "max": 8},
                     "retry": {"mode": "fixed", "count": 10, "delayMs": 5000}, "timeoutMs": 0},
          "catchUp": {"enabled": True, "threshold": 10}, "auditIntervalMs": 3600000,
          "retentionDays": 7, "ingress": {"type": "funnel"}, "app": None}
config_bytes = (json.dumps(config, indent=2) + "\n").encode()
with tempfile.TemporaryDirectory() as d:
    db = sqlite3.connect(os.path.join(d, "s.sqlite"))
    db.executescript("""PRAGMA page_size=512;
      CREATE TABLE records(kind TEXT NOT NULL, id TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(kind,id));
      CREATE TABLE receipts(id TEXT PRIMARY KEY, received INTEGER NOT NULL);
      CREATE TABLE events(id TEXT PRIMARY KEY, value TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'pending');
      INSERT INTO records VALUES('jobs','j1','{"id":"j1","state":"queued","updatedAt":1}');
      VACUUM;""")
    db.close()
    store_bytes = open(os.path.join(d, "s.sqlite"), "rb").read()
payload = json.dumps({"version": 1, "createdAt": "2026-01-02T03:04:05.678+00:00",
                      "files": {"config.json": base64.b64encode(config_bytes).decode(),
                                "service.sqlite": base64.b64encode(store_bytes).decode()}},
                     separators=(",", ":")).encode()
salt, nonce = bytes(range(16)), bytes(range(100, 112))
key = hashlib.scrypt(b"correct horse", salt=salt, n=32768, r=8, p=1, maxmem=64 << 20, dklen=32)
header = b"TARVBACKUP\x01"
sealed = AESGCM(key).encrypt(nonce, payload, header)
open("known-answer.tarvbackup", "wb").write(header + salt + nonce + sealed[-16:] + sealed[:-16])
open("known-answer-config.json", "wb").write(config_bytes)
