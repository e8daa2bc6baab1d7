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

// The format of a capture that asks for none (float mono at the server's rate): 500 Hz makes the
// 2000 bytes a second of 16-bit mono at 1 kHz, and 1 kHz those of 16-bit stereo.
export const f32Mono500 = {
  sample_rate: 500.0,
  channels_per_frame: 1,
  bits_per_channel: 32,
  is_float: true,
  capture_mode: 'audio',
  encoding: 'pcm_f32le',
};
export const f32Mono1k = { ...f32Mono500, sample_rate: 1000.0 };

export const starting = ['envelope', 'info', { message: 'Starting Tavrin...' }];
