// A running capture: the tavrin process, its stdout cut back into chunks as a Readable stream, and
// its stderr turned into events.

import { type ChildProcessByStdio, spawn } from 'node:child_process';
import { Readable } from 'node:stream';

import { resolveBinary } from './binary.js';
import { ChunkAssembler } from './chunk_assembler.js';
import { type LogEntry, TavrinError, exitFailure, spawnFailure } from './errors.js';
import { type CaptureOptions, captureSettings } from './options.js';
import { type AudioFormat, type StderrEvent, StderrReader, chunkBytes } from './protocol.js';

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

export interface Capture {
  on(event: 'metadata', listener: (format: AudioFormat) => void): this;
  on(event: 'start' | 'stop' | 'end' | 'close' | 'pause' | 'resume' | 'readable', listener: () => void): this;
  on(event: 'log', listener: (entry: LogEntry) => void): this;
  on(event: 'data', listener: (chunk: Buffer) => void): this;
  on(event: 'error', listener: (error: Error) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'metadata', listener: (format: AudioFormat) => void): this;
  once(event: 'start' | 'stop' | 'end' | 'close' | 'pause' | 'resume' | 'readable', listener: () => void): this;
  once(event: 'log', listener: (entry: LogEntry) => void): this;
  once(event: 'data', listener: (chunk: Buffer) => void): this;
  once(event: 'error', listener: (error: Error) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}

/**
 * The audio of one tavrin capture: a Readable stream of Buffers, each one chunk of raw PCM in the
 * announced format, whole and in order. Events: 'metadata' (the format), 'start', 'stop', 'log',
 * 'error' (a TavrinError). Make one with `capture()`.
 */
export class Capture extends Readable {
  readonly #binary: string;
  readonly #chunkDuration: number;
  readonly #stopTimeout: number;
  readonly #signal: AbortSignal | undefined;
  readonly #onAbort = (): void => this.#requestStop();
  readonly #assembler = new ChunkAssembler();
  readonly #stderr = new StderrReader((event) => this.#onStderrEvent(event));
  readonly #metadata = settled<AudioFormat>();
  readonly #done = settled<void>();
  #child: ChildProcessByStdio<null, Readable, Readable> | undefined;
  #format: AudioFormat | undefined;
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

  constructor(options: CaptureOptions = {}) {
    const settings = captureSettings(options);
    super({ objectMode: true, highWaterMark: queuedChunks });
    this.#chunkDuration = settings.chunkDuration;
    this.#stopTimeout = settings.stopTimeout;
    this.#signal = options.signal;
    const binary = resolveBinary(options.binary);
    if (binary instanceof TavrinError) {
      this.#binary = '';
      process.nextTick(() => this.#finish(binary));
      return;
    }
    this.#binary = binary;
    // An already aborted signal still starts the process: it stops as soon as it can, with a
    // normal end, like a capture stopped at any other moment.
    this.#signal?.addEventListener('abort', this.#onAbort, { once: true });
    if (this.#signal?.aborted === true) {
      this.#requestStop();
    }
    this.#start(settings.arguments);
  }

  /** Resolves to the format of the chunks once tavrin has announced it; rejects if the capture fails first. */
  get metadata(): Promise<AudioFormat> {
    this.#metadataObserved = true;
    return this.#metadata.promise;
  }

  /** The format of the chunks, once it is known. */
  get format(): AudioFormat | undefined {
    return this.#format;
  }

  /** The process ID of the tavrin process. */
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
    const child = spawn(this.#binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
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
        if (this.#format === undefined) {
          this.#format = event.format;
          this.#deliver(this.#assembler.setChunkBytes(chunkBytes(event.format, this.#chunkDuration)));
          this.#metadata.resolve(event.format);
          this.emit('metadata', event.format);
        }
        break;
      case 'start':
        this.emit('start');
        break;
      case 'stop':
        this.#sawStreamStop = true;
        this.emit('stop');
        break;
      case 'log':
        this.emit('log', event.entry);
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

  #onAudio(bytes: Buffer): void {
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

  override read(size?: number): any {
    const chunk: unknown = super.read(size);
    // A failure is reported after the audio that came before it has been read.
    if (this.#pendingError !== undefined && this.readableLength === 0) {
      const error = this.#pendingError;
      this.#pendingError = undefined;
      process.nextTick(() => this.destroy(error));
    }
    return chunk;
  }

  #onClose(code: number | null, signal: NodeJS.Signals | null): void {
    // The tail of a converted stream need not fill a chunk; it is audio all the same.
    const tail = this.#assembler.flush();
    if (tail !== null) {
      this.#deliver([tail]);
    }
    let failure: TavrinError | undefined = this.#spawnError ?? this.#protocolError;
    if (failure === undefined && this.#timedOut) {
      failure = new TavrinError(
        'STOP_TIMEOUT',
        `tavrin did not exit within ${this.#stopTimeout} ms of being asked to stop, and was killed`,
        { binary: this.#binary, exitCode: code, signal, errorLogs: [...this.#stderr.errorLogs] },
      );
    }
    if (failure === undefined && !(code === 0 && this.#sawStreamStop)) {
      const what = this.#format === undefined ? 'before the capture started' : 'without ending the stream';
      failure = exitFailure(this.#binary, code, signal, this.#stderr.errorText, [...this.#stderr.errorLogs], what);
    }
    this.#finish(failure);
  }

  #finish(failure: TavrinError | undefined): void {
    if (this.#finished) {
      return;
    }
    this.#finished = true;
    clearTimeout(this.#stopTimer);
    this.#signal?.removeEventListener('abort', this.#onAbort);
    if (failure === undefined) {
      this.#done.resolve();
      if (!this.destroyed) {
        this.push(null);
      }
      return;
    }
    // The failure is reported once to whoever waits for it: a promise the caller holds, else the
    // stream's 'error' event.
    const promiseHolder = (this.#metadataObserved && this.#format === undefined) || this.#stopCalled;
    this.#metadata.reject(failure);
    this.#done.reject(failure);
    if (this.destroyed) {
      return;
    }
    if (promiseHolder && this.listenerCount('error') === 0) {
      this.once('error', () => {});
    }
    if (this.readableLength === 0) {
      this.destroy(failure);
    } else {
      this.#pendingError = failure;
    }
  }

  override _destroy(error: Error | null, callback: (error?: Error | null) => void): void {
    if (!this.#finished && this.#child !== undefined) {
      // The consumer is gone: stop tavrin cleanly and let its remaining output drain away.
      this.#requestStop();
      this.#child.stdout.resume();
    }
    callback(error);
  }
}

/** Starts a capture. Throws a TypeError or RangeError at once for options that are not valid. */
export function capture(options: CaptureOptions = {}): Capture {
  return new Capture(options);
}
