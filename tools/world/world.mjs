// The local Varnholm world: the cloud, its OpenID provider, the website, the plugin's release API and
// ClassicUO's download host, each an HTTPS origin of its own on 127.0.0.1. Started by ./start, which
// makes the certificates; runs until SIGTERM or SIGINT.
import crypto from 'node:crypto';
import fsSync from 'node:fs';
import fs from 'node:fs/promises';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { classicUoArchive, pluginArchive, seedClientFolder, seedLauncherDownloads, seedSpaceFolder } from './lib/artifacts.mjs';
import { Cloud } from './lib/cloud.mjs';
import { Faults, MAX_FAILURES_IN_A_ROW, RETRY_AFTER_SECONDS, STALL_MIN_BYTES } from './lib/faults.mjs';
import { sendText } from './lib/http.mjs';
import { SCOPES, SignIn } from './lib/provider.mjs';
import { ClassicUoHost, ReleaseApi } from './lib/releases.mjs';
import { RequestLog } from './lib/requestlog.mjs';
import { ReleaseSigner, releaseKey } from './lib/signing.mjs';
import { Website } from './lib/website.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SERVICES = ['cloud', 'provider', 'website', 'classicuo', 'releaseapi'];

const CLIENT = { id: 'varnholm-desktop', name: 'Der Varnholm Launcher' };
const ACCOUNT = {
  subject: '6f1c0a52-3d4e-4b8a-9c17-2e5d8f0b7a31',
  username: 'spieler',
  password: 'varnholm',
  name: 'Spieler aus Varnholm',
  email: 'spieler@varnholm.invalid',
};
const CLASSICUO_TAG = 'ClassicUOLauncher-1.1.9';

// Fixed identifiers in the form the real server uses ("<storage>$<space>"), so paths carry a "$".
const STORAGE = '1284d238-aa92-42ce-bdc4-0b0000009157';
const SPACE_IDS = {
  client: `${STORAGE}$8d3b9f2e-5a71-4c06-b1e8-7f4a2c9d0e13`,
  clientTest: `${STORAGE}$c47e1a90-2f3b-4d58-9e6a-13b5d7f8a2c4`,
  guild: `${STORAGE}$5e2f8c14-a9d3-4b67-8f01-6c3e9b2d4a75`,
  personal: `${STORAGE}$${ACCOUNT.subject}`,
};

function options() {
  const { values } = parseArgs({
    options: {
      'state-dir': { type: 'string' },
      'port-base': { type: 'string', default: '47441' },
      'client-folder': { type: 'string' },
      'plugin-tag': { type: 'string', default: 'v1.0.0' },
      'release-owner': { type: 'string', default: 'varnholm' },
      'launcher-version': { type: 'string', default: '1.0.0.0' },
      'stop-with-pid': { type: 'string' },
      'drop-download-after': { type: 'string' },
      flaky: { type: 'string' },
      seed: { type: 'string' },
      stall: { type: 'string' },
      'record-secrets': { type: 'string' },
      'release-key': { type: 'string' },
      'tampered-launcher-update': { type: 'boolean', default: false },
    },
  });
  if (!values['state-dir']) {
    throw new Error('--state-dir fehlt');
  }
  const portBase = values['port-base'] === 'auto' ? 0 : Number.parseInt(values['port-base'], 10);
  if (!Number.isInteger(portBase) || portBase < 0 || portBase > 65535 - SERVICES.length) {
    throw new Error(`--port-base: keine Portnummer: ${values['port-base']}`);
  }
  const dropText = values['drop-download-after'];
  const dropAfter = dropText === undefined ? undefined : Number.parseInt(dropText, 10);
  if (dropText !== undefined && (!/^\d+$/.test(dropText) || dropAfter < 1)) {
    throw new Error(`--drop-download-after: keine Byte-Zahl größer 0: ${dropText}`);
  }
  const flakyText = values.flaky;
  const flakyRate = flakyText === undefined ? 0 : Number(flakyText);
  if (flakyText !== undefined && (!/^(\d+(\.\d*)?|\.\d+)$/.test(flakyText) || flakyRate > 1)) {
    throw new Error(`--flaky: kein Anteil zwischen 0 und 1: ${flakyText}`);
  }
  const seedText = values.seed;
  if (seedText !== undefined && !/^\d{1,15}$/.test(seedText)) {
    throw new Error(`--seed: keine ganze Zahl ab 0: ${seedText}`);
  }
  const stallText = values.stall;
  const stallSeconds = stallText === undefined ? undefined : Number(stallText);
  if (stallText !== undefined && (!/^\d+(\.\d+)?$/.test(stallText) || stallSeconds <= 0)) {
    throw new Error(`--stall: keine Sekundenzahl größer 0: ${stallText}`);
  }
  const stateDir = path.resolve(values['state-dir']);
  return {
    stateDir,
    portBase,
    clientFolder: path.resolve(values['client-folder'] ?? path.join(stateDir, 'spaces', 'client', 'Varnholm')),
    pluginTag: values['plugin-tag'],
    releaseOwner: values['release-owner'],
    launcherVersion: values['launcher-version'],
    stopWithPid: values['stop-with-pid'] === undefined ? undefined : Number.parseInt(values['stop-with-pid'], 10),
    dropAfter,
    flakyRate,
    // Without --seed every start picks its own, which the log names so a run can be repeated.
    seed: seedText === undefined ? crypto.randomInt(1_000_000) : Number(seedText),
    stallSeconds,
    secretsFile: values['record-secrets'] === undefined ? undefined : path.resolve(values['record-secrets']),
    releaseKeyFile: values['release-key'] === undefined ? undefined : path.resolve(values['release-key']),
    tamperedLauncherUpdate: values['tampered-launcher-update'],
  };
}

// Listens on 127.0.0.1 and hands each request to whatever handler is set later, so every server can
// listen (and its port be known) before the services that name each other's origins are built.
async function listen(service, port, tls, log) {
  const slot = { handler: undefined };
  const server = https.createServer(tls, async (req, res) => {
    log.track(service, req, res);
    if (!slot.handler) {
      sendText(res, 503, 'Die Welt startet noch\n');
      return;
    }
    try {
      await slot.handler(req, res);
    } catch (error) {
      log.note(`${service}: Fehler bei der Antwort: ${error.message}`);
      if (!res.headersSent) {
        sendText(res, 500, 'Interner Fehler\n');
      } else {
        res.destroy();
      }
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  server.on('tlsClientError', () => {}); // a client that leaves during the handshake is no news
  return { server, slot, origin: `https://127.0.0.1:${server.address().port}` };
}

function envLine(name, value) {
  return `${name}='${String(value).replace(/'/g, `'\\''`)}'\n`;
}

async function writeEnvFile(file, values) {
  const text = Object.entries(values).map(([name, value]) => envLine(name, value)).join('');
  const temporary = `${file}.${process.pid}.tmp`;
  await fs.writeFile(temporary, text, { mode: 0o644 });
  await fs.rename(temporary, file);
}

async function spaces(config) {
  const root = path.join(config.stateDir, 'spaces');
  const clientRoot = path.join(root, 'client');
  await fs.mkdir(clientRoot, { recursive: true });
  const defaultClientFolder = path.join(clientRoot, 'Varnholm');
  if (config.clientFolder !== defaultClientFolder) {
    // An operator's folder is served in place as the game world's folder of the +client space.
    await fs.rm(defaultClientFolder, { recursive: true, force: true });
    await fs.mkdir(config.clientFolder, { recursive: true });
    await fs.symlink(config.clientFolder, defaultClientFolder);
  } else {
    const stat = await fs.lstat(defaultClientFolder).catch(() => undefined);
    if (stat?.isSymbolicLink()) {
      await fs.rm(defaultClientFolder);
    }
  }
  const list = [
    { id: SPACE_IDS.client, name: '+client', driveType: 'project', alias: 'project/client',
      description: 'Spieldateien des Clients', root: clientRoot },
    { id: SPACE_IDS.clientTest, name: '+client-test', driveType: 'project', alias: 'project/client-test',
      description: 'Spieldateien für den Testserver', root: path.join(root, 'client-test') },
    { id: SPACE_IDS.guild, name: 'Gildenarchiv', driveType: 'project', alias: 'project/gildenarchiv',
      description: 'Urkunden und Karten der Gilden', root: path.join(root, 'gildenarchiv') },
    { id: SPACE_IDS.personal, name: ACCOUNT.name, driveType: 'personal', alias: `personal/${ACCOUNT.username}`,
      description: '', root: path.join(root, 'personal') },
  ];
  for (const space of list.slice(1)) {
    await seedSpaceFolder(space.root, `Space '${space.name}' der lokalen Varnholm-Welt.\n`);
  }
  return list;
}

async function main() {
  const config = options();
  const { stateDir } = config;
  const tls = {
    key: await fs.readFile(path.join(stateDir, 'tls', 'server.key')),
    cert: await fs.readFile(path.join(stateDir, 'tls', 'server.pem')),
  };
  const log = new RequestLog(path.join(stateDir, 'world.log'));
  const envFile = path.join(stateDir, 'world.env');
  const cuoRecord = path.join(stateDir, 'classicuo.log');
  const downloadsFolder = path.join(stateDir, 'website', 'launcher-downloads');

  const listening = {};
  for (const [index, service] of SERVICES.entries()) {
    listening[service] = await listen(service, config.portBase === 0 ? 0 : config.portBase + index, tls, log);
  }
  const origin = (service) => listening[service].origin;

  if (await seedClientFolder(config.clientFolder)) {
    log.note(`Beispiel-Client angelegt in ${config.clientFolder}`);
  }
  if (await seedLauncherDownloads(downloadsFolder, config.launcherVersion)) {
    log.note(`Launcher-Archiv ${config.launcherVersion} veröffentlicht in ${downloadsFolder}`);
  }

  const signIn = new SignIn({
    issuer: origin('provider'),
    account: ACCOUNT,
    client: CLIENT,
    onError: (text) => log.note(text),
    // Written at once, so the file holds a secret before the answer that carries it leaves.
    onSecrets: config.secretsFile === undefined
      ? undefined
      : (secrets) => fsSync.appendFileSync(config.secretsFile, secrets.map((secret) => `${secret}\n`).join(''), { mode: 0o600 }),
  });
  listening.provider.slot.handler = (req, res) => signIn.handle(req, res);
  const cloud = new Cloud({
    origin: origin('cloud'),
    issuer: origin('provider'),
    clientId: CLIENT.id,
    scopes: SCOPES,
    spaces: await spaces(config),
    signIn,
    faults: new Faults({
      dropAfter: config.dropAfter,
      flakyRate: config.flakyRate,
      seed: config.seed,
      stallSeconds: config.stallSeconds,
    }),
  });
  listening.cloud.slot.handler = (req, res) => cloud.handle(req, res);
  const signing = await releaseKey(stateDir, config.releaseKeyFile);
  const website = new Website({
    origin: origin('website'),
    downloadsFolder,
    forumFile: path.join(HERE, 'data', 'forum.json'),
    signer: new ReleaseSigner(signing.privateKey),
    tamperedFolder: config.tamperedLauncherUpdate ? path.join(stateDir, 'website', 'tampered') : undefined,
  });
  listening.website.slot.handler = (req, res) => website.handle(req, res);
  const releaseApi = new ReleaseApi({
    origin: origin('releaseapi'),
    owner: config.releaseOwner,
    tag: config.pluginTag,
    archive: await pluginArchive(config.pluginTag),
  });
  listening.releaseapi.slot.handler = (req, res) => releaseApi.handle(req, res);
  const classicUo = new ClassicUoHost({
    tag: CLASSICUO_TAG,
    archives: { 'ClassicUOLauncher-linux-x64-release.zip': await classicUoArchive(cuoRecord) },
  });
  listening.classicuo.slot.handler = (req, res) => classicUo.handle(req, res);

  const cmakeArguments = [
    `-DRODAZUVAVI_CLOUD_BASE_ADDRESS=${origin('cloud')}`,
    `-DRODAZUVAVI_WEBSITE_BASE_ADDRESS=${origin('website')}`,
    `-DRODAZUVAVI_CLASSICUO_RELEASE_HOST=${origin('classicuo')}`,
    `-DRODAZUVAVI_RELEASE_API_ORIGIN=${origin('releaseapi')}`,
    `-DRODAZUVAVI_RELEASE_OWNER=${config.releaseOwner}`,
    `-DRODAZUVAVI_CA_BUNDLE=${path.join(stateDir, 'tls', 'ca.pem')}`,
    `-DRODAZUVAVI_RELEASE_KEYS=${signing.publicKey}`,
  ];
  await writeEnvFile(envFile, {
    WORLD_STATE_DIR: stateDir,
    WORLD_PID: process.pid,
    WORLD_CA_BUNDLE: path.join(stateDir, 'tls', 'ca.pem'),
    WORLD_CLOUD_ORIGIN: origin('cloud'),
    WORLD_PROVIDER_ISSUER: origin('provider'),
    WORLD_WEBSITE_ORIGIN: origin('website'),
    WORLD_CLASSICUO_ORIGIN: origin('classicuo'),
    WORLD_RELEASE_API_ORIGIN: origin('releaseapi'),
    WORLD_RELEASE_OWNER: config.releaseOwner,
    WORLD_PLUGIN_TAG: config.pluginTag,
    WORLD_CLIENT_ID: CLIENT.id,
    WORLD_SCOPES: SCOPES.join(' '),
    WORLD_ACCOUNT_USER: ACCOUNT.username,
    WORLD_ACCOUNT_PASSWORD: ACCOUNT.password,
    WORLD_CLIENT_SPACE_ID: SPACE_IDS.client,
    WORLD_CLIENT_FOLDER: config.clientFolder,
    WORLD_LAUNCHER_DOWNLOADS: downloadsFolder,
    WORLD_LOG: path.join(stateDir, 'world.log'),
    WORLD_CUO_RECORD: cuoRecord,
    WORLD_RELEASE_KEY: signing.publicKey,
    WORLD_RELEASE_KEY_FILE: signing.keyFile,
    WORLD_CMAKE_ARGS: cmakeArguments.join(' '),
  });
  if (config.dropAfter !== undefined) {
    log.note(`Der erste Download einer Client-Datei über ${config.dropAfter} Bytes bricht nach ${config.dropAfter} Bytes ab`);
  }
  if (config.flakyRate > 0) {
    log.note(`Wackelige Leitung: ${config.flakyRate * 100} % der Downloads und Listings der Cloud scheitern `
      + `(abgebrochen oder 503 mit Retry-After ${RETRY_AFTER_SECONDS}), höchstens ${MAX_FAILURES_IN_A_ROW}-mal `
      + `hintereinander; --seed ${config.seed}`);
  }
  if (config.stallSeconds !== undefined) {
    log.note(`Der erste Download einer Client-Datei ab ${STALL_MIN_BYTES} Bytes hängt nach der Hälfte `
      + `${config.stallSeconds} s lang, dann bricht die Verbindung ab`);
  }
  if (config.tamperedLauncherUpdate) {
    log.note('Die Website ist kompromittiert: sie bietet jedes Launcher-Archiv verändert an, mit neuer Prüfsumme '
      + 'und der Signatur des Originals');
  }
  log.note(`Welt bereit: ${SERVICES.map((service) => `${service} ${origin(service)}`).join(', ')}; Umgebung in ${envFile}`);

  let stopping = false;
  const stop = async (signal) => {
    if (stopping) {
      return;
    }
    stopping = true;
    log.note(`Welt endet (${signal})`);
    await fs.rm(envFile, { force: true });
    await Promise.all(Object.values(listening).map(({ server }) => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections();
    })));
    await log.close();
    process.exit(0);
  };
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));
  if (config.stopWithPid) {
    // A test that starts the world and is killed itself must not leave the world running.
    setInterval(() => {
      try {
        process.kill(config.stopWithPid, 0);
      } catch {
        stop(`Prozess ${config.stopWithPid} ist beendet`);
      }
    }, 1000).unref();
  }
}

main().catch((error) => {
  process.stderr.write(`Die Welt konnte nicht starten: ${error.message}\n`);
  process.exit(1);
});
