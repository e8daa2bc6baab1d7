// What an application relies on around a capture's life, shown with the scripted stand-in for the
// binary: nothing starts for an aborted signal, destroying waits for the exit, the format promise
// never hangs, only whole frames arrive, lost audio is reported (and filled in when asked), the
// stream's start and stop carry tavrin's time stamps, and a binary that cannot be loaded says why.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { existsSync, readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { capture, listProcesses, TavrinError, watchProcesses } from '../dist/esm/index.js';
import { f32Mono1k, f32Mono500, fakeTavrin, scratchPath, starting } from './support/fake.mjs';
import { pattern } from './support/pattern.mjs';

const newPidFile = () => scratchPath('pid');

async function readAll(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return chunks;
}

function isRunning(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

describe('starting and ending', () => {
  test('an already aborted signal starts no process: the stream ends empty and the format promise rejects', async () => {
    const pidFile = newPidFile();
    const binary = fakeTavrin({ steps: [['pidfile', pidFile], starting, ['waitForSigint'], ['exit', 0]] });
    const audio = capture({ binary, signal: AbortSignal.abort() });
    assert.equal(audio.pid, undefined);
    assert.deepEqual(await readAll(audio), []);
    await audio.stop();
    await assert.rejects(audio.metadata, { name: 'TavrinError', code: 'STOPPED_BEFORE_START' });
    await sleep(300);
    assert.equal(existsSync(pidFile), false, 'the binary ran');
  });

  // The binary takes its time to exit after SIGINT, as tavrin does while it restores muted streams.
  const slowExit = (pidFile) => [
    ['pidfile', pidFile],
    starting,
    ['envelope', 'metadata', f32Mono500],
    ['envelope', 'stream_start'],
    ['audio', 2000, 200],
    ['waitForSigint'],
    ['sleep', 400],
    ['envelope', 'stream_stop'],
    ['exit', 0],
  ];
  const endings = [
    ['destroy() and then the close event', (audio) => (audio.destroy(), once(audio, 'close'))],
    ['Symbol.asyncDispose (await using)', (audio) => audio[Symbol.asyncDispose]()],
  ];
  for (const [name, end] of endings) {
    test(`${name} completes only after the binary has exited`, async () => {
      const pidFile = newPidFile();
      const audio = capture({ binary: fakeTavrin({ steps: slowExit(pidFile) }), chunkDuration: 0.1 });
      await audio.metadata;
      const pid = Number(readFileSync(pidFile, 'utf8'));
      await end(audio);
      assert.equal(isRunning(pid), false, 'the binary still runs');
      // It was asked to stop, not killed.
      await audio.stop();
    });
  }

  test('a capture that ends without announcing its format rejects the format promise', async () => {
    const audio = capture({
      binary: fakeTavrin({ steps: [starting, ['envelope', 'stream_stop'], ['exit', 0]] }),
    });
    await assert.rejects(audio.metadata, { name: 'TavrinError', code: 'PROTOCOL' });
    assert.deepEqual(await readAll(audio), []);
  });

  test("'start' and 'stop' carry tavrin's time stamps", async () => {
    const before = Date.now();
    const audio = capture({
      binary: fakeTavrin({
        steps: [
          starting,
          ['envelope', 'metadata', f32Mono500],
          ['envelope', 'stream_start'],
          ['sleep', 200],
          ['envelope', 'stream_stop'],
          ['exit', 0],
        ],
      }),
    });
    const stamps = {};
    audio.on('start', (at) => (stamps.start = at));
    audio.on('stop', (at) => (stamps.stop = at));
    await readAll(audio);
    assert.ok(stamps.start instanceof Date && stamps.stop instanceof Date);
    assert.ok(stamps.start.getTime() >= before - 5 && stamps.start.getTime() <= stamps.stop.getTime() - 150);
  });

  test('a binary killed in the middle of a frame delivers whole frames only', async () => {
    const audio = capture({
      binary: fakeTavrin({
        steps: [starting, ['envelope', 'metadata', f32Mono1k], ['audio', 1003, 1003], ['kill', 'SIGKILL']],
      }),
      chunkDuration: 0.1,
    });
    const chunks = [];
    audio.on('data', (chunk) => chunks.push(chunk));
    const [error] = await once(audio, 'error').catch((e) => [e]);
    assert.equal(error.code, 'KILLED');
    // 400-byte chunks of 4-byte frames: two chunks, then the 200 whole bytes of the last 203.
    assert.deepEqual(
      chunks.map((chunk) => chunk.length),
      [400, 400, 200],
    );
    assert.deepEqual(Buffer.concat(chunks), pattern(1000));
  });
});

describe('lost audio', () => {
  const dropped = (frames) => [
    'envelope',
    'error',
    {
      message: 'Captured audio dropped: the capture buffer overflowed',
      context: { dropped_frames: String(frames), dropped_seconds: String(frames / 1000), buffer_seconds: '10' },
    },
  ];
  const steps = [
    starting,
    ['envelope', 'metadata', f32Mono1k],
    ['envelope', 'stream_start'],
    ['audio', 600, 600],
    ['sleep', 200],
    dropped(150),
    ['sleep', 200],
    ['audio', 400, 400],
    ['envelope', 'stream_stop'],
    ['exit', 0],
  ];
  for (const fillGaps of [false, true]) {
    test(`a drop report is a 'gap' with the lost frames${fillGaps ? ', filled with that much silence where it happened' : ''}`, async () => {
      const audio = capture({ binary: fakeTavrin({ steps }), chunkDuration: 0.1, fillGaps });
      const gaps = [];
      audio.on('gap', (gap) => gaps.push(gap));
      const received = Buffer.concat(await readAll(audio));
      assert.equal(gaps.length, 1);
      assert.equal(gaps[0].frames, 150);
      assert.equal(gaps[0].seconds, 0.15);
      assert.equal(gaps[0].filled, fillGaps);
      assert.ok(gaps[0].timestamp instanceof Date);
      const audioBytes = pattern(1000);
      const expected = fillGaps
        ? Buffer.concat([audioBytes.subarray(0, 600), Buffer.alloc(150 * 4), audioBytes.subarray(600)])
        : audioBytes;
      assert.deepEqual(received, expected);
    });
  }

  // With a microphone each gap names its track: one of the system audio is a stretch the stream
  // lacks (filled), one of the microphone's is silence in its channel that the stream holds (told,
  // never filled).
  test("with a microphone a gap names its track, and only the system audio's is filled", async () => {
    const withMicrophone = {
      ...f32Mono1k,
      channels_per_frame: 2,
      capture_mode: 'audio_and_microphone',
      channel_tracks: ['system', 'microphone'],
    };
    const gapLine = (message, frames, track) => [
      'envelope',
      'info',
      { message, context: { gap_frames: String(frames), gap_seconds: String(frames / 1000), track } },
    ];
    const audio = capture({
      binary: fakeTavrin({
        steps: [
          starting,
          ['envelope', 'metadata', withMicrophone],
          ['envelope', 'stream_start'],
          ['audio', 800, 800],
          ['sleep', 200],
          gapLine('The microphone is back; its channel was silence while it was missing', 300, 'microphone'),
          gapLine('The audio server sent no audio for a moment; the capture has a gap', 50, 'system'),
          ['sleep', 200],
          ['audio', 800, 800],
          ['envelope', 'stream_stop'],
          ['exit', 0],
        ],
      }),
      microphone: true,
      chunkDuration: 0.1,
      fillGaps: true,
    });
    const gaps = [];
    audio.on('gap', (gap) => gaps.push(gap));
    const received = Buffer.concat(await readAll(audio));
    assert.deepEqual(
      gaps.map(({ frames, cause, track, filled }) => ({ frames, cause, track, filled })),
      [
        { frames: 300, cause: 'microphone', track: 'microphone', filled: false },
        { frames: 50, cause: 'server', track: 'system', filled: true },
      ],
    );
    const audioBytes = pattern(1600);
    assert.deepEqual(
      received,
      Buffer.concat([audioBytes.subarray(0, 800), Buffer.alloc(50 * 8), audioBytes.subarray(800)]),
    );
  });

  // A server that sent nothing for a while: its return tells the frames of the stream it lacks,
  // in the stream's own rate (here 1 kHz, as after a conversion from the server's rate). The
  // silence comes while nothing is written.
  test("a stall's return is a 'gap' from the server, filled while no audio comes", async () => {
    const audio = capture({
      binary: fakeTavrin({
        steps: [
          starting,
          ['envelope', 'metadata', f32Mono1k],
          ['envelope', 'stream_start'],
          ['audio', 400, 400],
          ['sleep', 200],
          [
            'envelope',
            'info',
            {
              message: 'Audio comes from the audio server again; the capture had none for a while',
              context: { stalled_seconds: '3.1', gap_frames: '300', gap_seconds: '0.3' },
            },
          ],
          ['waitForSigint'],
          ['envelope', 'stream_stop'],
          ['exit', 0],
        ],
      }),
      chunkDuration: 0.1,
      fillGaps: true,
    });
    const gaps = [];
    audio.on('gap', (gap) => gaps.push(gap));
    const chunks = [];
    for await (const chunk of audio) {
      chunks.push(chunk);
      if (chunks.length === 4) break;
    }
    assert.deepEqual(
      gaps.map(({ frames, seconds, cause, filled }) => ({ frames, seconds, cause, filled })),
      [{ frames: 300, seconds: 0.3, cause: 'server', filled: true }],
    );
    assert.deepEqual(Buffer.concat(chunks), Buffer.concat([pattern(400), Buffer.alloc(300 * 4)]));
  });

  test('with fillGaps every chunk but the last is still exactly chunkDuration long', async () => {
    const audio = capture({ binary: fakeTavrin({ steps }), chunkDuration: 0.1, fillGaps: true });
    const lengths = (await readAll(audio)).map((chunk) => chunk.length);
    assert.deepEqual(lengths, [400, 400, 400, 400]);
  });
});

describe('a binary that cannot be loaded', () => {
  const loaderLine =
    'tavrin: error while loading shared libraries: libpipewire-0.3.so.0: cannot open shared object file: No such file or directory';
  const steps = [
    ['line', loaderLine],
    ['exit', 127],
  ];
  const runs = [
    ['capture', (binary) => capture({ binary }).metadata],
    ['listProcesses', (binary) => listProcesses({ binary })],
    ['watchProcesses', (binary) => watchProcesses({ binary }).next()],
  ];
  for (const [name, run] of runs) {
    test(`${name}: exit status 127 is BINARY_NOT_LOADABLE with the loader's words`, async () => {
      const error = await run(fakeTavrin({ steps })).then(
        () => assert.fail('resolved'),
        (e) => e,
      );
      assert.ok(error instanceof TavrinError, String(error));
      assert.equal(error.code, 'BINARY_NOT_LOADABLE');
      assert.equal(error.exitCode, 127);
      assert.equal(error.message, `tavrin could not be loaded (exit status 127): ${loaderLine}`);
      assert.deepEqual(error.stderrLines, [loaderLine]);
    });
  }
});

describe('a failure explains itself', () => {
  test('the message names the first error logged (the cause) and the last, and lines that are not JSON', async () => {
    const audio = capture({
      binary: fakeTavrin({
        steps: [
          starting,
          ['envelope', 'error', { message: 'Failed to connect', context: { error: 'Host is down' } }],
          ['envelope', 'error', { message: 'Middle' }],
          ['line', 'a crash handler wrote this'],
          ['envelope', 'error', { message: 'Failed to setup audio tap' }],
          ['line', 'Error: failure'],
          ['exit', 1],
        ],
      }),
    });
    const error = await audio.metadata.then(assert.fail, (e) => e);
    assert.equal(error.code, 'COMMAND_FAILED');
    assert.equal(
      error.message,
      'Failed to connect (error: Host is down); Failed to setup audio tap; tavrin exited with status 1 (Error: failure); stderr: a crash handler wrote this',
    );
    assert.deepEqual(
      error.errorLogs.map((entry) => entry.message),
      ['Failed to connect', 'Middle', 'Failed to setup audio tap'],
    );
  });

  test('watchProcesses: a server lost after it answered is waited for, and the lists after it come', async () => {
    const failed = ['envelope', 'error', { message: 'Failed to connect to the audio server', context: { error: 'x' } }];
    const binary = fakeTavrin({
      steps: [
        ['stdout', '{"sources":[]}'],
        ['envelope', 'error', { message: 'Lost the connection to the audio server', context: { error: 'x' } }],
        failed,
        ['sleep', 100],
        ['stdout', '{"sources":[{"pids":[7],"name":"p","bundleId":"","isPlaying":true}]}'],
        ['waitForSigint'],
        ['exit', 0],
      ],
    });
    const controller = new AbortController();
    const lists = [];
    for await (const sources of watchProcesses({ binary, signal: controller.signal })) {
      lists.push(sources);
      if (lists.length === 2) {
        controller.abort();
      }
    }
    assert.deepEqual(
      lists.map((sources) => sources.map((source) => source.pids)),
      [[], [[7]]],
    );
  });

  const missing = [
    ['capture', (binary) => capture({ binary }).metadata],
    ['listProcesses', (binary) => listProcesses({ binary })],
    ['watchProcesses', (binary) => watchProcesses({ binary }).next()],
  ];
  for (const [name, run] of missing) {
    test(`${name}: a missing binary is one rejection, BINARY_NOT_FOUND, never a throw`, async () => {
      let pending;
      assert.doesNotThrow(() => (pending = run('/nonexistent/tavrin')));
      await assert.rejects(pending, { name: 'TavrinError', code: 'BINARY_NOT_FOUND' });
    });
  }
});
