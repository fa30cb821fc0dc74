// The cloud server: WebFinger naming the sign-in, the Graph-style drives list, and a read-only WebDAV
// tree per space over real folders on disk, with ownCloud-style checksums. Every request below /graph
// and /dav carries an access token of the world's provider. Downloads honour Range and If-Range; GET and
// PROPFIND answers may fail on purpose (faults.mjs).
import fs from 'node:fs/promises';
import path from 'node:path';
import { DOMParser, onErrorStopParsing } from '@xmldom/xmldom';

import { DigestCache } from './checksums.mjs';
import { readBody, sendBusy, sendFile, sendJson, sendNotFound, sendText, splitTarget } from './http.mjs';

const ISSUER_RELATION = 'http://openid.net/specs/connect/1.0/issuer';
const CLIENT_ID_PROPERTY = 'http://opencloud.eu/ns/oidc/client_id';
const SCOPES_PROPERTY = 'http://opencloud.eu/ns/oidc/scopes';

const DAV = 'DAV:';
const OC = 'http://owncloud.org/ns';
const SPACES_PREFIX = '/dav/spaces/';
const DAV_METHODS = 'OPTIONS, GET, HEAD, PROPFIND';

// Properties this server knows, in the order an allprop answer lists them.
const KNOWN_PROPERTIES = [
  [DAV, 'getlastmodified'], [DAV, 'getetag'], [DAV, 'getcontenttype'], [DAV, 'getcontentlength'],
  [DAV, 'displayname'], [DAV, 'resourcetype'], [OC, 'name'], [OC, 'fileid'], [OC, 'size'], [OC, 'checksums'],
];

const CONTENT_TYPES = { '.txt': 'text/plain', '.xml': 'application/xml', '.json': 'application/json' };

function escapeXml(text) {
  return String(text).replace(/[&<>"']/g, (character) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;',
  })[character]);
}

// The validator of a file in GET answers (ETag) and listings (getetag), a strong ETag: it changes
// whenever the file's inode, time of change (to the microsecond) or size does.
function etagOf(stat) {
  const changed = Math.round(stat.mtimeMs * 1000);
  return `"${stat.ino.toString(16)}-${changed.toString(16)}-${stat.size.toString(16)}"`;
}

// A resource as the faults know it: the same in every world, whatever folder serves the space.
function faultKey(target) {
  return [target.space.id, ...target.segments].join('/');
}

// Maps at most `limit` items at a time.
async function mapLimited(items, limit, map) {
  const results = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const index = next++;
      results[index] = await map(items[index]);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  return results;
}

class BadRequest extends Error {}

// The requested property names of a PROPFIND body: a list of [namespace, local name], or 'all'.
function requestedProperties(body) {
  const text = body.toString('utf8').trim();
  if (text === '') {
    return 'all';
  }
  let document;
  try {
    document = new DOMParser({ onError: onErrorStopParsing }).parseFromString(text, 'application/xml');
  } catch {
    throw new BadRequest('Der PROPFIND-Inhalt ist kein gültiges XML');
  }
  const root = document.documentElement;
  if (!root || root.namespaceURI !== DAV || root.localName !== 'propfind') {
    throw new BadRequest('Der PROPFIND-Inhalt hat kein DAV:propfind');
  }
  const children = Array.from(root.childNodes).filter((node) => node.nodeType === 1);
  const choice = children.find((node) => node.namespaceURI === DAV && ['prop', 'allprop', 'propname'].includes(node.localName));
  if (!choice || choice.localName !== 'prop') {
    return 'all';
  }
  return Array.from(choice.childNodes)
    .filter((node) => node.nodeType === 1)
    .map((node) => [node.namespaceURI ?? '', node.localName]);
}

export class Cloud {
  // origin: this server's origin; issuer: the provider's; clientId and scopes: what WebFinger names for
  // the desktop platform; spaces: [{ id, name, driveType, alias, description, root }]; signIn: the
  // provider (for checking access tokens); faults: the Faults that may let a download or listing fail.
  constructor({ origin, issuer, clientId, scopes, spaces, signIn, faults }) {
    this.origin = origin;
    this.issuer = issuer;
    this.clientId = clientId;
    this.scopes = scopes;
    this.spaces = new Map(spaces.map((space) => [space.id, space]));
    this.signIn = signIn;
    this.digests = new DigestCache(['sha1', 'md5']);
    this.faults = faults;
  }

  async handle(req, res) {
    const { pathname, query } = splitTarget(req);
    try {
      if (pathname === '/.well-known/webfinger') {
        this.#webFinger(req, res, query);
      } else if (pathname === '/graph/v1.0/me/drives' || pathname === '/graph/v1.0/me/drives/') {
        await this.#drives(req, res, query);
      } else if (pathname.startsWith(SPACES_PREFIX)) {
        await this.#dav(req, res, pathname);
      } else {
        sendNotFound(res);
      }
    } catch (error) {
      if (error instanceof BadRequest) {
        sendText(res, 400, `${error.message}\n`);
      } else if (error?.status === 413) {
        sendText(res, 413, 'Anfrage zu groß\n');
      } else {
        throw error;
      }
    }
  }

  // ---- WebFinger ----

  #webFinger(req, res, query) {
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      sendText(res, 405, 'Methode nicht erlaubt\n', { Allow: 'GET, HEAD' });
      return;
    }
    const resource = query.get('resource');
    if (!resource) {
      sendText(res, 400, 'Der Parameter resource fehlt\n');
      return;
    }
    if (resource.replace(/\/+$/, '') !== this.origin) {
      sendNotFound(res);
      return;
    }
    const relations = query.getAll('rel');
    const links = [{ rel: ISSUER_RELATION, href: this.issuer }]
      .filter((link) => relations.length === 0 || relations.includes(link.rel));
    const answer = { subject: resource, links };
    if (query.get('platform') === 'desktop') {
      answer.properties = { [CLIENT_ID_PROPERTY]: this.clientId, [SCOPES_PROPERTY]: this.scopes };
    }
    res.setHeader('Access-Control-Allow-Origin', '*');
    sendJson(res, 200, answer, 'application/jrd+json');
  }

  // ---- Access tokens ----

  async #authorized(req, res) {
    const header = req.headers.authorization ?? '';
    const bearer = /^Bearer\s+(\S+)\s*$/i.exec(header);
    const account = bearer ? await this.signIn.accountOfAccessToken(bearer[1]) : undefined;
    if (account) {
      return account;
    }
    const challenge = bearer ? 'Bearer realm="Varnholm Cloud", error="invalid_token"' : 'Bearer realm="Varnholm Cloud"';
    sendText(res, 401, 'Anmeldung erforderlich\n', { 'WWW-Authenticate': challenge });
    return undefined;
  }

  // ---- Drives ----

  #driveOf(space) {
    return {
      id: space.id,
      name: space.name,
      driveType: space.driveType,
      driveAlias: space.alias,
      description: space.description,
      root: { id: space.id, webDavUrl: `${this.origin}${SPACES_PREFIX}${encodeURIComponent(space.id)}` },
      quota: { state: 'normal' },
    };
  }

  async #drives(req, res, query) {
    if (req.method !== 'GET') {
      sendText(res, 405, 'Methode nicht erlaubt\n', { Allow: 'GET' });
      return;
    }
    if (!(await this.#authorized(req, res))) {
      return;
    }
    const filter = (query.get('$filter') ?? '').trim();
    const driveType = /^driveType eq '([A-Za-z]+)'$/.exec(filter);
    if (filter !== '' && !driveType) {
      sendJson(res, 400, { error: { code: 'invalidRequest', message: `Filter nicht unterstützt: ${filter}` } });
      return;
    }
    const value = [...this.spaces.values()]
      .filter((space) => !driveType || space.driveType === driveType[1])
      .map((space) => this.#driveOf(space));
    sendJson(res, 200, { value });
  }

  // ---- WebDAV ----

  // The space and the path below it that a request path names, or a refusal text.
  #resolve(pathname) {
    const pieces = pathname.slice(SPACES_PREFIX.length).split('/');
    if (pieces.length > 1 && pieces[pieces.length - 1] === '') {
      pieces.pop();
    }
    let decoded;
    try {
      decoded = pieces.map((piece) => decodeURIComponent(piece));
    } catch {
      return undefined;
    }
    const [spaceId, ...segments] = decoded;
    const space = this.spaces.get(spaceId);
    const unsafe = (segment) => segment === '' || segment === '.' || segment === '..' || /[/\\\0]/.test(segment);
    if (!space || segments.some(unsafe)) {
      return undefined;
    }
    return { space, segments, file: path.join(space.root, ...segments) };
  }

  #href(space, segments, isFolder) {
    const encoded = [space.id, ...segments].map((segment) => encodeURIComponent(segment)).join('/');
    return `${SPACES_PREFIX}${encoded}${isFolder ? '/' : ''}`;
  }

  async #dav(req, res, pathname) {
    if (req.method === 'OPTIONS') {
      res.writeHead(200, { DAV: '1', Allow: DAV_METHODS, 'Content-Length': 0 });
      res.end();
      return;
    }
    if (!['GET', 'HEAD', 'PROPFIND'].includes(req.method)) {
      sendText(res, 405, 'Die Cloud der lokalen Welt ist schreibgeschützt\n', { Allow: DAV_METHODS });
      return;
    }
    if (!(await this.#authorized(req, res))) {
      return;
    }
    const target = this.#resolve(pathname);
    const stat = target ? await fs.stat(target.file).catch(() => undefined) : undefined;
    if (!stat || !(stat.isFile() || stat.isDirectory())) {
      sendNotFound(res);
      return;
    }
    if (req.method === 'PROPFIND') {
      await this.#propfind(req, res, target, stat);
    } else if (stat.isDirectory()) {
      sendText(res, 405, 'Ein Ordner kann nicht heruntergeladen werden\n', { Allow: 'OPTIONS, PROPFIND' });
    } else {
      const type = CONTENT_TYPES[path.extname(target.file).toLowerCase()] ?? 'application/octet-stream';
      await sendFile(req, res, target.file, stat, type, {
        headers: { ETag: etagOf(stat) },
        fault: (bodyLength) => this.faults?.forDownload(faultKey(target), bodyLength),
      });
    }
  }

  async #propfind(req, res, target, stat) {
    const depth = (req.headers.depth ?? 'infinity').trim().toLowerCase();
    const requested = requestedProperties(await readBody(req));
    if (depth !== '0' && depth !== '1') {
      const body = '<?xml version="1.0" encoding="utf-8"?>\n<d:error xmlns:d="DAV:"><d:propfind-finite-depth/></d:error>';
      res.writeHead(403, { 'Content-Type': 'application/xml; charset=utf-8', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
      return;
    }
    const fate = this.faults?.forListing(faultKey(target));
    if (fate) {
      sendBusy(res, fate.retryAfterSeconds);
      return;
    }
    const entries = [{ segments: target.segments, file: target.file, stat }];
    if (depth === '1' && stat.isDirectory()) {
      entries.push(...await this.#children(target));
    }
    const properties = requested === 'all' ? KNOWN_PROPERTIES : requested;
    const responses = await mapLimited(entries, 4, (entry) => this.#response(target.space, entry, properties));
    const body = '<?xml version="1.0" encoding="utf-8"?>\n'
      + `<d:multistatus xmlns:d="DAV:" xmlns:oc="${OC}">\n${responses.join('\n')}\n</d:multistatus>\n`;
    const bytes = Buffer.from(body);
    res.writeHead(207, { 'Content-Type': 'application/xml; charset=utf-8', 'Content-Length': bytes.length });
    res.end(bytes);
  }

  async #children(target) {
    const names = (await fs.readdir(target.file)).sort();
    const children = await Promise.all(names.map(async (name) => {
      const file = path.join(target.file, name);
      const stat = await fs.stat(file).catch(() => undefined);
      return stat && (stat.isFile() || stat.isDirectory()) ? { segments: [...target.segments, name], file, stat } : undefined;
    }));
    return children.filter(Boolean);
  }

  // One multistatus response: the found properties under 200, the others under 404.
  async #response(space, entry, properties) {
    const { stat, segments } = entry;
    const isFolder = stat.isDirectory();
    const name = segments.length > 0 ? segments[segments.length - 1] : space.name;
    const found = [];
    const missing = [];
    for (const [namespace, localName] of properties) {
      const value = await this.#propertyValue(entry, namespace, localName, name);
      const tag = namespace === DAV ? `d:${localName}` : namespace === OC ? `oc:${localName}` : undefined;
      if (value === undefined) {
        missing.push(tag ? `<${tag}/>` : `<x:${localName} xmlns:x="${escapeXml(namespace)}"/>`);
      } else {
        found.push(value === '' ? `<${tag}/>` : `<${tag}>${value}</${tag}>`);
      }
    }
    const propstat = (props, status) => `<d:propstat><d:prop>${props.join('')}</d:prop><d:status>HTTP/1.1 ${status}</d:status></d:propstat>`;
    return `<d:response><d:href>${escapeXml(this.#href(space, segments, isFolder))}</d:href>`
      + (found.length ? propstat(found, '200 OK') : '')
      + (missing.length ? propstat(missing, '404 Not Found') : '')
      + '</d:response>';
  }

  // The property's inner markup, or undefined when the resource has no such property.
  async #propertyValue(entry, namespace, localName, name) {
    const { stat, file } = entry;
    const isFile = stat.isFile();
    const key = `${namespace === DAV ? 'd' : namespace === OC ? 'oc' : '?'}:${localName}`;
    switch (key) {
      case 'd:getlastmodified': return escapeXml(stat.mtime.toUTCString());
      case 'd:getetag': return escapeXml(etagOf(stat));
      case 'd:getcontenttype':
        return isFile ? escapeXml(CONTENT_TYPES[path.extname(file).toLowerCase()] ?? 'application/octet-stream') : undefined;
      case 'd:getcontentlength': return isFile ? String(stat.size) : undefined;
      case 'd:displayname':
      case 'oc:name': return escapeXml(name);
      case 'd:resourcetype': return isFile ? '' : '<d:collection/>';
      case 'oc:fileid': return String(stat.ino);
      case 'oc:size': return isFile ? String(stat.size) : undefined;
      case 'oc:checksums': {
        if (!isFile) {
          return undefined;
        }
        const { sha1, md5 } = await this.digests.digests(file, stat);
        return `<oc:checksum>SHA1:${sha1} MD5:${md5}</oc:checksum>`;
      }
      default: return undefined;
    }
  }
}
