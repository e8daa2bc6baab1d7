// The real binary where no audio server runs: every call says so, with tavrin's own words for the
// cause, rather than failing in other terms (a capture) or answering an empty list (the process
// lists).
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { capture, listProcesses, TavrinError, watchProcesses } from '../dist/esm/index.js';
import { binary } from './support/session.mjs';

const calls = [
  ['capture', () => capture({ binary }).metadata],
  ['listProcesses', () => listProcesses({ binary })],
  [
    'watchProcesses',
    async () => {
      for await (const sources of watchProcesses({ binary, intervalMs: 100 })) {
        assert.fail(`the watch gave a list: ${JSON.stringify(sources)}`);
      }
    },
  ],
];

describe('no audio server', { skip: binary === undefined ? 'needs TAVRIN_BINARY' : false }, () => {
  const names = ['XDG_RUNTIME_DIR', 'PIPEWIRE_RUNTIME_DIR', 'PIPEWIRE_REMOTE'];
  const saved = Object.fromEntries(names.map((name) => [name, process.env[name]]));
  let empty;
  before(() => {
    // An empty runtime directory: no server socket where the binary looks for one.
    empty = mkdtempSync(join(tmpdir(), 'tavrin-node-no-server-'));
    process.env.XDG_RUNTIME_DIR = empty;
    process.env.PIPEWIRE_RUNTIME_DIR = empty;
    process.env.PIPEWIRE_REMOTE = 'pipewire-0';
  });
  after(() => {
    rmSync(empty, { recursive: true, force: true });
    for (const name of names) {
      if (saved[name] === undefined) delete process.env[name];
      else process.env[name] = saved[name];
    }
  });

  for (const [name, call] of calls) {
    test(`${name} fails with AUDIO_SERVER_UNAVAILABLE and the cause`, async () => {
      const error = await call().then(
        () => assert.fail('it succeeded'),
        (e) => e,
      );
      assert.ok(error instanceof TavrinError, String(error));
      assert.equal(error.code, 'AUDIO_SERVER_UNAVAILABLE', error.message);
      assert.match(
        error.message,
        /^Failed to connect to the audio server \(error: no audio server \(PipeWire or PulseAudio\) could be reached\); .*no audio server answered/,
      );
    });
  }
});
