// Checks of everything a caller hands to the library, before anything reaches the binary.

import { contract } from './contract.js';

/** The sample rates tavrin converts to. */
export const sampleRates = contract.options.sample_rates;
export type SampleRate = (typeof sampleRates)[number];

export interface CaptureOptions {
  /** Capture only these processes. An empty list means every process, as if it were not given. */
  includeProcesses?: readonly number[];
  /** Capture every process except these. */
  excludeProcesses?: readonly number[];
  /**
   * Capture only these applications: `bundleId` values of the process list. Every process of each,
   * present and future (a restarted helper process, a second window, an app that starts playing
   * later), also a sandboxed client listed without PIDs. An empty list means every process.
   */
  includeApps?: readonly string[];
  /** Capture every process except those of these applications, present and future. */
  excludeApps?: readonly string[];
  /**
   * Leave out the program that starts tavrin (this one) and every process it starts, now or later
   * (an Electron app's audio utility process), and every process of its Flatpak or Snap. Goes with
   * `excludeProcesses` or `excludeApps`, not with an include option.
   */
  excludeHost?: boolean;
  /** The captured processes stop reaching the speakers while the capture runs. */
  mute?: boolean;
  /** Two channels instead of a mono mixdown. */
  stereo?: boolean;
  /**
   * One more channel after the system audio's: the microphone (the default input, followed as the
   * user changes it), on the same clock. Opening a Bluetooth headset's microphone switches it to
   * its call profile (lower playback quality while open), so ask for it only when it is wanted.
   */
  microphone?: boolean;
  /** The input to take as the microphone (an `id` of `listMicrophones()`); implies `microphone`. */
  microphoneDevice?: string;
  /**
   * Removes what the speakers play from the microphone's track (needs `microphone` or
   * `microphoneDevice`): for speakers, where the microphone hears the other side of a call; with
   * headphones it only costs processor time. The metadata's `echoCancel` names the canceller.
   */
  echoCancel?: boolean;
  /** Convert to 16-bit signed integer PCM at this rate (otherwise 32-bit float at the graph's rate). */
  sampleRate?: SampleRate;
  /** Seconds of audio per chunk, more than 0 and at most 5. Default 0.2. */
  chunkDuration?: number;
  /**
   * Seconds a capture that lost its audio server (stopped or restarted) waits for one to answer,
   * then goes on with the same selection; the time without audio is a 'gap'. 0 ends the capture
   * with the server. Default: tavrin's own (10).
   */
  serverWait?: number;
  /** Stops the capture when aborted, like `stop()`. */
  signal?: AbortSignal;
  /** Path of the tavrin binary. */
  binary?: string;
  /** Milliseconds that tavrin may take to exit after it was asked to stop before it is killed. Default 10000. */
  stopTimeout?: number;
  /**
   * Where tavrin reports lost audio (a 'gap'), put that much silence in the stream, so that its
   * length stays the time that passed. Default false: the stream holds only what was captured.
   */
  fillGaps?: boolean;
}

export interface CommandOptions {
  /** Path of the tavrin binary. */
  binary?: string;
}

export interface WatchOptions extends CommandOptions {
  /** How often tavrin looks for changes, in milliseconds (at least 100 in effect). Default 1000. */
  intervalMs?: number;
  /** Ends the watch when aborted. */
  signal?: AbortSignal;
}

export const defaultChunkDuration = 0.2;
export const defaultStopTimeoutMs = 10_000;
const largestChunkDuration = 5;
const largestPid = 2 ** 31 - 1;
const largestWindowId = 2 ** 32 - 1;

function checkKnownKeys(options: object, known: readonly string[], what: string): void {
  for (const key of Object.keys(options)) {
    if (!known.includes(key)) {
      throw new TypeError(`Unknown ${what} option: ${key} (known: ${known.join(', ')})`);
    }
  }
}

function checkOptionsObject(options: unknown, what: string): asserts options is Record<string, unknown> {
  if (typeof options !== 'object' || options === null || Array.isArray(options)) {
    throw new TypeError(`${what} options must be an object`);
  }
}

function checkBoolean(value: unknown, name: string): void {
  if (value !== undefined && typeof value !== 'boolean') {
    throw new TypeError(`${name} must be a boolean, not ${typeof value}`);
  }
}

function checkPids(value: unknown, name: string): number[] {
  if (value === undefined) {
    return [];
  }
  if (!Array.isArray(value)) {
    throw new TypeError(`${name} must be an array of process IDs`);
  }
  for (const pid of value) {
    if (typeof pid !== 'number') {
      throw new TypeError(`${name} must hold numbers; found ${typeof pid} ${JSON.stringify(pid)}`);
    }
    if (!Number.isInteger(pid) || pid < 1 || pid > largestPid) {
      throw new RangeError(`${name}: ${pid} is not a process ID (a positive integer up to ${largestPid})`);
    }
  }
  return value as number[];
}

function checkApps(value: unknown, name: string): string[] {
  if (value === undefined) {
    return [];
  }
  if (!Array.isArray(value)) {
    throw new TypeError(`${name} must be an array of application IDs`);
  }
  for (const id of value) {
    if (typeof id !== 'string') {
      throw new TypeError(`${name} must hold strings; found ${typeof id} ${JSON.stringify(id)}`);
    }
    if (id === '') {
      throw new RangeError(
        `${name}: an empty application ID names no application (a listed source whose bundleId is "" has ` +
          `none: capture it by its pids, with ${name === 'includeApps' ? 'includeProcesses' : 'excludeProcesses'})`,
      );
    }
    // tavrin reads a word that begins with '-' as the next option.
    if (id.startsWith('-') || id.includes('\0')) {
      throw new RangeError(
        `${name}: ${JSON.stringify(id)} is not an application ID (non-empty, not starting with '-', no NUL)`,
      );
    }
  }
  return value as string[];
}

export function checkBinary(value: unknown): void {
  if (value !== undefined && (typeof value !== 'string' || value === '')) {
    throw new TypeError('binary must be a non-empty path');
  }
  if (typeof value === 'string' && value.includes('\0')) {
    throw new TypeError('binary must be a path without NUL characters');
  }
}

function checkSignal(value: unknown): void {
  if (value !== undefined && !(value instanceof AbortSignal)) {
    throw new TypeError('signal must be an AbortSignal');
  }
}

/** The checked capture options and the command line they give. */
/** What a capture asks for, which its metadata line must then announce (the contract's asked_format). */
export interface AskedFormat {
  sampleRate: number | undefined;
  stereo: boolean;
  microphone: boolean;
  echoCancel: boolean;
}

export interface CaptureSettings {
  arguments: string[];
  chunkDuration: number;
  stopTimeout: number;
  fillGaps: boolean;
  asked: AskedFormat;
}

export function captureSettings(options: unknown): CaptureSettings {
  checkOptionsObject(options, 'capture');
  checkKnownKeys(
    options,
    [
      'includeProcesses',
      'excludeProcesses',
      'includeApps',
      'excludeApps',
      'excludeHost',
      'mute',
      'stereo',
      'microphone',
      'microphoneDevice',
      'echoCancel',
      'sampleRate',
      'chunkDuration',
      'serverWait',
      'signal',
      'binary',
      'stopTimeout',
      'fillGaps',
    ],
    'capture',
  );
  const include = checkPids(options['includeProcesses'], 'includeProcesses');
  const exclude = checkPids(options['excludeProcesses'], 'excludeProcesses');
  const includeApps = checkApps(options['includeApps'], 'includeApps');
  const excludeApps = checkApps(options['excludeApps'], 'excludeApps');
  const selections = (
    [
      ['includeProcesses', include],
      ['excludeProcesses', exclude],
      ['includeApps', includeApps],
      ['excludeApps', excludeApps],
    ] as const
  ).filter(([, list]) => list.length > 0);
  if (selections.length > 1) {
    throw new TypeError(`Cannot specify both ${selections[0][0]} and ${selections[1][0]}`);
  }
  checkBoolean(options['excludeHost'], 'excludeHost');
  const included = selections.find(([name]) => name.startsWith('include'));
  if (options['excludeHost'] === true && included !== undefined) {
    throw new TypeError(`Cannot specify both ${included[0]} and excludeHost`);
  }
  checkBoolean(options['mute'], 'mute');
  checkBoolean(options['stereo'], 'stereo');
  checkBoolean(options['fillGaps'], 'fillGaps');
  checkBoolean(options['microphone'], 'microphone');
  const microphoneDevice = options['microphoneDevice'];
  if (microphoneDevice !== undefined) {
    if (typeof microphoneDevice !== 'string') {
      throw new TypeError(`microphoneDevice must be a string, not ${typeof microphoneDevice}`);
    }
    // tavrin reads a word that begins with '-' as the next option.
    if (microphoneDevice === '' || microphoneDevice.startsWith('-') || microphoneDevice.includes('\0')) {
      throw new RangeError(
        `microphoneDevice: ${JSON.stringify(microphoneDevice)} is not an input ID (non-empty, not starting with '-', no NUL)`,
      );
    }
  }
  const microphone = options['microphone'] === true || microphoneDevice !== undefined;
  checkBoolean(options['echoCancel'], 'echoCancel');
  const echoCancel = options['echoCancel'] === true;
  if (echoCancel && !microphone) {
    throw new TypeError('echoCancel needs microphone or microphoneDevice');
  }
  const sampleRate = options['sampleRate'];
  if (sampleRate !== undefined) {
    if (typeof sampleRate !== 'number') {
      throw new TypeError(`sampleRate must be a number, not ${typeof sampleRate}`);
    }
    if (!(sampleRates as readonly number[]).includes(sampleRate)) {
      throw new RangeError(`sampleRate must be one of ${sampleRates.join(', ')}; got ${sampleRate}`);
    }
  }
  const chunkDuration = options['chunkDuration'] ?? defaultChunkDuration;
  if (typeof chunkDuration !== 'number') {
    throw new TypeError(`chunkDuration must be a number of seconds, not ${typeof chunkDuration}`);
  }
  if (!(chunkDuration > 0 && chunkDuration <= largestChunkDuration)) {
    throw new RangeError(
      `chunkDuration must be more than 0 and at most ${largestChunkDuration} seconds; got ${chunkDuration}`,
    );
  }
  const serverWait = options['serverWait'];
  if (serverWait !== undefined) {
    if (typeof serverWait !== 'number') {
      throw new TypeError(`serverWait must be a number of seconds, not ${typeof serverWait}`);
    }
    if (!(serverWait >= 0 && serverWait <= contract.options.server_wait.largest)) {
      throw new RangeError(
        `serverWait must be from 0 to ${contract.options.server_wait.largest} seconds; got ${serverWait}`,
      );
    }
  }
  const stopTimeout = options['stopTimeout'] ?? defaultStopTimeoutMs;
  if (typeof stopTimeout !== 'number') {
    throw new TypeError(`stopTimeout must be a number of milliseconds, not ${typeof stopTimeout}`);
  }
  if (!Number.isInteger(stopTimeout) || stopTimeout < 1 || stopTimeout > largestPid) {
    throw new RangeError(`stopTimeout must be a positive whole number of milliseconds; got ${stopTimeout}`);
  }
  checkSignal(options['signal']);
  checkBinary(options['binary']);

  const args: string[] = [];
  if (include.length > 0) {
    args.push('--include-processes', ...include.map(String));
  }
  if (exclude.length > 0) {
    args.push('--exclude-processes', ...exclude.map(String));
  }
  if (includeApps.length > 0) {
    args.push('--include-apps', ...includeApps);
  }
  if (excludeApps.length > 0) {
    args.push('--exclude-apps', ...excludeApps);
  }
  if (options['excludeHost'] === true) {
    args.push('--exclude-host');
  }
  if (options['mute'] === true) {
    args.push('--mute');
  }
  if (options['stereo'] === true) {
    args.push('--stereo');
  }
  if (microphoneDevice !== undefined) {
    args.push('--microphone-device', microphoneDevice);
  } else if (microphone) {
    args.push('--microphone');
  }
  if (echoCancel) {
    args.push('--echo-cancel');
  }
  if (sampleRate !== undefined) {
    args.push('--sample-rate', String(sampleRate));
  }
  if (options['chunkDuration'] !== undefined) {
    // String() gives the shortest text that reads back as the same double.
    args.push('--chunk-duration', String(chunkDuration));
  }
  if (serverWait !== undefined) {
    args.push('--server-wait', String(serverWait));
  }
  return {
    arguments: args,
    chunkDuration,
    stopTimeout,
    fillGaps: options['fillGaps'] === true,
    asked: { sampleRate, stereo: options['stereo'] === true, microphone, echoCancel },
  };
}

export function commandOptions(options: unknown): CommandOptions {
  checkOptionsObject(options, 'command');
  checkKnownKeys(options, ['binary'], 'command');
  checkBinary(options['binary']);
  return options as CommandOptions;
}

export function watchSettings(options: unknown): { intervalMs: number } & WatchOptions {
  checkOptionsObject(options, 'watch');
  checkKnownKeys(options, ['intervalMs', 'signal', 'binary'], 'watch');
  const intervalMs = options['intervalMs'] ?? 1000;
  if (typeof intervalMs !== 'number') {
    throw new TypeError(`intervalMs must be a number of milliseconds, not ${typeof intervalMs}`);
  }
  if (!Number.isInteger(intervalMs) || intervalMs < 1 || intervalMs > largestPid) {
    throw new RangeError(`intervalMs must be a positive whole number of milliseconds; got ${intervalMs}`);
  }
  checkSignal(options['signal']);
  checkBinary(options['binary']);
  return { ...(options as WatchOptions), intervalMs };
}

export function checkWindowId(id: unknown): number {
  if (typeof id !== 'number') {
    throw new TypeError(`a window ID must be a number, not ${typeof id}`);
  }
  if (!Number.isInteger(id) || id < 0 || id > largestWindowId) {
    throw new RangeError(`a window ID is a whole number from 0 to ${largestWindowId}; got ${id}`);
  }
  return id;
}
