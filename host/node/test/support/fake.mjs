// Makes an executable that runs the fake binary with a script (see fake-tavrin.mjs).
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const fakeScript = fileURLToPath(new URL('./fake-tavrin.mjs', import.meta.url));
const directory = mkdtempSync(join(tmpdir(), 'tavrin-node-fake-'));
process.on('exit', () => rmSync(directory, { recursive: true, force: true }));
let made = 0;

/** A new path in the fakes' folder, for a file a fake writes (its process ID). */
export function scratchPath(name) {
  return join(directory, `${name}-${++made}`);
}

const quote = (text) => `'${text.replaceAll("'", "'\\''")}'`;

export function fakeTavrin(script) {
  const path = join(directory, `tavrin-${++made}`);
  writeFileSync(
    path,
    `#!/bin/sh\nexec ${quote(process.execPath)} ${quote(fakeScript)} ${quote(JSON.stringify(script))} "$@"\n`,
  );
  chmodSync(path, 0o755);
  return path;
}

/** A file that exists but may not be executed. */
export function notExecutable() {
  const path = join(directory, `plain-${++made}`);
  writeFileSync(path, '#!/bin/sh\n');
  chmodSync(path, 0o644);
  return path;
}

export const s16Mono1k = {
  sample_rate: 1000.0,
  channels_per_frame: 1,
  bits_per_channel: 16,
  is_float: false,
  capture_mode: 'audio',
  encoding: 'pcm_s16le',
};

export const starting = ['envelope', 'info', { message: 'Starting Tavrin...' }];
