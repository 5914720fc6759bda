#!/usr/bin/env node
// An independent reading of the OBK1 envelope with Node's own crypto, for the tests.
//
//   node open_obk1.js open <server private key b64> <envelope b64> <out file>
//     writes the opened key text to <out file>; exits 1 when the envelope does not open.
//   node open_obk1.js seal <server public key b64> <ephemeral private key b64> <nonce b64> <key text b64> <out file>
//     writes the envelope (standard base64) made with the given ephemeral key and nonce.
'use strict';
const crypto = require('crypto');
const fs = require('fs');

const TAG = Buffer.from('OBK1', 'ascii');
const PKCS8_X25519 = Buffer.from('302e020100300506032b656e04220420', 'hex');
const SPKI_X25519 = Buffer.from('302a300506032b656e032100', 'hex');

function privateKey(raw) {
  return crypto.createPrivateKey({ key: Buffer.concat([PKCS8_X25519, raw]), format: 'der', type: 'pkcs8' });
}
function publicKey(raw) {
  return crypto.createPublicKey({ key: Buffer.concat([SPKI_X25519, raw]), format: 'der', type: 'spki' });
}
function rawPublic(keyObject) {
  const der = crypto.createPublicKey(keyObject).export({ format: 'der', type: 'spki' });
  return der.subarray(der.length - 32);
}
function aesKey(shared, ephPub, serverPub) {
  const info = Buffer.concat([TAG, ephPub, serverPub]);
  return Buffer.from(crypto.hkdfSync('sha256', shared, Buffer.alloc(0), info, 32));
}

function open(serverPrivB64, envelopeB64, outFile) {
  const serverPriv = privateKey(Buffer.from(serverPrivB64, 'base64'));
  const env = Buffer.from(envelopeB64, 'base64');
  if (env.length < 64 || !env.subarray(0, 4).equals(TAG)) throw new Error('not an OBK1 envelope');
  const ephPub = env.subarray(4, 36);
  const nonce = env.subarray(36, 48);
  const body = env.subarray(48, env.length - 16);
  const tag = env.subarray(env.length - 16);
  const shared = crypto.diffieHellman({ privateKey: serverPriv, publicKey: publicKey(ephPub) });
  const key = aesKey(shared, ephPub, rawPublic(serverPriv));
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, nonce);
  decipher.setAAD(TAG);
  decipher.setAuthTag(tag);
  const plain = Buffer.concat([decipher.update(body), decipher.final()]);
  fs.writeFileSync(outFile, plain);
}

function seal(serverPubB64, ephPrivB64, nonceB64, keyB64, outFile) {
  const serverPub = Buffer.from(serverPubB64, 'base64');
  const ephPriv = privateKey(Buffer.from(ephPrivB64, 'base64'));
  const ephPub = rawPublic(ephPriv);
  const nonce = Buffer.from(nonceB64, 'base64');
  const shared = crypto.diffieHellman({ privateKey: ephPriv, publicKey: publicKey(serverPub) });
  const cipher = crypto.createCipheriv('aes-256-gcm', aesKey(shared, ephPub, serverPub), nonce);
  cipher.setAAD(TAG);
  const body = Buffer.concat([cipher.update(Buffer.from(keyB64, 'base64')), cipher.final()]);
  const env = Buffer.concat([TAG, ephPub, nonce, body, cipher.getAuthTag()]);
  fs.writeFileSync(outFile, env.toString('base64'));
}

try {
  const [mode, ...args] = process.argv.slice(2);
  if (mode === 'open' && args.length === 3) open(...args);
  else if (mode === 'seal' && args.length === 5) seal(...args);
  else throw new Error('usage: open_obk1.js open|seal ...');
} catch (e) {
  process.stderr.write(`open_obk1: ${e.message}\n`);
  process.exit(1);
}
