// Where the browser tests find the built programs, the repository's fixtures
// and the folder for their logs and screenshots: PYXA_BIN_DIR (build/bin with
// the programs and public/), PYXA_SOURCE_DIR, PYXA_WEB_OUT.
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.PYXA_SOURCE_DIR || path.resolve(here, '../../..');
export const binDir = process.env.PYXA_BIN_DIR || path.join(sourceDir, 'build', 'bin');
export const outDir = process.env.PYXA_WEB_OUT || path.join(os.tmpdir(), 'pyxa-web-out');
export const fixture = (name) => path.join(sourceDir, 'tests/fixtures', name);
