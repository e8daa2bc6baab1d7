// Reading tavrin's stderr: one JSON envelope per line {"timestamp","message_type","data"}, and after a
// failed command one plain "Error: ..." line.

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
  return {
    sampleRate,
    channels: channels as number,
    bitsPerChannel: bits as number,
    isFloat,
    encoding: encoding as AudioFormat['encoding'],
  };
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

/** Turns one stderr line into an event. */
export function parseLine(line: string): StderrEvent {
  if (line.startsWith('Error: ')) {
    return { kind: 'errorLine', text: line.slice('Error: '.length) };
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
