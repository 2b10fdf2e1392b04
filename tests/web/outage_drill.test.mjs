// The outage drill in a real browser: a workstation opens the node's entry
// door and sees the central page; the central side goes away, and after the
// switch threshold the door redirects to the shift page (query kept), where a
// worker signs in and records an acceptance; the central side comes back, and
// the redirect holds until it collects the shift queue; then the central page
// is back. A maintenance window pushed by the central side redirects with the
// planned notice. Prints the timeline figures of the run.
//
// Environment: PYXA_BIN_DIR (build/bin with pyxa-node, pyxa-central,
// pyxa-shift and public/), PYXA_SOURCE_DIR, PYXA_WEB_OUT (logs).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchChromium } from './support/browser.mjs';
import { freePort } from './support/net.mjs';
import { binDir, fixture, outDir } from './support/paths.mjs';
import { signIn } from './support/page.mjs';
import { PgCluster } from './support/pg_cluster.mjs';
import { Program } from './support/program.mjs';
import { ShiftService } from './support/shift_service.mjs';

const DB = 'pyxa_test';
const THRESHOLD_MS = 3000;      // shiftSwitchThresholdMs
const DRAIN_INTERVAL_MS = 1000; // shiftDrainCheckIntervalMs
const POLL_MS = 100;            // how often the workstation retries the door
const CENTRAL_TITLE = 'Pyxa — центральная страница';
const QUERY = 'from=drill&n=%D0%B4%D0%B0';
const COLLECT_SQL = 'UPDATE shift_queue SET processed_at = now() WHERE processed_at IS NULL';

let cluster;
let work;
let origin;       // the central application's page, served to pyxa-central
let shift;
let central;
let node;
let browser;
let centralArgs;
let centralEnv;
let doorUrl;      // https://127.0.0.1:<door>/?<QUERY>
let shiftBase;    // https://127.0.0.1:<shift>
const timeline = {};

function startCentral() {
  central = new Program(path.join(binDir, 'pyxa-central'), centralArgs,
    { env: centralEnv, stdin: 'pipe', logFile: path.join(outDir, 'drill-pyxa-central.log') });
  return central.waitFor(/data listening on/);
}

before(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  for (const f of ['drill-pyxa-central.log', 'drill-pyxa-node.log', 'drill-pyxa-shift.log']) {
    fs.rmSync(path.join(outDir, f), { force: true });
  }
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'pyxa-drill-'));
  cluster = await PgCluster.create();
  cluster.psql('postgres', `CREATE DATABASE ${DB}`);
  cluster.psqlFile('postgres', fixture('roles.sql'));
  for (const file of ['schema.sql', 'grants.sql', 'shift_demo.sql', 'shift_grants.sql']) {
    cluster.psqlFile(DB, fixture(file));
  }
  const database = { host: '127.0.0.1', port: cluster.port, name: DB, user: 'pyxa_app', password: 'pyxa_app_pw' };

  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', path.join(work, 'key.pem'), '-out', path.join(work, 'cert.pem'), '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });

  origin = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><meta charset="utf-8"><title>${CENTRAL_TITLE}</title><h1>Pyxa</h1>`);
  });
  await new Promise((resolve) => origin.listen(0, '127.0.0.1', resolve));

  const shiftPort = await freePort();
  shift = await ShiftService.start({
    binDir, dir: work, logFile: path.join(outDir, 'drill-pyxa-shift.log'),
    settings: { database, port: shiftPort, tls: { keyPath: 'key.pem', certPath: 'cert.pem' } }
  });
  shiftBase = `https://127.0.0.1:${shiftPort}`;

  const secret = randomBytes(32).toString('base64url');
  const [controlPort, dataPort, doorPort] = [await freePort(), await freePort(), await freePort()];
  centralArgs = ['--listen-host', '127.0.0.1', '--control-port', String(controlPort),
    '--data-port', String(dataPort), '--factory-code', 'DRILL'];
  centralEnv = { ...process.env, PYXA_CENTRAL_SECRET: secret,
    PYXA_CENTRAL_ORIGIN: `http://127.0.0.1:${origin.address().port}` };
  await startCentral();

  const nodeDir = path.join(work, 'node');
  fs.mkdirSync(nodeDir);
  const settings = {
    controlHost: '127.0.0.1', controlPort, dataHost: '127.0.0.1', dataPort, nodeSecret: secret,
    localListenHost: '127.0.0.1', localHttpPort: doorPort,
    localTls: { keyPath: '../key.pem', certPath: '../cert.pem' },
    shiftAddress: shiftBase, shiftSwitchThresholdMs: THRESHOLD_MS, shiftDrainCheckIntervalMs: DRAIN_INTERVAL_MS,
    logFile: 'pyxa-node.log', database, migrationDatabase: { ...database, user: 'pyxa_migrator', password: 'pyxa_migrator_pw' }
  };
  fs.writeFileSync(path.join(nodeDir, 'pyxa-node.config.json'), JSON.stringify(settings, null, 2));
  const env = { ...process.env };
  for (const key of Object.keys(env)) if (key.startsWith('PYXANODE_')) delete env[key];
  node = new Program(path.join(binDir, 'pyxa-node'), [path.join(nodeDir, 'pyxa-node.config.json')],
    { env, cwd: nodeDir, logFile: path.join(outDir, 'drill-pyxa-node.log') });
  await node.waitFor(/подключён к Pyxa Server/);
  doorUrl = `https://127.0.0.1:${doorPort}/?${QUERY}`;

  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await node?.stop('SIGINT');
  await central?.stop();
  await shift?.stop();
  await new Promise((resolve) => (origin ? origin.close(resolve) : resolve()));
  cluster?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
  const lines = Object.entries(timeline).map(([name, ms]) => `  ${name}: ${ms} ms`);
  if (lines.length) console.log(['drill timeline:', ...lines].join('\n'));
});

// ---- helpers ----

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Where one visit of the door ends: 'central', 'shift' (with the page's URL)
// or 'other' (e.g. the door's 502 while the outage is below the threshold).
async function visit(page) {
  try {
    await page.goto(doorUrl, { timeout: 10000 });
  } catch {
    return { where: 'other' };
  }
  const url = page.url();
  if (url.startsWith(shiftBase + '/')) return { where: 'shift', url };
  if ((await page.title()) === CENTRAL_TITLE) return { where: 'central', url };
  return { where: 'other', url };
}

// Visits the door every POLL_MS until a visit ends at `where`; returns that
// visit and the times it started and finished.
async function visitUntil(page, where, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const started = Date.now();
    const seen = await visit(page);
    if (seen.where === where) return { ...seen, started, finished: Date.now() };
    assert.ok(Date.now() < deadline, `the door did not lead to ${where} within ${timeoutMs} ms (last: ${seen.where})`);
    await sleep(POLL_MS);
  }
}

function waitingInQueue() {
  return Number(cluster.psql(DB, 'SELECT count(*) FROM shift_queue WHERE processed_at IS NULL').trim());
}

// ---- the drill ----

test('outage: central page, shift page after the threshold, central page after the queue is collected', async () => {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));

  assert.equal((await visit(page)).where, 'central', 'the door shows the central page while linked');

  // The central side goes away.
  const stopped = Date.now();
  await central.stop();
  const redirected = await visitUntil(page, 'shift', THRESHOLD_MS + 15000);
  timeline['central side stopped -> first redirect'] = redirected.started - stopped;
  // The door decided somewhere within that visit, and the channel was lost
  // after `stopped`: a redirect before the threshold would end the visit early.
  assert.ok(redirected.finished - stopped >= THRESHOLD_MS,
    `redirected only after the threshold (visit ended ${redirected.finished - stopped} ms after the stop)`);
  const location = new URL(redirected.url);
  assert.equal(location.search, '?' + QUERY, 'the workstation query is kept');
  assert.equal(location.searchParams.get('planned'), null);
  assert.equal(await page.locator('#notice').textContent(), '', 'no planned notice in an outage');

  // Work goes on at the shift page.
  await signIn(page, 'worker@pyxa.local', 'shift-demo-1');
  await page.selectOption('#accept-mark', { index: 1 });
  await page.selectOption('#accept-stage', 'assembly');
  await page.fill('#accept-qty', '2');
  await page.click('#accept-button');
  await page.waitForFunction(() => document.getElementById('accept-msg').textContent !== '');
  const rows = cluster.json(DB, "SELECT json_agg(json_build_object('type', event_type, 'done', processed_at IS NOT NULL)) " +
    'FROM shift_queue');
  assert.deepEqual(rows, [{ type: 'accept', done: false }], 'one acceptance waits in the shift queue');

  // The central side is back, but the queue is not collected yet: still the shift page.
  const mark = node.output.length;
  await startCentral();
  await node.waitFor(/связь восстановлена/, { from: mark, timeoutMs: 60000 });
  // The control channel may come back first: the query below needs the data channel.
  await central.waitFor(/data #\d+ hello accepted/, { timeoutMs: 60000 });
  for (let i = 0; i < 5; i++) {
    assert.equal((await visit(page)).where, 'shift', 'the redirect holds until the queue is collected');
    await sleep(3 * POLL_MS);
  }
  assert.equal(waitingInQueue(), 1);

  // The central side collects the queue through the node's database access.
  const before = central.output.length;
  central.send('data query ' + COLLECT_SQL);
  const collected = await central.waitFor(/data #\d+ reply .*"rowCount":1/, { from: before });
  assert.equal(waitingInQueue(), 0);
  const back = await visitUntil(page, 'central', DRAIN_INTERVAL_MS + 10000);
  timeline['queue collected -> first forwarded request'] = back.started - collected;
  await node.waitFor(/очередь смены забрана Pyxa Server — обычный режим/, { from: mark });

  assert.deepEqual(errors, [], 'no script errors on the pages');
  await context.close();
});

test('maintenance window: redirect with the planned notice, central page after the window', async () => {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
  const page = await context.newPage();
  assert.equal((await visit(page)).where, 'central');

  const until = new Date(Date.now() + 3600 * 1000).toISOString();
  const sent = Date.now();
  central.send('control window ' + until);
  const redirected = await visitUntil(page, 'shift', 10000);
  timeline['maintenance window sent -> first redirect'] = redirected.started - sent;
  const location = new URL(redirected.url);
  assert.equal(location.searchParams.get('planned'), '1');
  assert.equal(location.searchParams.get('from'), 'drill', 'the workstation query is kept');
  assert.equal(location.searchParams.get('n'), 'да');
  assert.match(await page.locator('#notice').textContent(), /Плановые работы Pyxa Server/);

  central.send('control window none');
  await visitUntil(page, 'central', 10000);
  await context.close();
});
