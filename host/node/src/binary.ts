// Where the tavrin binary is: the caller's path, else $TAVRIN_BINARY, else bin/tavrin inside this
// package (in an Electron app, outside the asar archive), else tavrin in an Electron app's
// resources directory, else the first executable "tavrin" on PATH.

import { accessSync, constants, readFileSync } from 'node:fs';
import { delimiter, dirname, join, sep } from 'node:path';

import { TavrinError } from './errors.js';
import { moduleDirectory } from './package_location.cjs';

/**
 * `path` with an `app.asar` directory replaced by `app.asar.unpacked`, where Electron keeps the
 * files of an archive that must stay real files (executables cannot be run from inside the archive).
 * Any other path is returned as it is.
 */
export function asarUnpackedPath(path: string): string {
  return path
    .split(sep)
    .map((part) => (part === 'app.asar' ? 'app.asar.unpacked' : part))
    .join(sep);
}

/**
 * The root of this package: two levels above the compiled file, where a package.json names it. A
 * bundle that copied this code elsewhere has none.
 */
function packageRoot(): string | undefined {
  const here = moduleDirectory();
  if (here === undefined) {
    return undefined;
  }
  const root = dirname(dirname(here));
  try {
    const manifest = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8')) as { name?: unknown };
    return manifest.name === 'tavrin' ? root : undefined;
  } catch {
    return undefined;
  }
}

function isExecutable(path: string): boolean {
  try {
    accessSync(path, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

/** The places looked at after the option and $TAVRIN_BINARY, in order. */
function candidates(): string[] {
  const places: string[] = [];
  const root = packageRoot();
  if (root !== undefined) {
    places.push(asarUnpackedPath(join(root, 'bin', 'tavrin')));
  }
  // Electron's main process: where electron-builder's extraResources puts files.
  const resources = (process as { resourcesPath?: unknown }).resourcesPath;
  if (typeof resources === 'string' && resources !== '') {
    places.push(join(resources, 'tavrin'));
  }
  return places;
}

/** The binary to run, or a TavrinError that says where it was looked for. */
export function findBinary(explicit: string | undefined): string | TavrinError {
  if (explicit !== undefined) {
    return explicit;
  }
  const fromEnvironment = process.env['TAVRIN_BINARY'];
  if (fromEnvironment !== undefined && fromEnvironment !== '') {
    return fromEnvironment;
  }
  const places = candidates();
  const found = places.find(isExecutable);
  if (found !== undefined) {
    return found;
  }
  for (const directory of (process.env['PATH'] ?? '').split(delimiter)) {
    if (directory !== '' && isExecutable(join(directory, 'tavrin'))) {
      return join(directory, 'tavrin');
    }
  }
  const where = places.length === 0 ? '' : `not at ${places.join(', ')}, `;
  return new TavrinError(
    'BINARY_NOT_FOUND',
    `tavrin binary not found: ${where}not on PATH; pass the binary option or set TAVRIN_BINARY`,
  );
}

/**
 * The path of the tavrin binary the library would run: `binary` when given, else $TAVRIN_BINARY,
 * else bin/tavrin in this package (outside app.asar in an Electron app), else `tavrin` in an
 * Electron app's resources directory, else the first `tavrin` on PATH. Throws a TavrinError
 * (BINARY_NOT_FOUND) that lists the places when there is none.
 */
export function resolveBinary(binary?: string): string {
  const found = findBinary(binary);
  if (found instanceof TavrinError) {
    throw found;
  }
  return found;
}
