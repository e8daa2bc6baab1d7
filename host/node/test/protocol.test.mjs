// The protocol as the library reads it, shown with a scripted stand-in for the binary: chunks cut
// back out of arbitrary pipe reads, failures after audio, stops that go wrong, binaries that
// cannot run.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { finished } from 'node:stream/promises';
import { setTimeout as sleep } from 'node:timers/promises';
import { describe, test } from 'node:test';

import {
  capture,
  listMicrophones,
  listProcesses,
  platformPackage,
  TavrinError,
  trackSamples,
  watchProcesses,
  windowOwner,
} from '../dist/esm/index.js';
import { f32Mono500, fakeTavrin, notExecutable, scratchPath, starting } from './support/fake.mjs';
import { pattern } from './support/pattern.mjs';

// 0.1 s of 1000 Hz 16-bit mono.
const chunkBytes = 200;

async function readAll(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return chunks;
}

describe('chunks', () => {
  test('come out whole and in order whatever the pipe hands over, audio before the metadata included', async () => {
    const binary = fakeTavrin({
      steps: [
        starting,
        ['audio', 150, 150],
        ['sleep', 100],
        ['envelope', 'metadata', f32Mono500],
        ['envelope', 'stream_start'],
        ['audio', 1850, 7],
        ['audio', 1000, 999],
        ['waitForSigint'],
        ['audio', 400, 1],
        ['envelope', 'stream_stop'],
        ['exit', 0],
      ],
    });
    const audio = capture({ binary, chunkDuration: 0.1 });
    const events = [];
    for (const name of ['metadata', 'start', 'stop']) audio.on(name, () => events.push(name));
    const chunks = readAll(audio);
    assert.deepEqual(await audio.metadata, {
      sampleRate: 500,
      channels: 1,
      bitsPerChannel: 32,
      isFloat: true,
      encoding: 'pcm_f32le',
      tracks: ['system'],
    });
    await sleep(300);
    await audio.stop();
    const received = await chunks;
    assert.deepEqual(events, ['metadata', 'start', 'stop']);
    assert.deepEqual(
      received.map((chunk) => chunk.length),
      Array(17).fill(chunkBytes),
    );
    assert.deepEqual(Buffer.concat(received), pattern(3400));
  });

  test('a tail shorter than a chunk is the last buffer, not dropped', async () => {
    const binary = fakeTavrin({
      steps: [
        starting,
        ['envelope', 'metadata', f32Mono500],
        ['audio', 452, 452],
        ['envelope', 'stream_stop'],
        ['exit', 0],
      ],
    });
    const received = await readAll(capture({ binary, chunkDuration: 0.1 }));
    assert.deepEqual(
      received.map((chunk) => chunk.length),
      [200, 200, 52],
    );
    assert.deepEqual(Buffer.concat(received), pattern(452));
  });
});

describe('the microphone', () => {
  const withMicrophone = {
    ...f32Mono500,
    channels_per_frame: 2,
    capture_mode: 'audio_and_microphone',
    device_name: 'USB Headset',
    device_uid: 'alsa_input.usb',
    channel_tracks: ['system', 'microphone'],
  };

  test('asks for it, reads the tracks from the metadata, and splits a chunk by track', async () => {
    const binary = fakeTavrin({
      steps: [
        starting,
        ['envelope', 'metadata', withMicrophone],
        ['envelope', 'stream_start'],
        ['audio', 400, 3],
        ['waitForSigint'],
        ['envelope', 'stream_stop'],
        ['exit', 0],
      ],
    });
    const audio = capture({ binary, microphoneDevice: 'alsa_input.usb', chunkDuration: 0.1 });
    const format = await audio.metadata;
    assert.deepEqual(format.tracks, ['system', 'microphone']);
    assert.equal(format.deviceUid, 'alsa_input.usb');
    assert.equal(format.deviceName, 'USB Headset');
    const samples = new Float32Array([0.5, -0.25, 0.125, 1, 0, -1]);
    assert.deepEqual(trackSamples(samples, format, 'system'), new Float32Array([0.5, 0.125, 0]));
    assert.deepEqual(trackSamples(samples, format, 'microphone'), new Float32Array([-0.25, 1, -1]));
    await audio.stop();
  });

  test('asks for echo cancellation and reads the canceller; a line without one is a format mismatch', async () => {
    for (const [announced, code] of [
      [{ ...withMicrophone, echo_cancel: 'webrtc' }, undefined],
      [withMicrophone, 'FORMAT_MISMATCH'],
    ]) {
      const binary = fakeTavrin({
        steps: [
          starting,
          ['envelope', 'metadata', announced],
          ['envelope', 'stream_start'],
          ['waitForSigint'],
          ['envelope', 'stream_stop'],
          ['exit', 0],
        ],
      });
      const audio = capture({ binary, microphone: true, echoCancel: true });
      if (code === undefined) {
        assert.equal((await audio.metadata).echoCancel, 'webrtc');
        await audio.stop();
      } else {
        const failure = await new Promise((resolve) => audio.on('error', resolve));
        assert.equal(failure.code, code);
      }
    }
  });

  test('a metadata line without the microphone channel is a format mismatch', async () => {
    const binary = fakeTavrin({
      steps: [starting, ['envelope', 'metadata', f32Mono500], ['envelope', 'stream_start'], ['waitForSigint'], ['exit', 0]],
    });
    const audio = capture({ binary, microphone: true });
    const failure = await new Promise((resolve) => audio.on('error', resolve));
    assert.equal(failure.code, 'FORMAT_MISMATCH');
  });

  test('the list of inputs', async () => {
    const line = JSON.stringify({ microphones: [{ id: 'alsa_input.usb', name: 'USB Headset', isDefault: true }] });
    const binary = fakeTavrin({ steps: [['stdout', line + '\n'], ['exit', 0]] });
    assert.deepEqual(await listMicrophones({ binary }), [{ id: 'alsa_input.usb', name: 'USB Headset', isDefault: true }]);
  });
});

describe('backpressure', () => {
  test('a consumer that does not read leaves the pipe full, and then gets every byte in order', async () => {
    const total = chunkBytes * 40_000;
    const binary = fakeTavrin({
      steps: [
        starting,
        ['envelope', 'metadata', f32Mono500],
        ['envelope', 'stream_start'],
        ['audio', total, 65536, true],
        ['waitForSigint'],
        ['envelope', 'stream_stop'],
        ['exit', 0],
      ],
    });
    const audio = capture({ binary, chunkDuration: 0.1 });
    let written = 0;
    audio.on('log', (entry) => (written = Number(entry.message.replace('wrote ', '')) || written));
    await audio.metadata;
    await sleep(1000);
    // The stream's few chunks and what the pipe holds: the writer is blocked long before the end.
    assert.ok(written > 0 && written < total / 4, `the binary wrote ${written} of ${total} bytes`);
    const received = [];
    for await (const chunk of audio) {
      received.push(chunk);
      if (received.length * chunkBytes === total) audio.stop();
    }
    assert.ok(Buffer.concat(received).equals(pattern(total)), 'the bytes differ from those written');
  });
});

describe('failures', () => {
  test('a failure after stream_stop rejects stop() and reaches a paused reader after all of the audio', async () => {
    const binary = fakeTavrin({
      steps: [
        starting,
        ['envelope', 'metadata', f32Mono500],
        ['envelope', 'stream_start'],
        ['audio', 2000, 2000],
        ['envelope', 'error', { message: 'Lost the audio server', context: { error: 'Broken pipe' } }],
        ['envelope', 'stream_stop'],
        ['line', 'Error: failure'],
        ['exit', 1],
      ],
    });
    const audio = capture({ binary, chunkDuration: 0.1 });
    const logs = [];
    audio.on('log', (entry) => logs.push(entry));
    await once(audio, 'stop');
    // Nobody has read yet: the pipe and the stream hold the audio.
    const error = await audio.stop().then(
      () => assert.fail('stop() resolved'),
      (e) => e,
    );
    assert.ok(error instanceof TavrinError);
    assert.equal(error.code, 'COMMAND_FAILED');
    assert.equal(error.exitCode, 1);
    assert.equal(error.errorText, 'failure');
    assert.match(
      error.message,
      /Lost the audio server \(error: Broken pipe\); tavrin exited with status 1 \(Error: failure\)/,
    );
    assert.deepEqual(
      error.errorLogs.map((entry) => entry.message),
      ['Lost the audio server'],
    );
    assert.equal(logs.at(-1).level, 'error');

    const received = [];
    const failure = await new Promise((resolve) => {
      audio.on('data', (chunk) => received.push(chunk));
      audio.on('error', resolve);
    });
    assert.equal(failure, error);
    assert.deepEqual(Buffer.concat(received), pattern(2000));
  });

  const cases = [
    {
      name: 'a binary that exits at once, without a word',
      steps: [['exit', 0]],
      code: 'EXITED_EARLY',
      message: /tavrin exited with status 0 before the capture started/,
    },
    {
      name: 'a binary that fails at set-up',
      steps: [
        starting,
        ['envelope', 'error', { message: 'Failed to setup audio tap', context: { error: 'tapCreationFailed(-1)' } }],
        ['line', 'Error: failure'],
        ['exit', 1],
      ],
      code: 'COMMAND_FAILED',
      message:
        /^Failed to setup audio tap \(error: tapCreationFailed\(-1\)\); tavrin exited with status 1 \(Error: failure\)$/,
    },
    {
      name: 'a binary killed by a signal mid-capture',
      steps: [starting, ['envelope', 'metadata', f32Mono500], ['envelope', 'stream_start'], ['kill', 'SIGKILL']],
      code: 'KILLED',
      message: /tavrin was ended by SIGKILL without ending the stream/,
    },
    {
      name: 'a binary that writes a metadata line without a format',
      steps: [starting, ['envelope', 'metadata', { sample_rate: 0 }], ['waitForSigint'], ['exit', 0]],
      code: 'PROTOCOL',
      message: /unreadable metadata line/,
    },
  ];
  for (const { name, steps, code, message } of cases) {
    test(`${name}: the stream ends in a TavrinError that says so`, async () => {
      const audio = capture({ binary: fakeTavrin({ steps }) });
      const error = await finished(audio).then(
        () => assert.fail('the stream ended normally'),
        (e) => e,
      );
      assert.ok(error instanceof TavrinError, String(error));
      assert.equal(error.code, code);
      assert.match(error.message, message);
      // A caller waiting for the format hears of it too.
      if (audio.format === undefined) assert.equal(await audio.metadata.catch((e) => e), error);
    });
  }

  const binaries = [
    {
      name: 'a path with no file',
      binary: '/nonexistent/tavrin',
      code: 'BINARY_NOT_FOUND',
      message: 'tavrin binary not found: /nonexistent/tavrin',
    },
    {
      name: 'a file that may not be executed',
      binary: notExecutable(),
      code: 'BINARY_NOT_EXECUTABLE',
      message: 'tavrin binary is not executable: ',
    },
  ];
  for (const { name, binary, code, message } of binaries) {
    test(`${name}: the 'error' event names the cause`, async () => {
      const [error] = await once(capture({ binary }), 'error').catch((e) => [e]);
      assert.ok(error instanceof TavrinError);
      assert.equal(error.code, code);
      assert.ok(error.message.startsWith(message), error.message);
    });
  }

  test('no binary anywhere: the error says where it was looked for', async () => {
    const saved = { PATH: process.env.PATH, TAVRIN_BINARY: process.env.TAVRIN_BINARY };
    process.env.PATH = '/nonexistent';
    delete process.env.TAVRIN_BINARY;
    try {
      const error = await capture()
        .stop()
        .then(
          () => assert.fail('stop() resolved'),
          (e) => e,
        );
      // The development tree has no platform package installed: the error names it.
      assert.equal(error.code, platformPackage() === undefined ? 'BINARY_NOT_FOUND' : 'PLATFORM_PACKAGE_MISSING');
      assert.match(error.message, /not at .*bin\/tavrin, not on PATH/);
    } finally {
      Object.assign(process.env, saved);
      if (saved.TAVRIN_BINARY === undefined) delete process.env.TAVRIN_BINARY;
    }
  });
});

describe('stopping', () => {
  test('a stop asked for before the binary has set up its handlers waits for them and ends normally', async () => {
    const binary = fakeTavrin({
      steps: [
        ['sleep', 300],
        starting,
        ['envelope', 'metadata', f32Mono500],
        ['envelope', 'stream_start'],
        ['waitForSigint'],
        ['audio', 200, 200],
        ['envelope', 'stream_stop'],
        ['exit', 0],
      ],
    });
    const audio = capture({ binary, chunkDuration: 0.1 });
    const chunks = readAll(audio);
    await audio.stop();
    assert.deepEqual(Buffer.concat(await chunks), pattern(200));
  });

  test('an aborted signal stops the capture with a normal end', async () => {
    const binary = fakeTavrin({
      steps: [
        starting,
        ['envelope', 'metadata', f32Mono500],
        ['envelope', 'stream_start'],
        ['audio', 400, 400],
        ['waitForSigint'],
        ['envelope', 'stream_stop'],
        ['exit', 0],
      ],
    });
    const controller = new AbortController();
    const audio = capture({ binary, chunkDuration: 0.1, signal: controller.signal });
    await audio.metadata;
    controller.abort();
    assert.equal((await readAll(audio)).length, 2);
  });

  test('a binary that ignores SIGINT is killed after the stop timeout', async () => {
    const binary = fakeTavrin({
      ignoreSigint: true,
      steps: [starting, ['envelope', 'metadata', f32Mono500], ['envelope', 'stream_start'], ['sleep', 60_000]],
    });
    const audio = capture({ binary, stopTimeout: 300 });
    audio.on('error', () => {});
    await audio.metadata;
    const error = await audio.stop().then(
      () => assert.fail('stop() resolved'),
      (e) => e,
    );
    assert.equal(error.code, 'STOP_TIMEOUT');
    assert.match(error.message, /did not exit within 300 ms/);
  });

  test('leaving the loop early stops the binary cleanly', async () => {
    const pidFile = scratchPath('pid');
    const binary = fakeTavrin({
      steps: [
        ['pidfile', pidFile],
        starting,
        ['envelope', 'metadata', f32Mono500],
        ['audio', 2000, 200],
        ['waitForSigint'],
        ['envelope', 'stream_stop'],
        ['exit', 0],
      ],
    });
    const audio = capture({ binary, chunkDuration: 0.1 });
    for await (const chunk of audio) {
      assert.equal(chunk.length, chunkBytes);
      break;
    }
    const pid = Number(readFileSync(pidFile, 'utf8'));
    for (let tries = 0; tries < 50 && isRunning(pid); ++tries) await sleep(20);
    assert.equal(isRunning(pid), false);
    // It was asked to stop, not killed.
    await audio.stop();
  });
});

describe('one-shot commands', () => {
  const list = '{"sources":[{"pids":[42],"name":"Player","bundleId":"player","isPlaying":true}]}';

  test('leaving the watch early ends the binary', async () => {
    const pidFile = scratchPath('pid');
    const binary = fakeTavrin({
      steps: [
        ['pidfile', pidFile],
        ['stdout', list],
        ['sleep', 60_000],
      ],
    });
    for await (const sources of watchProcesses({ binary })) {
      assert.deepEqual(sources, [{ pids: [42], name: 'Player', bundleId: 'player', isPlaying: true }]);
      break;
    }
    const pid = Number(readFileSync(pidFile, 'utf8'));
    for (let tries = 0; tries < 50 && isRunning(pid); ++tries) await sleep(20);
    assert.equal(isRunning(pid), false);
  });

  test('a watch whose binary fails ends in a TavrinError after the lists it gave', async () => {
    const binary = fakeTavrin({
      steps: [
        ['stdout', list],
        ['envelope', 'error', { message: 'Lost the audio server' }],
        ['exit', 1],
      ],
    });
    const lists = [];
    await assert.rejects(
      (async () => {
        for await (const sources of watchProcesses({ binary })) lists.push(sources);
      })(),
      (error) =>
        error instanceof TavrinError && /^Lost the audio server; tavrin exited with status 1$/.test(error.message),
    );
    assert.equal(lists.length, 1);
  });

  const answers = [
    {
      name: 'a process list that is not JSON',
      run: (binary) => listProcesses({ binary }),
      steps: [
        ['stdout', 'sources: none'],
        ['exit', 0],
      ],
      message: /cannot be read \(exit status 0\): "sources: none\\n"/,
    },
    {
      name: 'a window owner with a status that contradicts it',
      run: (binary) => windowOwner(7, { binary }),
      steps: [
        ['stdout', '{"ownerPid":null}'],
        ['exit', 0],
      ],
      message: /cannot be read/,
    },
    {
      name: 'a failure with an Error line',
      run: (binary) => listProcesses({ binary }),
      steps: [
        ['line', 'Error: Unknown option: --list-processes'],
        ['exit', 1],
      ],
      message: /^tavrin exited with status 1 \(Error: Unknown option: --list-processes\)$/,
    },
  ];
  for (const { name, run, steps, message } of answers) {
    test(`${name} is a TavrinError that shows it`, async () => {
      await assert.rejects(
        run(fakeTavrin({ steps })),
        (error) => error instanceof TavrinError && message.test(error.message),
      );
    });
  }
});

function isRunning(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}
