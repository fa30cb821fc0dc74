// Prints a WebDAV multistatus body from standard input as one line per response, tab-separated:
// href, collection (yes/no), oc:name, SHA1 of oc:checksums, MD5 of oc:checksums, names of properties
// answered with a status other than 2xx, getetag, getcontentlength. Usage: node multistatus.mjs <folder with @xmldom/xmldom>
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.argv[2], 'package.json'));
const { DOMParser } = require('@xmldom/xmldom');

const DAV = 'DAV:';
const OC = 'http://owncloud.org/ns';

function elements(parent, namespace, localName) {
  return Array.from(parent.getElementsByTagNameNS(namespace, localName));
}

let text = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { text += chunk; });
process.stdin.on('end', () => {
  const document = new DOMParser().parseFromString(text, 'application/xml');
  for (const response of elements(document, DAV, 'response')) {
    const href = elements(response, DAV, 'href')[0]?.textContent ?? '';
    let collection = 'no';
    let name = '';
    let checksums = '';
    let etag = '';
    let length = '';
    const refused = [];
    for (const propstat of elements(response, DAV, 'propstat')) {
      const status = elements(propstat, DAV, 'status')[0]?.textContent ?? '';
      const properties = Array.from(elements(propstat, DAV, 'prop')[0]?.childNodes ?? []).filter((node) => node.nodeType === 1);
      if (!/ 2\d\d /.test(status)) {
        refused.push(...properties.map((property) => property.localName));
        continue;
      }
      for (const property of properties) {
        if (property.namespaceURI === DAV && property.localName === 'resourcetype') {
          collection = elements(property, DAV, 'collection').length > 0 ? 'yes' : 'no';
        } else if (property.namespaceURI === OC && property.localName === 'name') {
          name = property.textContent;
        } else if (property.namespaceURI === OC && property.localName === 'checksums') {
          checksums = property.textContent;
        } else if (property.namespaceURI === DAV && property.localName === 'getetag') {
          etag = property.textContent;
        } else if (property.namespaceURI === DAV && property.localName === 'getcontentlength') {
          length = property.textContent;
        }
      }
    }
    const sha1 = /SHA1:([0-9a-f]+)/i.exec(checksums)?.[1] ?? '';
    const md5 = /MD5:([0-9a-f]+)/i.exec(checksums)?.[1] ?? '';
    process.stdout.write([href, collection, name, sha1, md5, refused.join(','), etag, length].join('\t') + '\n');
  }
});
