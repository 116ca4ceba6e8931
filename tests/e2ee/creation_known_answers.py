#!/usr/bin/env python3
# Prints the known answers of creation_test.cpp and created_chain_test.cpp,
# computed from the same inputs by code that shares nothing with ours
# (hashlib and the cryptography package: python3-cryptography). Not run by
# the build; rerun it by hand when a fixture input changes.
import hashlib, base64, struct
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives import serialization, hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw
def seed(b): return bytes((b + i) & 0xff for i in range(32))
def edpub(s): return Ed25519PrivateKey.from_private_bytes(s).public_key().public_bytes(*RAW)
def edsign(s, m): return Ed25519PrivateKey.from_private_bytes(s).sign(m)
def xpub(s): return X25519PrivateKey.from_private_bytes(s).public_key().public_bytes(*RAW)
def sha(b): return hashlib.sha256(b).digest()
def e(x): return x.encode() if isinstance(x, str) else x
def bind(label, *els):
    out = b''
    for x in (label,) + els:
        x = e(x); out += struct.pack('>I', len(x)) + x
    return out
def dec(n): return str(n)
def exp(n): return '' if n == 0 else str(n)

tnt = 'tnt_' + 'a'*32; cap = 'cap_' + 'c'*32; agt = 'agt_' + 'b'*32
tenantSeed = seed(0x10); tenantX = xpub(seed(0x30)); agentPub = xpub(seed(0x50))
capSeed = seed(0x90); nonce = seed(0xA0)
tkv = 3; capExp = 1900000000000

capT = bind('corvane:e2ee:create-capability:v1', tnt, dec(tkv), tenantX, cap, agt, '1', agentPub, 'free', exp(capExp), edpub(capSeed))
cert = bytes([4]) + struct.pack('>I', tkv) + capT + edsign(tenantSeed, capT)
capDigest = sha(cert)
def derive(kind, idx):
    h = sha(bind('corvane:e2ee:created-resource-id:v1', tnt, cap, capDigest, nonce, kind, dec(idx)))
    return kind + '_' + base64.b32encode(h[:20]).decode().rstrip('=').lower()
ids = {k: derive(k, 0) for k in ['tgt', 'grant', 'idn', 'am']}
sec0 = derive('sec', 0); sec1 = derive('sec', 1)
grantExp = 1800000000000
planEls = [tnt, cap, capDigest, nonce, ids['grant'], 'write', exp(grantExp), ids['tgt'], 'Example Mail',
           '2', 'imap.example.com', 'mail.example.com',
           ids['idn'], 'ops@example.com', ids['am'], 'password+totp', 'MAIL_PASSWORD', '2',
           sec0, 'password', '1', '0', '', '1',
           sec1, 'totp', '1', '0', '', '0']
plan = bind('corvane:e2ee:create-plan:v1', *planEls)
pwDigest = sha(b'sealed password')
execu = bind('corvane:e2ee:create-execution:v1', sha(plan), '2', sec0, pwDigest, sec1, b'')
consent = [tnt, dec(tkv), cap, capDigest, sha(execu), nonce, ids['grant'], ids['tgt'], agt, '1', agentPub, 'write', exp(grantExp)]
info = bind('corvane:e2ee:create-target-writer-seed:v1', *consent)
tws = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(capSeed)
gT = bind('corvane:e2ee:created-grant:v1', *consent, edpub(tws))
assignment = bytes([5]) + struct.pack('>I', tkv) + gT + edsign(capSeed, gT)
vT = bind('corvane:e2ee:created-secret-version-signature:v1', tnt, sec0, '1', 'password', dec(tkv),
          ids['tgt'], ids['idn'], ids['am'], sha(cert), sha(assignment), pwDigest)
def l32(x): x = e(x); return struct.pack('>I', len(x)) + x
sig = bytes([3]) + struct.pack('>I', tkv) + l32(ids['tgt']) + l32(ids['idn']) + l32(ids['am']) + \
      struct.pack('>H', len(cert)) + cert + struct.pack('>H', len(assignment)) + assignment + edsign(tws, vT)
print('cert', cert.hex())
for k, v in ids.items(): print(k, v)
print('sec0', sec0); print('sec1', sec1)
print('plan_len', len(plan), 'plan_sha', sha(plan).hex())
print('exec', execu.hex())
print('tws', tws.hex()); print('twpub', edpub(tws).hex())
print('assignment_len', len(assignment), 'assignment_sha', sha(assignment).hex())
print('sig_len', len(sig), 'sig_sha', sha(sig).hex())
