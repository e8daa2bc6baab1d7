// The one-shot commands of the real binary: the process list in a private PipeWire session, screen
// access and window owners on a private X server.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { after, afterEach, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  checkScreenAccess,
  listProcesses,
  requestScreenAccess,
  watchProcesses,
  windowOwner,
} from '../dist/esm/index.js';
import { binary, play, skipReason, stopPlayers, toneFile, untilPlaying } from './support/session.mjs';

describe('process list', { skip: skipReason }, () => {
  afterEach(stopPlayers);

  test('lists a playing player under its PID', async () => {
    const player = play(toneFile(440));
    const sources = await untilPlaying(player.pid);
    const source = sources.find((entry) => entry.pids.includes(player.pid));
    assert.equal(source.name, 'pw-play');
    assert.equal(source.isPlaying, true);
    assert.equal(typeof source.bundleId, 'string');
  });

  test('the watch gives the list at once, again when a player starts, and ends when aborted', async () => {
    const controller = new AbortController();
    const lists = [];
    let player;
    for await (const sources of watchProcesses({ binary, intervalMs: 100, signal: controller.signal })) {
      lists.push(sources);
      if (lists.length === 1) {
        player = play(toneFile(440));
      } else if (sources.some((source) => source.pids.includes(player.pid))) {
        controller.abort();
      }
    }
    assert.ok(lists.length >= 2);
    assert.ok(!lists[0].some((source) => source.pids.includes(player.pid)));
  });
});

describe('screen access and window owner', { skip: skipReason }, () => {
  const savedDisplay = process.env.DISPLAY;
  let server;
  before(async () => {
    // Xvfb prints its display number once it accepts connections.
    server = spawn('Xvfb', ['-displayfd', '1', '-nolisten', 'tcp', '-screen', '0', '320x240x24'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    const [number] = await createInterface({ input: server.stdout })
      [Symbol.asyncIterator]()
      .next()
      .then((line) => [line.value]);
    server.display = `:${number}`;
  });
  after(() => {
    server?.kill();
    if (savedDisplay === undefined) delete process.env.DISPLAY;
    else process.env.DISPLAY = savedDisplay;
  });

  test('without an X server access is not granted and no window has an owner', async () => {
    delete process.env.DISPLAY;
    assert.equal(await checkScreenAccess({ binary }), false);
    assert.equal(await requestScreenAccess({ binary }), false);
    assert.equal(await windowOwner(1, { binary }), null);
  });

  test('with an X server access is granted and a window names the process that made it', async () => {
    process.env.DISPLAY = server.display;
    assert.equal(await checkScreenAccess({ binary }), true);
    assert.equal(await requestScreenAccess({ binary }), true);
    const client = spawn('xmessage', ['tavrin'], { stdio: 'ignore' });
    try {
      let window;
      for (let tries = 0; window === undefined && tries < 50; ++tries) {
        await sleep(100);
        const tree = spawnSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' }).stdout;
        window = tree.match(/^\s*(0x[0-9a-f]+) "xmessage"/m)?.[1];
      }
      assert.ok(window !== undefined, 'the xmessage window did not appear');
      assert.equal(await windowOwner(Number(window), { binary }), client.pid);
      assert.equal(await windowOwner(0, { binary }), null);
    } finally {
      client.kill();
    }
  });
});
