// A capture whose audio server goes away: the audio that came first, then a TavrinError. It runs
// in an audio session of its own, since it ends that session's server.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { skipReason } from './support/session.mjs';

const packageRoot = dirname(dirname(fileURLToPath(import.meta.url)));
const audioSession = join(packageRoot, '..', '..', 'scripts', 'audio-session');

// Runs in the session's environment: captures until the capture ends, then prints how.
const host = `
import { capture } from './dist/esm/index.js';
const audio = capture({ serverWait: 0 });
console.log(audio.pid);
let stopped = false;
audio.on('stop', () => (stopped = true));
let chunks = 0;
try {
  for await (const chunk of audio) if (++chunks === 3) console.log('flowing');
  console.log(JSON.stringify({ ended: true }));
} catch (error) {
  console.log(JSON.stringify({ code: error.code, message: error.message, exitCode: error.exitCode, stopped, chunks }));
}
`;

function sessionEnvironment(directory) {
  const environment = { ...process.env };
  for (const line of execFileSync(audioSession, ['env', directory], { encoding: 'utf8' }).split('\n')) {
    const exported = line.match(/^export (\w+)='(.*)'$/);
    if (exported) environment[exported[1]] = exported[2];
    const unset = line.match(/^unset (.*)$/);
    if (unset) for (const name of unset[1].split(' ')) delete environment[name];
  }
  return environment;
}

test('a capture whose audio server dies ends in a TavrinError after its audio', { skip: skipReason }, async () => {
  const directory = execFileSync(audioSession, ['start'], { encoding: 'utf8' }).trim();
  const started = [];
  try {
    const run = spawn(process.execPath, ['--input-type=module', '-e', host], {
      cwd: packageRoot,
      env: sessionEnvironment(directory),
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    started.push(run.pid);
    const lines = createInterface({ input: run.stdout })[Symbol.asyncIterator]();
    started.push(Number((await lines.next()).value));
    assert.equal((await lines.next()).value, 'flowing');
    // The session's processes, in start order: the bus, pipewire, wireplumber.
    const pipewire = Number(readFileSync(join(directory, 'pids'), 'utf8').split('\n')[1]);
    process.kill(pipewire, 'SIGKILL');
    const next = await Promise.race([
      lines.next(),
      sleep(10_000, undefined, { ref: false }).then(() => ({ value: '{"code":"no outcome within 10 s"}' })),
    ]);
    const outcome = JSON.parse(next.value);
    assert.equal(outcome.code, 'COMMAND_FAILED', outcome.message);
    assert.equal(outcome.exitCode, 1);
    assert.ok(outcome.chunks >= 3);
    assert.match(outcome.message, /tavrin exited with status 1/);
  } finally {
    // Nothing of this test outlives it, whatever the binary did.
    for (const pid of started) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
    execFileSync(audioSession, ['stop', directory]);
  }
});
