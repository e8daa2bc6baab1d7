// The one-shot commands: the process list (once or watched), screen access and a window's owner.

import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

import { resolveBinary } from './binary.js';
import { TavrinError, exitFailure, spawnFailure } from './errors.js';
import { type CommandOptions, type WatchOptions, checkWindowId, commandOptions, watchSettings } from './options.js';
import { StderrReader } from './protocol.js';

/** An application that uses audio, with every audio client process it owns. */
export interface AudioSource {
  pids: number[];
  name: string;
  bundleId: string;
  isPlaying: boolean;
}

// A one-shot command answers at once; the window owner waits up to five seconds for the X server.
const commandTimeoutMs = 15_000;

interface Answer {
  exitCode: number | null;
  stdout: string;
  stderr: StderrReader;
}

function binaryOrThrow(binary: string | undefined): string {
  const resolved = resolveBinary(binary);
  if (resolved instanceof TavrinError) {
    throw resolved;
  }
  return resolved;
}

function run(binary: string, args: string[]): Promise<Answer> {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    const stderr = new StderrReader(() => {});
    let stdout = '';
    let spawnError: TavrinError | undefined;
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, commandTimeoutMs);
    child.on('error', (error: NodeJS.ErrnoException) => {
      spawnError ??= spawnFailure(binary, error);
    });
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text: string) => (stdout += text));
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text: string) => stderr.write(text));
    child.stderr.on('end', () => stderr.end());
    child.on('close', (exitCode: number | null, signal: NodeJS.Signals | null) => {
      clearTimeout(timer);
      if (spawnError !== undefined) {
        reject(spawnError);
      } else if (timedOut) {
        reject(
          new TavrinError('KILLED', `tavrin ${args[0]} did not answer within ${commandTimeoutMs} ms, and was killed`, {
            binary,
          }),
        );
      } else if (signal !== null) {
        reject(exitFailure(binary, exitCode, signal, stderr.errorText, stderr.errorLogs, `during ${args[0]}`));
      } else {
        resolve({ exitCode, stdout, stderr });
      }
    });
  });
}

function unexpectedAnswer(binary: string, args: string[], answer: Answer): TavrinError {
  if (answer.stderr.errorText !== undefined || answer.stderr.errorLogs.length > 0) {
    return exitFailure(
      binary,
      answer.exitCode,
      null,
      answer.stderr.errorText,
      answer.stderr.errorLogs,
      `during ${args[0]}`,
    );
  }
  return new TavrinError(
    'PROTOCOL',
    `tavrin ${args.join(' ')} gave an answer that cannot be read (exit status ${answer.exitCode}): ${JSON.stringify(answer.stdout)}`,
    { binary, exitCode: answer.exitCode },
  );
}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function isSource(value: unknown): value is AudioSource {
  const source = value as AudioSource;
  return (
    typeof value === 'object' &&
    value !== null &&
    Array.isArray(source.pids) &&
    source.pids.every((pid) => Number.isInteger(pid)) &&
    typeof source.name === 'string' &&
    typeof source.bundleId === 'string' &&
    typeof source.isPlaying === 'boolean'
  );
}

function sourcesOf(line: string): AudioSource[] | undefined {
  const list = parseJson(line) as { sources?: unknown } | undefined;
  if (typeof list !== 'object' || list === null || !Array.isArray(list.sources) || !list.sources.every(isSource)) {
    return undefined;
  }
  return list.sources;
}

/** The applications that use audio, playing ones first. */
export async function listProcesses(options: CommandOptions = {}): Promise<AudioSource[]> {
  const binary = binaryOrThrow(commandOptions(options).binary);
  const args = ['--list-processes'];
  const answer = await run(binary, args);
  const sources = answer.exitCode === 0 ? sourcesOf(answer.stdout.trim()) : undefined;
  if (sources === undefined) {
    throw unexpectedAnswer(binary, args, answer);
  }
  return sources;
}

/**
 * The process list now and again whenever it changes, until the signal aborts (the iteration then
 * ends) or the loop leaves early. A tavrin that ends on its own is a TavrinError.
 */
export function watchProcesses(options: WatchOptions = {}): AsyncIterableIterator<AudioSource[]> {
  const settings = watchSettings(options);
  const binary = binaryOrThrow(settings.binary);
  return watch(binary, settings.intervalMs, settings.signal);
}

async function* watch(
  binary: string,
  intervalMs: number,
  signal: AbortSignal | undefined,
): AsyncIterableIterator<AudioSource[]> {
  if (signal?.aborted === true) {
    return;
  }
  const args = ['--watch-processes', '--watch-interval', String(intervalMs)];
  const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const stderr = new StderrReader(() => {});
  let spawnError: TavrinError | undefined;
  let ended = false;
  child.on('error', (error: NodeJS.ErrnoException) => {
    spawnError ??= spawnFailure(binary, error);
  });
  const closed = new Promise<[number | null, NodeJS.Signals | null]>((resolve) =>
    child.on('close', (code: number | null, exitSignal: NodeJS.Signals | null) => resolve([code, exitSignal])),
  );
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text: string) => stderr.write(text));
  child.stderr.on('end', () => stderr.end());
  const end = (): void => {
    ended = true;
    child.kill('SIGTERM');
  };
  signal?.addEventListener('abort', end, { once: true });
  const lines = createInterface({ input: child.stdout, crlfDelay: Infinity });
  try {
    for await (const line of lines) {
      if (ended) {
        break;
      }
      const sources = sourcesOf(line);
      if (sources === undefined) {
        throw new TavrinError('PROTOCOL', `tavrin --watch-processes wrote a line that is not a process list: ${line}`, {
          binary,
        });
      }
      yield sources;
    }
    const [code, exitSignal] = await closed;
    if (spawnError !== undefined) {
      throw spawnError;
    }
    if (!ended) {
      throw exitFailure(
        binary,
        code,
        exitSignal,
        stderr.errorText,
        stderr.errorLogs,
        'while watching the process list',
      );
    }
  } finally {
    signal?.removeEventListener('abort', end);
    if (child.exitCode === null && child.signalCode === null) {
      end();
    }
    lines.close();
  }
}

async function screenAccess(flag: string, options: CommandOptions): Promise<boolean> {
  const binary = binaryOrThrow(commandOptions(options).binary);
  const answer = await run(binary, [flag]);
  const granted = (parseJson(answer.stdout.trim()) as { granted?: unknown } | undefined)?.granted;
  // The exit status carries the same answer: 0 granted, 1 not.
  if (typeof granted !== 'boolean' || answer.exitCode !== (granted ? 0 : 1)) {
    throw unexpectedAnswer(binary, [flag], answer);
  }
  return granted;
}

/** Whether tavrin may see the screen (on X11: whether an X server answers). */
export function checkScreenAccess(options: CommandOptions = {}): Promise<boolean> {
  return screenAccess('--check-screen-access', options);
}

/** The same as checkScreenAccess(); a platform with a permission prompt would show it. */
export function requestScreenAccess(options: CommandOptions = {}): Promise<boolean> {
  return screenAccess('--request-screen-access', options);
}

/** The process ID that owns the X11 window `id`, or null when none is known. */
export async function windowOwner(id: number, options: CommandOptions = {}): Promise<number | null> {
  checkWindowId(id);
  const binary = binaryOrThrow(commandOptions(options).binary);
  const args = ['--window-owner', String(id)];
  const answer = await run(binary, args);
  const ownerPid = (parseJson(answer.stdout.trim()) as { ownerPid?: unknown } | undefined)?.ownerPid;
  if (answer.exitCode === 0 && Number.isInteger(ownerPid) && (ownerPid as number) > 0) {
    return ownerPid as number;
  }
  if (answer.exitCode === 1 && ownerPid === null) {
    return null;
  }
  throw unexpectedAnswer(binary, args, answer);
}
