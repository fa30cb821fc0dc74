// What the world serves besides its own answers: the plugin and ClassicUO archives (made at every start),
// the sample client folder and the first published launcher archive (written once, when missing).
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import yazl from 'yazl';

// A ZIP archive of [{ name, bytes, mode }] entries; the mode (with the file type bits) is recorded for
// unpackers that restore permissions.
export function buildZip(entries) {
  return new Promise((resolve, reject) => {
    const zip = new yazl.ZipFile();
    for (const { name, bytes, mode = 0o100644 } of entries) {
      zip.addBuffer(bytes, name, { mode, mtime: new Date('2024-05-01T10:00:00Z') });
    }
    zip.end();
    const chunks = [];
    zip.outputStream.on('data', (chunk) => chunks.push(chunk)).on('error', reject).on('end', () => resolve(Buffer.concat(chunks)));
  });
}

// Bytes that look like data and are the same at every start, so the checksums the cloud names stay put.
function sampleBytes(seed, size) {
  const blocks = [];
  for (let index = 0; blocks.length * 32 < size; index += 1) {
    blocks.push(crypto.createHash('sha256').update(`${seed}:${index}`).digest());
  }
  return Buffer.concat(blocks).subarray(0, size);
}

export function pluginArchive(tag) {
  // A DLL's first bytes, then filler: ClassicUO is never asked to load it in the world.
  const dll = Buffer.concat([Buffer.from('MZ'), sampleBytes(`REDODOruriz ${tag}`, 6 * 1024)]);
  const notes = `REDODOruriz ${tag}\n\nPlugin der lokalen Varnholm-Welt zum Ausprobieren des Launchers.\n`;
  return buildZip([
    { name: 'REDODOruriz.dll', bytes: dll },
    { name: 'LIESMICH.txt', bytes: Buffer.from(notes) },
  ]);
}

function shellQuote(text) {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

// ClassicUOLauncher's stand-in: it appends a line "# ClassicUOLauncher <time>" and then its arguments,
// one per line, to $WORLD_CUO_RECORD (default: recordFile), prints the same, and for "play" opens a small
// window when a display and zenity or xmessage are there.
export function classicUoStandIn(recordFile) {
  return `#!/bin/sh
# ClassicUOLauncher stand-in of the local Varnholm world: records and shows what it was asked to do.
default_record=${shellQuote(recordFile)}
record="\${WORLD_CUO_RECORD:-$default_record}"
mkdir -p "$(dirname "$record")"
{
    printf '# ClassicUOLauncher %s\\n' "$(date '+%Y-%m-%d %H:%M:%S')"
    for argument in "$@"; do
        printf '%s\\n' "$argument"
    done
} >>"$record"
echo "ClassicUOLauncher (Stand-in der lokalen Welt) aufgerufen mit:"
for argument in "$@"; do
    printf '  %s\\n' "$argument"
done
if [ "$1" = play ] && [ -n "\${DISPLAY:-}" ]; then
    text="ClassicUO (Stand-in der lokalen Welt): Spiel mit dem Profil '\${2#--name=}' gestartet."
    if command -v zenity >/dev/null 2>&1; then
        zenity --info --title=ClassicUO --text="$text" >/dev/null 2>&1 &
    elif command -v xmessage >/dev/null 2>&1; then
        xmessage -center -timeout 30 "$text" >/dev/null 2>&1 &
    fi
fi
exit 0
`;
}

export function classicUoArchive(recordFile) {
  return buildZip([
    { name: 'ClassicUOLauncher', bytes: Buffer.from(classicUoStandIn(recordFile)), mode: 0o100755 },
    { name: 'LIESMICH.txt', bytes: Buffer.from('ClassicUOLauncher der lokalen Varnholm-Welt: ein Skript, das seine Aufrufe aufzeichnet.\n') },
  ]);
}

async function isEmptyFolder(folder) {
  const entries = await fs.readdir(folder).catch((error) => (error.code === 'ENOENT' ? [] : Promise.reject(error)));
  return entries.length === 0;
}

const SAMPLE_CLIENT = [
  ['art.mul', 24 * 1024],
  ['hues.mul', 8 * 1024],
  ['tiledata.mul', 12 * 1024],
  ['Karten/map0.mul', 32 * 1024],
  ['Karten/Höhlen/dungeon1.mul', 6 * 1024],
  ['Texte/Begrüßung.txt', 'Willkommen in Varnholm!\n\nMöge dein Weg durch die Wälder, Höhlen und Städte des Reichs sicher sein.\n'],
  ['Texte/Regeln des Reichs.txt', 'Regeln des Reichs\n\n1. Höflichkeit gegenüber allen Spielern.\n2. Kein Ausnutzen von Fehlern.\n'],
];

// Writes the sample client into an empty or missing folder; a folder with files of its own is left as
// it is. Returns whether it wrote.
export async function seedClientFolder(folder) {
  if (!(await isEmptyFolder(folder))) {
    return false;
  }
  for (const [relative, content] of SAMPLE_CLIENT) {
    const file = path.join(folder, ...relative.split('/'));
    await fs.mkdir(path.dirname(file), { recursive: true });
    const bytes = typeof content === 'number' ? sampleBytes(relative, content) : Buffer.from(content);
    await fs.writeFile(file, bytes);
  }
  await fs.mkdir(path.join(folder, 'Leer'), { recursive: true });
  return true;
}

// Publishes one launcher archive named for the given version when the folder does not exist yet, so a
// launcher of that version finds itself up to date. The operator replaces or adds archives to try the
// self-update.
export async function seedLauncherDownloads(folder, version) {
  try {
    await fs.access(folder);
    return false;
  } catch {
    // Missing: create and fill below.
  }
  await fs.mkdir(folder, { recursive: true });
  const notes = `Launcher-Archiv der lokalen Varnholm-Welt für Version ${version}.\n`
    + 'Eigene Archive RODazuvavi-<Version>-linux-x64.zip in diesen Ordner legen, um das Selbst-Update zu testen.\n';
  const archive = await buildZip([{ name: 'LIESMICH.txt', bytes: Buffer.from(notes) }]);
  await fs.writeFile(path.join(folder, `RODazuvavi-${version}-linux-x64.zip`), archive);
  return true;
}

export async function seedSpaceFolder(folder, text) {
  if (await isEmptyFolder(folder)) {
    await fs.mkdir(folder, { recursive: true });
    await fs.writeFile(path.join(folder, 'LIESMICH.txt'), text);
  }
}
