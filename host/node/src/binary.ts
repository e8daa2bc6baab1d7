// Where the tavrin binary is: the caller's path, else $TAVRIN_BINARY, else bin/tavrin inside this
// package, else the first executable "tavrin" on PATH.

import { accessSync, constants } from 'node:fs';
import { delimiter, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { TavrinError } from './errors.js';

const packageRoot = dirname(dirname(fileURLToPath(import.meta.url)));
export const bundledBinary = join(packageRoot, 'bin', 'tavrin');

function isExecutable(path: string): boolean {
  try {
    accessSync(path, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

/** The binary to run, or a TavrinError that says where it was looked for. */
export function resolveBinary(explicit: string | undefined): string | TavrinError {
  if (explicit !== undefined) {
    return explicit;
  }
  const fromEnvironment = process.env['TAVRIN_BINARY'];
  if (fromEnvironment !== undefined && fromEnvironment !== '') {
    return fromEnvironment;
  }
  if (isExecutable(bundledBinary)) {
    return bundledBinary;
  }
  for (const directory of (process.env['PATH'] ?? '').split(delimiter)) {
    if (directory !== '' && isExecutable(join(directory, 'tavrin'))) {
      return join(directory, 'tavrin');
    }
  }
  return new TavrinError(
    'BINARY_NOT_FOUND',
    `tavrin binary not found: not at ${bundledBinary}, not on PATH; pass the binary option or set TAVRIN_BINARY`,
  );
}
