// The one error type of the library: what went wrong with the tavrin process, in words and in fields.
// Its codes, what each means and which of tavrin's lines and exit statuses lead to them are the host
// contract's (contract.json, shared with the Python library).

import { type TavrinErrorCode, contract } from './contract.js';
import { isMessage } from './protocol.js';

/** Severity of a log line that tavrin wrote on stderr. */
export type LogLevel = 'info' | 'error' | 'debug';

/** One log line of tavrin. */
export interface LogEntry {
  level: LogLevel;
  message: string;
  /** Extra facts about the event; every value is text. Absent when tavrin gave none. */
  context?: Record<string, string>;
  timestamp: Date;
}

export type { TavrinErrorCode };

export interface TavrinErrorDetails {
  binary?: string;
  exitCode?: number | null;
  signal?: NodeJS.Signals | null;
  errorText?: string;
  errorLogs?: LogEntry[];
  stderrLines?: string[];
  cause?: unknown;
}

/** A failure of the tavrin process: it could not start, it failed, or it ended unexpectedly. */
export class TavrinError extends Error {
  override readonly name = 'TavrinError';
  readonly code: TavrinErrorCode;
  /** The binary that was run. */
  readonly binary: string | undefined;
  /** The exit status, or null when the process did not exit normally (or never started). */
  readonly exitCode: number | null;
  /** The signal that ended the process, if one did. */
  readonly signal: NodeJS.Signals | null;
  /** The text of tavrin's final "Error: " line, without the prefix. */
  readonly errorText: string | undefined;
  /** The first error log line tavrin wrote, then the last ones before it ended, oldest first. */
  readonly errorLogs: readonly LogEntry[];
  /** The last lines on stderr that were not tavrin's own (the dynamic loader's, for one), oldest first. */
  readonly stderrLines: readonly string[];

  constructor(code: TavrinErrorCode, message: string, details: TavrinErrorDetails = {}) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.code = code;
    this.binary = details.binary;
    this.exitCode = details.exitCode ?? null;
    this.signal = details.signal ?? null;
    this.errorText = details.errorText;
    this.errorLogs = details.errorLogs ?? [];
    this.stderrLines = details.stderrLines ?? [];
  }
}

/** "message (key: value, key: value)" */
export function describeLog(entry: LogEntry): string {
  const context = Object.entries(entry.context ?? {});
  if (context.length === 0) {
    return entry.message;
  }
  return `${entry.message} (${context.map(([key, value]) => `${key}: ${value}`).join(', ')})`;
}

/** Whether `entry` says that no audio server could be reached. */
export function isServerUnreachable(entry: LogEntry): boolean {
  return isMessage(entry, 'no_audio_server');
}

/** Exit statuses of the dynamic loader and of exec, never of tavrin itself. */
const loaderStatuses: readonly number[] = contract.exit_statuses.loader;

/** The error for a spawn failure of `binary`. */
export function spawnFailure(binary: string, error: NodeJS.ErrnoException): TavrinError {
  if (error.code === 'ENOENT') {
    return new TavrinError('BINARY_NOT_FOUND', `tavrin binary not found: ${binary}`, { binary, cause: error });
  }
  if (error.code === 'EACCES') {
    return new TavrinError('BINARY_NOT_EXECUTABLE', `tavrin binary is not executable: ${binary}`, {
      binary,
      cause: error,
    });
  }
  return new TavrinError('SPAWN_FAILED', `could not start tavrin (${binary}): ${error.message}`, {
    binary,
    cause: error,
  });
}

/** What tavrin wrote on stderr that explains how it ended. */
export interface StderrReport {
  /** The text of the final "Error: " line. */
  errorText: string | undefined;
  /** The first error log and the last ones, oldest first. */
  errorLogs: LogEntry[];
  /** The last lines that were not tavrin's JSON (a loader's, a crash handler's). */
  otherLines: string[];
}

function reasons(errorLogs: LogEntry[]): string {
  const first = errorLogs[0];
  const last = errorLogs.at(-1);
  const shown = [first, last === first ? undefined : last].filter((entry): entry is LogEntry => entry !== undefined);
  return shown.length === 0 ? '' : `${shown.map(describeLog).join('; ')}; `;
}

/**
 * The error for a tavrin that could not reach the audio server: the error lines that say so first.
 * `exitCode` is null for a process that still runs (a watch, which is then ended).
 */
export function serverUnavailable(
  binary: string,
  exitCode: number | null,
  report: StderrReport,
  what: string,
): TavrinError {
  const { errorText, errorLogs, otherLines } = report;
  const ended = exitCode === null ? '' : `; tavrin exited with status ${exitCode}`;
  const line = errorText === undefined ? '' : ` (Error: ${errorText})`;
  return new TavrinError(
    'AUDIO_SERVER_UNAVAILABLE',
    `${reasons(errorLogs)}no audio server answered ${what}${ended}${line}`,
    {
      binary,
      exitCode,
      errorText,
      errorLogs,
      stderrLines: otherLines,
    },
  );
}

/**
 * The error for a process that ended with `exitCode` or `signal`: the first error it logged (the
 * cause, as a rule) and its last one, the lines on stderr that were not its own, and how it exited.
 */
export function exitFailure(
  binary: string,
  exitCode: number | null,
  signal: NodeJS.Signals | null,
  report: StderrReport,
  what: string,
): TavrinError {
  const { errorText, errorLogs, otherLines } = report;
  const details = { binary, exitCode, signal, errorText, errorLogs, stderrLines: otherLines };
  const reason = reasons(errorLogs);
  const foreign = otherLines.length === 0 ? '' : `; stderr: ${otherLines.join(' | ')}`;
  if (signal !== null) {
    return new TavrinError('KILLED', `${reason}tavrin was ended by ${signal} ${what}${foreign}`, details);
  }
  if (exitCode !== null && loaderStatuses.includes(exitCode) && errorLogs.length === 0) {
    const words = otherLines.length === 0 ? 'nothing on stderr' : otherLines.join(' | ');
    return new TavrinError(
      'BINARY_NOT_LOADABLE',
      `tavrin could not be loaded (exit status ${exitCode}): ${words}`,
      details,
    );
  }
  const line = errorText === undefined ? '' : ` (Error: ${errorText})`;
  if (errorLogs.some((entry) => isMessage(entry, 'server_gone'))) {
    return new TavrinError(
      'AUDIO_SERVER_LOST',
      `${reason}the audio server did not come back ${what}; tavrin exited with status ${exitCode}${line}`,
      details,
    );
  }
  const missing = errorLogs.find((entry) => isMessage(entry, 'library_missing'));
  if (missing !== undefined) {
    return new TavrinError(
      'LIBRARY_MISSING',
      `${describeLog(missing)}; tavrin exited with status ${exitCode}${line}`,
      details,
    );
  }
  if (errorLogs.some(isServerUnreachable)) {
    return serverUnavailable(binary, exitCode, report, what);
  }
  if (exitCode === 0) {
    return new TavrinError('EXITED_EARLY', `${reason}tavrin exited with status 0 ${what}${line}${foreign}`, details);
  }
  return new TavrinError('COMMAND_FAILED', `${reason}tavrin exited with status ${exitCode}${line}${foreign}`, details);
}
