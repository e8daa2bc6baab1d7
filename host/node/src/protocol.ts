// Reading tavrin's stderr: one JSON envelope per line {"timestamp","message_type","data"}, and after a
// failed command one plain "Error: ..." line.

import { contract } from './contract.js';
import type { LogEntry, LogLevel, StderrReport } from './errors.js';

/** The format of the PCM bytes on tavrin's stdout, as its metadata line announces it. */
export interface AudioFormat {
  /** Frames per second. */
  sampleRate: number;
  /** Interleaved channels per frame. */
  channels: number;
  /** Bits of one sample of one channel. */
  bitsPerChannel: number;
  /** Samples are IEEE floats (otherwise signed integers). */
  isFloat: boolean;
  /** "pcm_f32le" (32-bit float) or "pcm_s16le" (16-bit signed integer), little-endian. */
  encoding: 'pcm_f32le' | 'pcm_s16le';
  /**
   * The track each channel belongs to, in order: "system" (what the computer plays) and, with the
   * microphone, "microphone" last. Every channel is "system" without it.
   */
  tracks: string[];
  /** The microphone's ID and name, with the microphone and when known. */
  deviceUid?: string;
  deviceName?: string;
  /** The echo canceller that ran on the microphone's track ("webrtc", "speexdsp"), with `echoCancel`. */
  echoCancel?: string;
}

export type StderrEvent =
  | { kind: 'metadata'; format: AudioFormat }
  | { kind: 'start'; timestamp: Date }
  | { kind: 'stop'; timestamp: Date }
  | { kind: 'log'; entry: LogEntry }
  | { kind: 'errorLine'; text: string }
  | { kind: 'unreadable'; line: string; reason: string; messageType?: string };

const logLevels: ReadonlySet<string> = new Set<LogLevel>(['info', 'error', 'debug']);
// Enough to explain a failure without holding a long capture's every error or line.
const keptErrorLogs = 10;
const keptOtherLines = 5;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The format of a metadata line's "data", or a reason why it is not one. */
export function formatFromMetadata(data: unknown): AudioFormat | string {
  if (!isRecord(data)) {
    return 'metadata without a data object';
  }
  const sampleRate = data['sample_rate'];
  const channels = data['channels_per_frame'];
  const bits = data['bits_per_channel'];
  const isFloat = data['is_float'];
  const encoding = data['encoding'];
  if (typeof sampleRate !== 'number' || !(sampleRate > 0) || !Number.isFinite(sampleRate)) {
    return `metadata with an unusable sample_rate: ${JSON.stringify(sampleRate)}`;
  }
  if (!Number.isInteger(channels) || (channels as number) < 1) {
    return `metadata with an unusable channels_per_frame: ${JSON.stringify(channels)}`;
  }
  if (!Number.isInteger(bits) || (bits as number) < 8 || (bits as number) % 8 !== 0) {
    return `metadata with an unusable bits_per_channel: ${JSON.stringify(bits)}`;
  }
  if (typeof isFloat !== 'boolean' || typeof encoding !== 'string') {
    return 'metadata without is_float or encoding';
  }
  const tracks = data['channel_tracks'];
  if (
    tracks !== undefined &&
    !(Array.isArray(tracks) && tracks.length === channels && tracks.every((track) => typeof track === 'string'))
  ) {
    return `metadata with unusable channel_tracks: ${JSON.stringify(tracks)}`;
  }
  const format: AudioFormat = {
    sampleRate,
    channels: channels as number,
    bitsPerChannel: bits as number,
    isFloat,
    encoding: encoding as AudioFormat['encoding'],
    tracks: (tracks as string[] | undefined) ?? Array<string>(channels as number).fill(contract.asked_format.channel_tracks.system),
  };
  if (typeof data['device_uid'] === 'string') {
    format.deviceUid = data['device_uid'];
  }
  if (typeof data['device_name'] === 'string') {
    format.deviceName = data['device_name'];
  }
  const echoCancel = data[contract.asked_format.echo_cancel.key];
  if (typeof echoCancel === 'string') {
    format.echoCancel = echoCancel;
  }
  return format;
}

/**
 * One track of interleaved samples (a chunk's `Float32Array` or `Int16Array`): the samples of its
 * channels, interleaved as they were, in a new array of the same kind.
 */
export function trackSamples<Samples extends Float32Array | Int16Array>(
  samples: Samples,
  format: AudioFormat,
  track: string,
): Samples {
  const channels = format.tracks.flatMap((name, index) => (name === track ? [index] : []));
  const frames = Math.floor(samples.length / format.channels);
  const out = new (samples.constructor as { new (length: number): Samples })(frames * channels.length);
  for (let frame = 0; frame < frames; frame++) {
    for (let k = 0; k < channels.length; k++) {
      out[frame * channels.length + k] = samples[frame * format.channels + channels[k]];
    }
  }
  return out;
}

/** Bytes of one frame: one sample of every channel. */
export function bytesPerFrame(format: AudioFormat): number {
  return format.channels * (format.bitsPerChannel / 8);
}

/**
 * Bytes of one chunk of `chunkDuration` seconds, counted the way tavrin counts them: whole frames,
 * the product truncated, and at least one frame.
 */
export function chunkBytes(format: AudioFormat, chunkDuration: number): number {
  return Math.max(1, Math.trunc(chunkDuration * format.sampleRate)) * bytesPerFrame(format);
}

/** A log line the library reacts to, by its name in the host contract. */
export type ContractMessage = keyof typeof contract.messages;

/** Whether `entry` is the contract's line `name`: its level, and its text matched as the contract says. */
export function isMessage(entry: LogEntry, name: ContractMessage): boolean {
  const { level, text, match } = contract.messages[name] as { level: string; text: string; match: string };
  return entry.level === level && (match === 'exact' ? entry.message === text : entry.message.startsWith(text));
}

/** Why the stream lacks a stretch: tavrin dropped it (the host did not read in time), or the server never sent it. */
export type GapCause = keyof typeof contract.gaps.causes;

/** A stretch of time the stream lacks (or, for the microphone's track, held silence in), as one log line tells it. */
export interface GapReport {
  /** Frames of the stream on stdout (at the metadata's sample rate). */
  frames: number;
  /** The same in seconds. */
  seconds: number;
  cause: GapCause;
  /** With a microphone, the track it is a gap of ('system' or 'microphone', as in `format.tracks`). */
  track?: string;
}

/**
 * Whether a gap is a stretch the stream lacks, which fillGaps fills: one of the system audio (or
 * of a capture without a microphone), not one of the microphone's track, whose frames the stream has.
 */
export function gapIsMissing(gap: GapReport): boolean {
  const filled: readonly string[] = contract.gaps.tracks.filled;
  return gap.track === undefined || filled.includes(gap.track);
}

function contextNumber(entry: LogEntry, key: string | undefined): number | undefined {
  const text = key === undefined ? undefined : entry.context?.[key];
  const value = text === undefined || text === '' ? Number.NaN : Number(text);
  return Number.isFinite(value) && value >= 0 ? value : undefined;
}

/**
 * The gap that a log line tells, by the contract's gap rules, or undefined for a line that tells
 * none. `format` is the stream's: a line that counts no frames of it is read by its seconds.
 */
export function gapOf(entry: LogEntry, format: AudioFormat | undefined): GapReport | undefined {
  const lines: Readonly<Record<string, GapCause>> = contract.gaps.lines;
  const name = (Object.keys(lines) as ContractMessage[]).find((line) => isMessage(entry, line));
  if (name === undefined || format === undefined) {
    return undefined;
  }
  const cause = lines[name] as GapCause;
  let frames = contextNumber(entry, contract.gaps.frames_key);
  if (frames === undefined) {
    const olderLines: Readonly<Record<string, { seconds_key?: string; unconverted_frames_key?: string }>> =
      contract.gaps.before_gap_frames.lines;
    const older = olderLines[name];
    const counted = format.isFloat ? contextNumber(entry, older?.unconverted_frames_key) : undefined;
    const seconds = contextNumber(entry, older?.seconds_key);
    frames = counted ?? (seconds === undefined ? undefined : Math.round(seconds * format.sampleRate));
  }
  if (frames === undefined || !Number.isSafeInteger(frames)) {
    return undefined;
  }
  const track = entry.context?.[contract.gaps.track_key];
  return { frames, seconds: frames / format.sampleRate, cause, ...(track === undefined ? {} : { track }) };
}

/** Turns one stderr line into an event. */
export function parseLine(line: string): StderrEvent {
  const errorLinePrefix = contract.stderr.error_line_prefix;
  if (line.startsWith(errorLinePrefix)) {
    return { kind: 'errorLine', text: line.slice(errorLinePrefix.length) };
  }
  let envelope: unknown;
  try {
    envelope = JSON.parse(line);
  } catch {
    return { kind: 'unreadable', line, reason: 'not JSON' };
  }
  if (!isRecord(envelope) || typeof envelope['message_type'] !== 'string') {
    return { kind: 'unreadable', line, reason: 'no message_type' };
  }
  const type = envelope['message_type'];
  const data = envelope['data'];
  const stamp = envelope['timestamp'];
  const stamped = new Date(typeof stamp === 'string' ? stamp : Number.NaN);
  // A line without a readable time stamp is dated when it was read.
  const timestamp = Number.isNaN(stamped.getTime()) ? new Date() : stamped;
  if (type === 'metadata') {
    const format = formatFromMetadata(data);
    return typeof format === 'string'
      ? { kind: 'unreadable', line, reason: format, messageType: type }
      : { kind: 'metadata', format };
  }
  if (type === 'stream_start') {
    return { kind: 'start', timestamp };
  }
  if (type === 'stream_stop') {
    return { kind: 'stop', timestamp };
  }
  if (!logLevels.has(type) || !isRecord(data) || typeof data['message'] !== 'string') {
    return { kind: 'unreadable', line, reason: `unknown message_type or data: ${type}`, messageType: type };
  }
  const entry: LogEntry = {
    level: type as LogLevel,
    message: data['message'],
    timestamp,
  };
  if (isRecord(data['context'])) {
    entry.context = Object.fromEntries(Object.entries(data['context']).map(([key, value]) => [key, String(value)]));
  }
  return { kind: 'log', entry };
}

/**
 * Splits stderr text into lines and hands each one on as an event; keeps what a failure report
 * needs: the "Error: " text, the first error log and the last ones, the last lines that are not
 * tavrin's JSON.
 */
export class StderrReader implements StderrReport {
  readonly errorLogs: LogEntry[] = [];
  readonly otherLines: string[] = [];
  errorText: string | undefined;
  #partial = '';
  readonly #onEvent: (event: StderrEvent) => void;

  constructor(onEvent: (event: StderrEvent) => void) {
    this.#onEvent = onEvent;
  }

  write(text: string): void {
    const lines = (this.#partial + text).split('\n');
    this.#partial = lines.pop() ?? '';
    for (const line of lines) {
      this.#line(line);
    }
  }

  /** The stream ended: a last line without a line feed still counts. */
  end(): void {
    if (this.#partial !== '') {
      const line = this.#partial;
      this.#partial = '';
      this.#line(line);
    }
  }

  #line(line: string): void {
    if (line === '') {
      return;
    }
    const event = parseLine(line);
    if (event.kind === 'errorLine') {
      this.errorText = event.text;
    } else if (event.kind === 'log' && event.entry.level === 'error') {
      this.errorLogs.push(event.entry);
      if (this.errorLogs.length > keptErrorLogs) {
        // The first one stays: it is the cause, as a rule.
        this.errorLogs.splice(1, 1);
      }
    } else if (event.kind === 'unreadable' && event.reason === 'not JSON') {
      this.otherLines.push(line);
      if (this.otherLines.length > keptOtherLines) {
        this.otherLines.shift();
      }
    }
    this.#onEvent(event);
  }
}
