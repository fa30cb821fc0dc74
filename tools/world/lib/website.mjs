// The game world's website: the list of published launcher archives (from a folder the operator drops
// archives into, each served as well and signed with the world's release key) and the forum API with its
// update posts.
import fs from 'node:fs/promises';
import path from 'node:path';

import { DigestCache } from './checksums.mjs';
import { sendFile, sendJson, sendNotFound, sendText, splitTarget } from './http.mjs';
import { tampered } from './signing.mjs';

const DOWNLOADS_PATH = '/downloads/launcher/';

// "yyyy-MM-dd HH:mm:ss" sorts like the time it names.
function newestFirst(left, right) {
  return right.written_at.localeCompare(left.written_at) || right.mess_id - left.mess_id;
}

export class Website {
  // origin: this server's origin; downloadsFolder: the folder of launcher archives; forumFile: a JSON
  // array of posts; signer: signs every archive offered (ReleaseSigner); tamperedFolder: when given, the
  // website is compromised: it serves a tampered copy of each archive, written there, under the copy's
  // checksum and the original's signature.
  constructor({ origin, downloadsFolder, forumFile, signer, tamperedFolder }) {
    this.origin = origin;
    this.downloadsFolder = downloadsFolder;
    this.forumFile = forumFile;
    this.signer = signer;
    this.tamperedFolder = tamperedFolder;
    this.tamperedCopies = new Map(); // tampered file -> the stat key of the archive it was made from
    this.digests = new DigestCache(['sha256']);
  }

  async handle(req, res) {
    const { pathname, query } = splitTarget(req);
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      sendText(res, 405, 'Methode nicht erlaubt\n', { Allow: 'GET, HEAD' });
    } else if (pathname === '/api/launcher-downloads') {
      await this.#launcherDownloads(res);
    } else if (pathname.startsWith(DOWNLOADS_PATH)) {
      await this.#archive(req, res, pathname.slice(DOWNLOADS_PATH.length));
    } else if (pathname.startsWith('/forum/api/view/')) {
      await this.#forumView(res, pathname.slice('/forum/api/view/'.length), query);
    } else {
      sendNotFound(res);
    }
  }

  // The regular files of the downloads folder, by name; names that could not be a file name in a URL
  // path (hidden files, partly copied files) are left out.
  async #archives() {
    const names = (await fs.readdir(this.downloadsFolder).catch(() => [])).sort();
    const files = await Promise.all(names
      .filter((name) => !name.startsWith('.') && !name.endsWith('.part'))
      .map(async (name) => {
        const file = path.join(this.downloadsFolder, name);
        const stat = await fs.stat(file).catch(() => undefined);
        return stat?.isFile() ? { name, file, stat } : undefined;
      }));
    return files.filter(Boolean);
  }

  async #launcherDownloads(res) {
    const archives = await this.#archives();
    const Files = await Promise.all(archives.map(async (archive) => {
      const served = await this.#served(archive);
      return {
        Name: archive.name,
        Size: served.stat.size,
        Checksum: (await this.digests.digests(served.file, served.stat)).sha256,
        Url: `${this.origin}${DOWNLOADS_PATH}${encodeURIComponent(archive.name)}`,
        Signature: await this.signer.signature(archive.file, archive.stat),
      };
    }));
    sendJson(res, 200, { Algorithm: 'sha256', Files });
  }

  // The file the website hands out for an archive: the archive itself, or its tampered copy.
  async #served(archive) {
    if (!this.tamperedFolder) {
      return archive;
    }
    const { ino, size, mtimeMs, ctimeMs } = archive.stat;
    const key = `${ino}:${size}:${mtimeMs}:${ctimeMs}`;
    const file = path.join(this.tamperedFolder, archive.name);
    if (this.tamperedCopies.get(file) !== key) {
      await fs.mkdir(this.tamperedFolder, { recursive: true });
      const partial = `${file}.${process.pid}.part`;
      await fs.writeFile(partial, tampered(await fs.readFile(archive.file)));
      await fs.rename(partial, file);
      this.tamperedCopies.set(file, key);
    }
    return { file, stat: await fs.stat(file) };
  }

  async #archive(req, res, encodedName) {
    let name;
    try {
      name = decodeURIComponent(encodedName);
    } catch {
      sendNotFound(res);
      return;
    }
    const archive = (await this.#archives()).find((candidate) => candidate.name === name);
    if (!archive) {
      sendNotFound(res);
      return;
    }
    const served = await this.#served(archive);
    await sendFile(req, res, served.file, served.stat, 'application/zip');
  }

  // view/<forum id>?limit=&sort=asc|desc&subtitle=
  async #forumView(res, forumPart, query) {
    const forumId = Number.parseInt(forumPart, 10);
    if (!/^\d+$/.test(forumPart)) {
      sendJson(res, 404, { error: 'Forum nicht gefunden' });
      return;
    }
    const limitText = query.get('limit');
    const limit = limitText === null ? 20 : Number.parseInt(limitText, 10);
    const sort = query.get('sort') ?? 'desc';
    if (!Number.isInteger(limit) || limit < 0 || !['asc', 'desc'].includes(sort)) {
      sendJson(res, 400, { error: 'Ungültige Parameter' });
      return;
    }
    const subtitle = query.get('subtitle');
    const posts = JSON.parse(await fs.readFile(this.forumFile, 'utf8'))
      .filter((post) => post.foren_id === forumId && (subtitle === null || post.subtitel === subtitle))
      .sort(newestFirst);
    if (sort === 'asc') {
      posts.reverse();
    }
    sendJson(res, 200, posts.slice(0, limit));
  }
}
