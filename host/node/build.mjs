// Builds the package: the ES module build in dist/esm and the CommonJS build in dist/cjs, each
// with its declarations, from the same sources; then type-checks the tests' TypeScript. First
// src/contract.ts is made from the host contract that both host libraries read (../contract.json),
// so that what the library reacts to is written in that file alone.
import { spawnSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = dirname(fileURLToPath(import.meta.url));
const tsc = join(root, 'node_modules', 'typescript', 'bin', 'tsc');

function generateContract() {
  const contract = JSON.parse(readFileSync(join(root, '..', 'contract.json'), 'utf8'));
  const codes = Object.entries(contract.codes)
    .map(([code, { meaning }]) => `  /** ${meaning.replaceAll('*/', '* /')} */\n  | '${code}'`)
    .join('\n');
  writeFileSync(
    join(root, 'src', 'contract.ts'),
    `// Made by build.mjs from ../contract.json: change that file, not this one.\n\n` +
      `/** The host contract: what the library reacts to on tavrin's stderr and in its exit status. */\n` +
      `export const contract = ${JSON.stringify(contract, null, 2)} as const;\n\n` +
      `/** What kind of failure a TavrinError reports. */\nexport type TavrinErrorCode =\n${codes};\n`,
  );
}

function compile(project) {
  const result = spawnSync(process.execPath, [tsc, '-p', join(root, project)], { stdio: 'inherit' });
  if (result.status !== 0) process.exit(result.status ?? 1);
}

generateContract();
rmSync(join(root, 'dist'), { recursive: true, force: true });
compile('tsconfig.json');
compile('tsconfig.cjs.json');
// The package is "type": "module"; the .js files of this folder are CommonJS.
writeFileSync(join(root, 'dist', 'cjs', 'package.json'), '{ "type": "commonjs" }\n');
if (!process.argv.includes('--no-check')) compile(join('test', 'tsconfig.json'));
