// A running capture: the tavrin process, its stdout cut back into chunks as a Readable stream, and
// its stderr turned into events.

import { type ChildProcessByStdio, spawn } from 'node:child_process';
import { Readable } from 'node:stream';

import { findBinary } from './binary.js';
import { ChunkAssembler } from './chunk_assembler.js';
import { type LogEntry, type StderrReport, TavrinError, describeLog, exitFailure, spawnFailure } from './errors.js';
import { contract } from './contract.js';
import { type AskedFormat, type CaptureOptions, captureSettings } from './options.js';
import {
  type AudioFormat,
  type GapCause,
  type StderrEvent,
  StderrReader,
  bytesPerFrame,
  chunkBytes,
  gapIsMissing,
  gapOf,
  isMessage,
} from './protocol.js';

// Chunks queued in the stream before tavrin's stdout is left unread, so that a consumer that
// pauses makes the pipe fill and tavrin buffer the audio.
const queuedChunks = 4;

function settled<T>(): { promise: Promise<T>; resolve: (value: T) => void; reject: (error: Error) => void } {
  let resolve!: (value: T) => void;
  let reject!: (error: Error) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  // A failure reaches whoever awaits the promise; nobody awaiting is no unhandled rejection.
  promise.catch(() => {});
  return { promise, resolve, reject };
}

/**
 * A stretch of the capture's time that the stream lacks: audio that tavrin dropped because the
 * stream was not read in time, or that the audio server never sent (a stall, a suspended device).
 * With a microphone, also a stretch in which the microphone's channel held silence because no
 * microphone carried (cause 'microphone', track 'microphone'): those frames are in the stream.
 */
export interface Gap {
  /** Frames lost, of the stream as it comes (at its sample rate, after any conversion). */
  frames: number;
  /** The same in seconds, at the stream's sample rate. */
  seconds: number;
  /**
   * 'dropped' (the stream was not read in time), 'server' (the audio server sent none) or
   * 'microphone' (no microphone carried: its channel held silence).
   */
  cause: GapCause;
  /**
   * With a microphone, the track it is a gap of: 'system' (the stream lacks those frames in every
   * channel) or 'microphone' (the stream has them; the microphone's channel is silence there).
   */
  track?: string;
  /**
   * Whether silence of this length was put in the stream in their place (the fillGaps option);
   * never for the microphone's track, whose frames the stream has.
   */
  filled: boolean;
  /** When tavrin reported the loss. */
  timestamp: Date;
}

/** The events of a Capture and what their listeners get. */
export interface CaptureEvents {
  /** The format of the chunks, once, before the first chunk. */
  metadata: [format: AudioFormat];
  /** The stream has started, at tavrin's time stamp. */
  start: [timestamp: Date];
  /** tavrin has written its last chunk, at its time stamp. */
  stop: [timestamp: Date];
  /** The stream lacks a stretch of time: audio dropped (not read in time) or never sent by the server. */
  gap: [gap: Gap];
  /** A log line of tavrin. */
  log: [entry: LogEntry];
  /**
   * The capture lost its audio server (it stopped or restarted) and waits for one (serverWait);
   * the stream stays open. With the log line.
   */
  serverLost: [entry: LogEntry];
  /** A server answered again and the capture goes on; its 'gap' follows. With the log line. */
  serverBack: [entry: LogEntry];
  /** One chunk. */
  data: [chunk: Buffer];
  /** The capture failed (a TavrinError), or the stream was destroyed with an error. */
  error: [error: Error];
  end: [];
  close: [];
  pause: [];
  resume: [];
  readable: [];
}

type CaptureEvent = keyof CaptureEvents;
type CaptureListener<E extends CaptureEvent> = (...args: CaptureEvents[E]) => void;
// Any other event name: the events above take only their own listeners.
type OtherEvent<E> = E extends CaptureEvent ? never : E;

export interface Capture {
  on<E extends CaptureEvent>(event: E, listener: CaptureListener<E>): this;
  on<E extends string | symbol>(event: OtherEvent<E>, listener: (...args: any[]) => void): this;
  once<E extends CaptureEvent>(event: E, listener: CaptureListener<E>): this;
  once<E extends string | symbol>(event: OtherEvent<E>, listener: (...args: any[]) => void): this;
  off<E extends CaptureEvent>(event: E, listener: CaptureListener<E>): this;
  off<E extends string | symbol>(event: OtherEvent<E>, listener: (...args: any[]) => void): this;
  addListener<E extends CaptureEvent>(event: E, listener: CaptureListener<E>): this;
  addListener<E extends string | symbol>(event: OtherEvent<E>, listener: (...args: any[]) => void): this;
  removeListener<E extends CaptureEvent>(event: E, listener: CaptureListener<E>): this;
  removeListener<E extends string | symbol>(event: OtherEvent<E>, listener: (...args: any[]) => void): this;
  prependListener<E extends CaptureEvent>(event: E, listener: CaptureListener<E>): this;
  prependListener<E extends string | symbol>(event: OtherEvent<E>, listener: (...args: any[]) => void): this;
  prependOnceListener<E extends CaptureEvent>(event: E, listener: CaptureListener<E>): this;
  prependOnceListener<E extends string | symbol>(event: OtherEvent<E>, listener: (...args: any[]) => void): this;
  emit<E extends CaptureEvent>(event: E, ...args: CaptureEvents[E]): boolean;
  emit<E extends string | symbol>(event: OtherEvent<E>, ...args: any[]): boolean;
  /** The chunks, in order: `for await (const chunk of capture)`. */
  [Symbol.asyncIterator](): NodeJS.AsyncIterator<Buffer>;
}

/**
 * The audio of one tavrin capture: a Readable stream of Buffers, each one chunk of raw PCM in the
 * announced format, whole and in order. Events: 'metadata' (the format), 'start', 'stop', 'gap',
 * 'log', 'error' (a TavrinError). Make one with `capture()`.
 */
export class Capture extends Readable {
  readonly #binary: string;
  readonly #chunkDuration: number;
  readonly #stopTimeout: number;
  readonly #fillGaps: boolean;
  readonly #asked: AskedFormat;
  readonly #signal: AbortSignal | undefined;
  readonly #onAbort = (): void => this.#requestStop();
  readonly #assembler = new ChunkAssembler();
  readonly #stderr = new StderrReader((event) => this.#onStderrEvent(event));
  readonly #metadata = settled<AudioFormat>();
  readonly #done = settled<void>();
  #child: ChildProcessByStdio<null, Readable, Readable> | undefined;
  #format: AudioFormat | undefined;
  // The format tavrin announced, also when it is not the one asked for (and not taken as #format).
  #announced: AudioFormat | undefined;
  #metadataObserved = false;
  #stopCalled = false;
  // The process has written its first line, so its SIGINT handler is in place.
  #alive = false;
  #stopRequested = false;
  #sigintSent = false;
  #stopTimer: NodeJS.Timeout | undefined;
  #timedOut = false;
  #sawStreamStop = false;
  #spawnError: TavrinError | undefined;
  #protocolError: TavrinError | undefined;
  #finished = false;
  #pendingError: TavrinError | undefined;
  // The stream was destroyed while tavrin ran: completes the destruction once it has exited.
  #afterExit: (() => void) | undefined;

  constructor(options: CaptureOptions = {}) {
    const settings = captureSettings(options);
    super({ objectMode: true, highWaterMark: queuedChunks });
    this.#chunkDuration = settings.chunkDuration;
    this.#stopTimeout = settings.stopTimeout;
    this.#fillGaps = settings.fillGaps;
    this.#asked = settings.asked;
    this.#signal = options.signal;
    const binary = findBinary(options.binary);
    this.#binary = binary instanceof TavrinError ? '' : binary;
    if (binary instanceof TavrinError) {
      process.nextTick(() => this.#finish(binary));
      return;
    }
    if (this.#signal?.aborted === true) {
      // Stopped before it began: nothing runs, and the stream ends empty.
      this.#stopRequested = true;
      process.nextTick(() => this.#finish(undefined));
      return;
    }
    this.#signal?.addEventListener('abort', this.#onAbort, { once: true });
    this.#start(settings.arguments);
  }

  /**
   * Resolves to the format of the chunks once tavrin has announced it; rejects with a TavrinError
   * if the capture fails or ends first.
   */
  get metadata(): Promise<AudioFormat> {
    this.#metadataObserved = true;
    return this.#metadata.promise;
  }

  /** The format of the chunks, once it is known. */
  get format(): AudioFormat | undefined {
    return this.#format;
  }

  /** The process ID of the tavrin process; undefined when none was started. */
  get pid(): number | undefined {
    return this.#child?.pid;
  }

  /**
   * Stops the capture: sends SIGINT and resolves once tavrin has ended the stream and exited with
   * status 0; rejects with a TavrinError otherwise. The chunks tavrin still writes stay readable.
   */
  stop(): Promise<void> {
    this.#stopCalled = true;
    this.#requestStop();
    return this.#done.promise;
  }

  #start(args: string[]): void {
    let child: ChildProcessByStdio<null, Readable, Readable>;
    try {
      child = spawn(this.#binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    } catch (error) {
      const failure = new TavrinError('SPAWN_FAILED', `could not start tavrin (${this.#binary}): ${String(error)}`, {
        binary: this.#binary,
        cause: error,
      });
      process.nextTick(() => this.#finish(failure));
      return;
    }
    this.#child = child;
    child.on('error', (error: NodeJS.ErrnoException) => {
      this.#spawnError ??= spawnFailure(this.#binary, error);
    });
    child.stdout.on('data', (bytes: Buffer) => this.#onAudio(bytes));
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text: string) => this.#stderr.write(text));
    child.stderr.on('end', () => this.#stderr.end());
    child.on('close', (code: number | null, signal: NodeJS.Signals | null) => this.#onClose(code, signal));
  }

  #requestStop(): void {
    if (this.#stopRequested || this.#finished) {
      return;
    }
    this.#stopRequested = true;
    // From now on everything tavrin writes is read at once: it must not wait on the consumer to
    // exit, and what it writes stays queued in this stream.
    this.#child?.stdout.resume();
    this.#sendSigintWhenAlive();
    this.#stopTimer = setTimeout(() => {
      this.#timedOut = true;
      this.#child?.kill('SIGKILL');
    }, this.#stopTimeout);
  }

  #sendSigintWhenAlive(): void {
    if (this.#stopRequested && this.#alive && !this.#sigintSent && this.#child !== undefined) {
      this.#sigintSent = true;
      this.#child.kill('SIGINT');
    }
  }

  #onStderrEvent(event: StderrEvent): void {
    if (!this.#alive) {
      this.#alive = true;
      this.#sendSigintWhenAlive();
    }
    switch (event.kind) {
      case 'metadata':
        if (this.#announced === undefined) {
          this.#announced = event.format;
          if (formatMismatch(this.#asked, event.format) !== undefined) {
            // Another format than the one asked for: none of its audio goes on.
            this.#requestStop();
            break;
          }
          this.#format = event.format;
          this.#deliver(this.#assembler.setChunkBytes(chunkBytes(event.format, this.#chunkDuration)));
          this.#metadata.resolve(event.format);
          this.emit('metadata', event.format);
        }
        break;
      case 'start':
        this.emit('start', event.timestamp);
        break;
      case 'stop':
        this.#sawStreamStop = true;
        this.emit('stop', event.timestamp);
        break;
      case 'log':
        this.emit('log', event.entry);
        if (isMessage(event.entry, contract.events.server_lost)) {
          this.emit('serverLost', event.entry);
        } else if (isMessage(event.entry, contract.events.server_back)) {
          this.emit('serverBack', event.entry);
        }
        this.#onGap(event.entry);
        break;
      case 'unreadable':
        if (event.messageType === 'metadata' && this.#format === undefined) {
          // Without the format the audio cannot be cut into chunks.
          this.#protocolError ??= new TavrinError(
            'PROTOCOL',
            `unreadable metadata line (${event.reason}): ${event.line}`,
            {
              binary: this.#binary,
            },
          );
          this.#requestStop();
        } else {
          this.emit('log', { level: 'debug', message: event.line, timestamp: new Date() } satisfies LogEntry);
        }
        break;
      case 'errorLine':
        break;
    }
  }

  /**
   * A line that tells a gap (see the host contract) becomes a 'gap' and, with fillGaps, that much
   * silence in the stream, counted in frames of the stream. The silence goes in where the stream
   * has been read up to when the line arrives: tavrin tells a gap once it has written the audio
   * from before it, so the silence lands after that audio, give or take what the pipe held.
   */
  #onGap(entry: LogEntry): void {
    const gap = gapOf(entry, this.#format);
    if (gap === undefined || gap.frames <= 0 || this.#format === undefined) {
      return;
    }
    const filled = this.#fillGaps && gapIsMissing(gap) && !this.destroyed;
    if (filled) {
      // Zero bytes are silence in both encodings.
      this.#deliver(this.#assembler.push(Buffer.alloc(gap.frames * bytesPerFrame(this.#format))));
    }
    this.emit('gap', { ...gap, filled, timestamp: entry.timestamp });
  }

  #onAudio(bytes: Buffer): void {
    if (this.#announced !== undefined && this.#format === undefined) {
      return;
    }
    this.#deliver(this.#assembler.push(bytes));
  }

  #deliver(chunks: Buffer[]): void {
    if (this.destroyed) {
      return;
    }
    for (const chunk of chunks) {
      if (!this.push(chunk) && !this.#stopRequested) {
        this.#child?.stdout.pause();
      }
    }
  }

  override _read(): void {
    this.#child?.stdout.resume();
  }

  override read(size?: number): Buffer | null {
    const chunk = super.read(size) as Buffer | null;
    // A failure is reported after the audio that came before it has been read.
    if (this.#pendingError !== undefined && this.readableLength === 0) {
      const error = this.#pendingError;
      this.#pendingError = undefined;
      process.nextTick(() => this.destroy(error));
    }
    return chunk;
  }

  #onClose(code: number | null, signal: NodeJS.Signals | null): void {
    // The tail of a converted stream need not fill a chunk; it is audio all the same, as far as
    // it holds whole frames (a process killed mid-write leaves a piece of one).
    const tail = this.#assembler.flush();
    if (tail !== null && this.#format !== undefined) {
      const whole = tail.length - (tail.length % bytesPerFrame(this.#format));
      if (whole > 0) {
        this.#deliver([tail.subarray(0, whole)]);
      }
    }
    let failure: TavrinError | undefined = this.#spawnError ?? this.#protocolError;
    if (failure === undefined && this.#timedOut) {
      failure = new TavrinError(
        'STOP_TIMEOUT',
        `tavrin did not exit within ${this.#stopTimeout} ms of being asked to stop, and was killed`,
        {
          binary: this.#binary,
          exitCode: code,
          signal,
          errorLogs: [...this.#stderr.errorLogs],
          stderrLines: [...this.#stderr.otherLines],
        },
      );
    }
    failure ??= captureFailure(this.#binary, code, signal, this.#stderr, {
      format: this.#announced,
      asked: this.#asked,
      sawStreamStop: this.#sawStreamStop,
      stopRequested: this.#stopRequested,
    });
    this.#finish(failure);
  }

  #finish(failure: TavrinError | undefined): void {
    if (this.#finished) {
      return;
    }
    this.#finished = true;
    clearTimeout(this.#stopTimer);
    this.#signal?.removeEventListener('abort', this.#onAbort);
    const afterExit = this.#afterExit;
    this.#afterExit = undefined;
    if (failure === undefined) {
      this.#done.resolve();
      if (this.#format === undefined) {
        this.#metadata.reject(
          this.#stopRequested
            ? stoppedBeforeStart(this.#binary)
            : new TavrinError('PROTOCOL', 'tavrin ended the capture without announcing the audio format', {
                binary: this.#binary,
                exitCode: 0,
              }),
        );
      }
      if (!this.destroyed) {
        this.push(null);
      }
      afterExit?.();
      return;
    }
    // The failure is reported once to whoever waits for it: a promise the caller holds, else the
    // stream's 'error' event.
    const promiseHolder = (this.#metadataObserved && this.#format === undefined) || this.#stopCalled;
    this.#metadata.reject(failure);
    this.#done.reject(failure);
    if (!this.destroyed) {
      if (promiseHolder && this.listenerCount('error') === 0) {
        this.once('error', () => {});
      }
      if (this.readableLength === 0) {
        this.destroy(failure);
      } else {
        this.#pendingError = failure;
      }
    }
    afterExit?.();
  }

  override _destroy(error: Error | null, callback: (error?: Error | null) => void): void {
    if (this.#finished || this.#child === undefined) {
      callback(error);
      return;
    }
    // The consumer is gone: stop tavrin cleanly and let its remaining output drain away. The
    // stream closes once tavrin has exited, so that 'close', finished() and `await using` mean
    // that nothing runs any more (and muted applications are heard again).
    this.#afterExit = () => callback(error);
    this.#requestStop();
    this.#child.stdout.resume();
  }
}

/** What a capture saw of its stream before its process ended. */
export interface CaptureSeen {
  /** The format tavrin announced. */
  format: AudioFormat | undefined;
  /** What the capture asked for; without it any format is taken. */
  asked?: AskedFormat;
  sawStreamStop: boolean;
  stopRequested: boolean;
}

function stoppedBeforeStart(binary: string): TavrinError {
  return new TavrinError('STOPPED_BEFORE_START', 'the capture was stopped before tavrin announced the audio format', {
    binary,
  });
}

function described(sampleRate: number | undefined, encoding: string, channels: number): string {
  const rate = sampleRate === undefined ? "the server's rate" : `${sampleRate} Hz`;
  const layout = channels === 1 ? 'mono' : channels === 2 ? 'stereo' : `${channels} channels`;
  return `${encoding} at ${rate}, ${layout}`;
}

/**
 * What differs between the announced format and the one the capture asked for (the host
 * contract's asked_format), or undefined when they agree.
 */
export function formatMismatch(asked: AskedFormat, format: AudioFormat): string | undefined {
  const rules = contract.asked_format;
  const wanted = asked.sampleRate === undefined ? rules.without_sample_rate : rules.with_sample_rate;
  const channels =
    rules.channels[asked.stereo ? 'stereo' : 'mono'] + (asked.microphone === true ? rules.channels.microphone : 0);
  if (
    format.encoding === wanted.encoding &&
    format.bitsPerChannel === wanted.bits_per_channel &&
    format.isFloat === wanted.is_float &&
    format.channels === channels &&
    (asked.sampleRate === undefined || format.sampleRate === asked.sampleRate) &&
    (asked.echoCancel !== true || format.echoCancel !== undefined)
  ) {
    return undefined;
  }
  if (asked.echoCancel === true && format.echoCancel === undefined) {
    return 'tavrin announced no echo canceller where echo cancellation was asked for';
  }
  return (
    `tavrin announced ${described(format.sampleRate, format.encoding, format.channels)} where ` +
    `${described(asked.sampleRate, wanted.encoding, channels)} was asked for`
  );
}

/**
 * How a capture's process ended, named as the host contract says: undefined when it ended well
 * (status 0 after the stream's end), else the TavrinError. A format other than the one asked for
 * is FORMAT_MISMATCH, however the process ended.
 */
export function captureFailure(
  binary: string,
  exitCode: number | null,
  signal: NodeJS.Signals | null,
  report: StderrReport,
  seen: CaptureSeen,
): TavrinError | undefined {
  const mismatch =
    seen.asked === undefined || seen.format === undefined ? undefined : formatMismatch(seen.asked, seen.format);
  if (mismatch !== undefined) {
    // tavrin says why on its error lines before the metadata (a converter it could not make).
    const reason = report.errorLogs.length === 0 ? '' : ` (${report.errorLogs.map(describeLog).join('; ')})`;
    return new TavrinError('FORMAT_MISMATCH', `${mismatch}${reason}; the capture was stopped and none of its audio passed on`, {
      binary,
      exitCode,
      signal,
      errorLogs: [...report.errorLogs],
    });
  }
  if (exitCode === 0 && seen.sawStreamStop) {
    return undefined;
  }
  if (exitCode === 0 && seen.format === undefined && seen.stopRequested) {
    return stoppedBeforeStart(binary);
  }
  const what = seen.format === undefined ? 'before the capture started' : 'without ending the stream';
  return exitFailure(binary, exitCode, signal, report, what);
}

/** Starts a capture. Throws a TypeError or RangeError at once for options that are not valid. */
export function capture(options: CaptureOptions = {}): Capture {
  return new Capture(options);
}
