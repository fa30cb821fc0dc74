// Two release hosts: a GitHub-style release API naming the plugin's latest release, and ClassicUO's
// download host. Like the real ones, a "latest" or release download answers with a redirect to the
// place that serves the bytes.
import crypto from 'node:crypto';

import { redirect, sendBytes, sendJson, sendNotFound, sendText, splitTarget } from './http.mjs';

const PLUGIN_REPOSITORY = 'REDODOruriz';

function decoded(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return undefined;
  }
}

export class ReleaseApi {
  // origin: this server's origin; owner: the account publishing the plugin; tag and archive: the
  // latest release's tag and ZIP bytes.
  constructor({ origin, owner, tag, archive }) {
    this.origin = origin;
    this.owner = owner;
    this.tag = tag;
    this.publishedAt = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
    const archiveName = `${PLUGIN_REPOSITORY}-${tag}.zip`;
    const sums = Buffer.from(`${crypto.createHash('sha256').update(archive).digest('hex')}  ${archiveName}\n`);
    this.assets = [
      { id: 1001, name: archiveName, bytes: archive, contentType: 'application/zip' },
      { id: 1002, name: 'SHA256SUMS.txt', bytes: sums, contentType: 'text/plain' },
    ];
  }

  #sameOwner(owner) {
    return owner.toLowerCase() === this.owner.toLowerCase();
  }

  #release() {
    const repository = `${this.origin}/repos/${this.owner}/${PLUGIN_REPOSITORY}`;
    return {
      url: `${repository}/releases/1`,
      html_url: `${this.origin}/${this.owner}/${PLUGIN_REPOSITORY}/releases/tag/${this.tag}`,
      id: 1,
      tag_name: this.tag,
      target_commitish: 'main',
      name: `${PLUGIN_REPOSITORY} ${this.tag}`,
      draft: false,
      prerelease: false,
      created_at: this.publishedAt,
      published_at: this.publishedAt,
      assets: this.assets.map((asset) => ({
        url: `${repository}/releases/assets/${asset.id}`,
        id: asset.id,
        name: asset.name,
        label: null,
        content_type: asset.contentType,
        state: 'uploaded',
        size: asset.bytes.length,
        download_count: 0,
        // As the release API names it for every asset: the launcher checks the plugin archive against it.
        digest: `sha256:${crypto.createHash('sha256').update(asset.bytes).digest('hex')}`,
        created_at: this.publishedAt,
        updated_at: this.publishedAt,
        browser_download_url:
          `${this.origin}/${this.owner}/${PLUGIN_REPOSITORY}/releases/download/${encodeURIComponent(this.tag)}/${encodeURIComponent(asset.name)}`,
      })),
      tarball_url: `${repository}/tarball/${this.tag}`,
      zipball_url: `${repository}/zipball/${this.tag}`,
      body: 'Plugin-Release der lokalen Varnholm-Welt.',
    };
  }

  async handle(req, res) {
    const { pathname } = splitTarget(req);
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      sendText(res, 405, 'Method Not Allowed\n', { Allow: 'GET, HEAD' });
      return;
    }
    const latest = /^\/repos\/([^/]+)\/([^/]+)\/releases\/latest$/.exec(pathname);
    if (latest) {
      // The real API refuses requests without a User-Agent.
      if (!req.headers['user-agent']) {
        sendJson(res, 403, { message: 'Request forbidden by administrative rules. Please make sure your request has a User-Agent header.' });
      } else if (this.#sameOwner(latest[1]) && latest[2].toLowerCase() === PLUGIN_REPOSITORY.toLowerCase()) {
        sendJson(res, 200, this.#release());
      } else {
        sendJson(res, 404, { message: 'Not Found', documentation_url: 'https://docs.github.com/rest' });
      }
      return;
    }
    const download = /^\/([^/]+)\/([^/]+)\/releases\/download\/([^/]+)\/([^/]+)$/.exec(pathname);
    if (download && this.#sameOwner(download[1]) && download[2] === PLUGIN_REPOSITORY
        && decoded(download[3]) === this.tag) {
      const asset = this.assets.find((candidate) => candidate.name === decoded(download[4]));
      if (asset) {
        redirect(res, `/release-assets/${asset.id}/${encodeURIComponent(asset.name)}`);
        return;
      }
    }
    const stored = /^\/release-assets\/(\d+)\/[^/]+$/.exec(pathname);
    const asset = stored && this.assets.find((candidate) => String(candidate.id) === stored[1]);
    if (asset) {
      sendBytes(req, res, asset.bytes, 'application/octet-stream');
      return;
    }
    sendNotFound(res);
  }
}

export class ClassicUoHost {
  // archives: { <file name>: ZIP bytes } of the latest launcher release, tagged tag.
  constructor({ tag, archives }) {
    this.tag = tag;
    this.archives = archives;
  }

  async handle(req, res) {
    const { pathname } = splitTarget(req);
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      sendText(res, 405, 'Method Not Allowed\n', { Allow: 'GET, HEAD' });
      return;
    }
    const latest = /^\/ClassicUO\/deploy\/releases\/latest\/download\/([^/]+)$/.exec(pathname);
    if (latest && this.archives[latest[1]]) {
      redirect(res, `/ClassicUO/deploy/releases/download/${this.tag}/${latest[1]}`);
      return;
    }
    const tagged = /^\/ClassicUO\/deploy\/releases\/download\/([^/]+)\/([^/]+)$/.exec(pathname);
    if (tagged && tagged[1] === this.tag && this.archives[tagged[2]]) {
      sendBytes(req, res, this.archives[tagged[2]], 'application/zip');
      return;
    }
    sendNotFound(res);
  }
}
