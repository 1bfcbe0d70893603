// Writes a minisign Ed25519 key pair: update.pub (the public-key file) and update.key.json
// (the secret key as PKCS#8 PEM with its key id, for the stand-in's signer).
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

const dir = process.argv[2];
const { publicKey, privateKey } = generateKeyPairSync('ed25519');
const pk = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
const keyId = randomBytes(8);
// minisign shows the key id as the little-endian 64-bit number in upper-case hex
const idHex = Buffer.from(keyId).reverse().toString('hex').toUpperCase();
const line = Buffer.concat([Buffer.from('Ed'), keyId, pk]).toString('base64');
writeFileSync(join(dir, 'update.pub'), `untrusted comment: minisign public key ${idHex}\n${line}\n`);
writeFileSync(
  join(dir, 'update.key.json'),
  JSON.stringify({ keyId: keyId.toString('hex'), pem: privateKey.export({ format: 'pem', type: 'pkcs8' }) }),
  { mode: 0o600 },
);
