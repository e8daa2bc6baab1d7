// Where the tavrin binary is: the caller's path, else $TAVRIN_BINARY, else the binary of this
// platform's package (@tavrin/linux-x64, @tavrin/linux-arm64: optional dependencies of the published
// package, of which npm installs the one for the machine), else bin/tavrin inside this package (in
// an Electron app, outside the asar archive), else tavrin in an Electron app's resources directory,
// else the first executable "tavrin" on PATH.

import { accessSync, constants, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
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

/** The package that holds the binary for this machine, when there is one for it. */
function platformPackageName(): string | undefined {
  const { platform, arch } = process;
  return platform === 'linux' && (arch === 'x64' || arch === 'arm64') ? `@tavrin/linux-${arch}` : undefined;
}

/**
 * The binary in the platform package as Node resolves it from the directory `from` (this package's
 * root, or a bundle's own directory), or why there is none.
 */
function platformBinary(from: string): { path: string } | { missing: string } {
  const name = platformPackageName();
  if (name === undefined) {
    return { missing: `no binary package is made for ${process.platform} ${process.arch}` };
  }
  try {
    const manifest = createRequire(join(from, 'package.json')).resolve(`${name}/package.json`);
    return { path: asarUnpackedPath(join(dirname(manifest), 'bin', 'tavrin')) };
  } catch {
    return {
      missing:
        `the package ${name} that holds it for this machine is not installed ` +
        `(npm leaves optional dependencies out with --omit=optional or --no-optional)`,
    };
  }
}

/** The places looked at after the option and $TAVRIN_BINARY, in order, and why a package is missing. */
function candidates(): { places: string[]; missing?: string } {
  const places: string[] = [];
  let missing: string | undefined;
  const root = packageRoot();
  // A bundle that copied this code elsewhere finds the platform package from where it is.
  const from = root ?? moduleDirectory();
  if (from !== undefined) {
    const platform = platformBinary(from);
    if ('path' in platform) {
      places.push(platform.path);
    } else {
      missing = platform.missing;
    }
  }
  if (root !== undefined) {
    places.push(asarUnpackedPath(join(root, 'bin', 'tavrin')));
  }
  // Electron's main process: where electron-builder's extraResources puts files.
  const resources = (process as { resourcesPath?: unknown }).resourcesPath;
  if (typeof resources === 'string' && resources !== '') {
    places.push(join(resources, 'tavrin'));
  }
  return missing === undefined ? { places } : { places, missing };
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
  const { places, missing } = candidates();
  const found = places.find(isExecutable);
  if (found !== undefined) {
    return found;
  }
  for (const directory of (process.env['PATH'] ?? '').split(delimiter)) {
    if (directory !== '' && isExecutable(join(directory, 'tavrin'))) {
      return join(directory, 'tavrin');
    }
  }
  const why = missing === undefined ? '' : `${missing}; `;
  const where = places.length === 0 ? '' : `not at ${places.join(', ')}, `;
  return new TavrinError(
    'BINARY_NOT_FOUND',
    `tavrin binary not found: ${why}${where}not on PATH; pass the binary option or set TAVRIN_BINARY`,
  );
}

/**
 * The path of the tavrin binary the library would run: `binary` when given, else $TAVRIN_BINARY,
 * else the binary of this machine's platform package (`@tavrin/linux-x64`, `@tavrin/linux-arm64`),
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
