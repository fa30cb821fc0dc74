// The operator's signing of launcher releases, as the world plays it: an Ed25519 key pair, kept in the
// state folder (or given), a signature over every launcher archive the website offers, and for tests a
// tampered copy of an archive whose checksum the website recomputes while the signature stays the
// operator's.
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';

// The private key from the given PEM file, or the one of the state folder, made at the first start.
export async function releaseKey(stateDir, givenFile) {
  const keyFile = givenFile ?? path.join(stateDir, 'signing', 'release-key.pem');
  let pem = await fs.readFile(keyFile, 'utf8').catch((error) => (error.code === 'ENOENT' && !givenFile ? undefined : Promise.reject(error)));
  if (pem === undefined) {
    const { privateKey } = crypto.generateKeyPairSync('ed25519');
    pem = privateKey.export({ format: 'pem', type: 'pkcs8' });
    await fs.mkdir(path.dirname(keyFile), { recursive: true, mode: 0o700 });
    await fs.writeFile(keyFile, pem, { mode: 0o600 });
  }
  const privateKey = crypto.createPrivateKey(pem);
  if (privateKey.asymmetricKeyType !== 'ed25519') {
    throw new Error(`${keyFile}: kein privater Ed25519-Schlüssel`);
  }
  // The raw 32 bytes end the DER form of the public key.
  const publicKey = crypto.createPublicKey(privateKey).export({ format: 'der', type: 'spki' }).subarray(-32);
  return { privateKey, keyFile, publicKey: publicKey.toString('base64') };
}

// The same archive with different bytes that still unpack: a comment appended to its end record, or, for
// an archive that has a comment already, one byte in its middle changed.
export function tampered(archive) {
  const endRecord = archive.length - 22;
  const isBareEndRecord = endRecord >= 0 && archive.readUInt32LE(endRecord) === 0x06054b50
    && archive.readUInt16LE(endRecord + 20) === 0;
  if (isBareEndRecord) {
    const comment = Buffer.from('Von der Website verändert');
    const copy = Buffer.concat([archive, comment]);
    copy.writeUInt16LE(comment.length, endRecord + 20);
    return copy;
  }
  const copy = Buffer.from(archive);
  copy[Math.floor(copy.length / 2)] ^= 0x20;
  return copy;
}

// Signatures of files, computed once per content, like the website's checksums.
export class ReleaseSigner {
  constructor(privateKey) {
    this.privateKey = privateKey;
    this.entries = new Map();
  }

  // base64 of the signature over the file as it is now, given its fresh stat.
  async signature(file, stat) {
    const key = `${stat.ino}:${stat.size}:${stat.mtimeMs}:${stat.ctimeMs}`;
    const cached = this.entries.get(file);
    if (cached?.key === key) {
      return cached.signature;
    }
    const signature = crypto.sign(null, await fs.readFile(file), this.privateKey).toString('base64');
    this.entries.set(file, { key, signature });
    return signature;
  }
}
