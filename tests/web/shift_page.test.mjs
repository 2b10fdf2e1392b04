// Browser tests of the shift service's page: headless Chromium against the
// built pyxa-shift program and a throwaway PostgreSQL cluster.
//
// Environment: PYXA_BIN_DIR (build/bin with pyxa-shift and public/),
// PYXA_SOURCE_DIR (the repository), PYXA_WEB_OUT (where screenshots go).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchChromium } from './support/browser.mjs';
import { MARKS, OPERATIONS, PASSWORD, TASKS, USERS, fixtureSql } from './support/fixture.mjs';
import { factoryAddress, freePort } from './support/net.mjs';
import { binDir, fixture, outDir } from './support/paths.mjs';
import { actionMessage, listsLoaded, signIn } from './support/page.mjs';
import { PgCluster } from './support/pg_cluster.mjs';
import { ShiftService } from './support/shift_service.mjs';

const DB = 'pyxa_test';
const ALL = 'web-all@test.local';

let cluster;
let work;         // temp folder: settings files, certificate
let http;         // plain HTTP instance on 127.0.0.1
let https;        // HTTPS instance on 127.0.0.1, also used for the lock
let httpBase;     // http://127.0.0.1:port
let httpsBase;
let browser;
let database;     // the services' database settings

before(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  for (const f of ['pyxa-shift-http.log', 'pyxa-shift-https.log']) fs.rmSync(path.join(outDir, f), { force: true });
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'pyxa-web-'));
  cluster = await PgCluster.create();
  cluster.psql('postgres', `CREATE DATABASE ${DB}`);
  cluster.psqlFile('postgres', fixture('roles.sql'));
  for (const file of ['schema.sql', 'shift_demo.sql', 'shift_grants.sql']) cluster.psqlFile(DB, fixture(file));
  const data = path.join(work, 'fixture.sql');
  fs.writeFileSync(data, fixtureSql());
  cluster.psqlFile(DB, data);

  database = { host: '127.0.0.1', port: cluster.port, name: DB, user: 'pyxa_app', password: 'pyxa_app_pw' };
  const httpPort = await freePort();
  http = await ShiftService.start({
    binDir, dir: path.join(work, 'http'), logFile: path.join(outDir, 'pyxa-shift-http.log'),
    settings: { database, port: httpPort, allowInsecureHttp: true }
  });
  httpBase = `http://127.0.0.1:${httpPort}`;

  // A certificate of the test's own for 127.0.0.1; paths relative to the settings file.
  const tlsDir = path.join(work, 'https');
  fs.mkdirSync(tlsDir, { recursive: true });
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', path.join(tlsDir, 'key.pem'), '-out', path.join(tlsDir, 'cert.pem'), '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  const httpsPort = await freePort();
  https = await ShiftService.start({
    binDir, dir: tlsDir, logFile: path.join(outDir, 'pyxa-shift-https.log'),
    settings: { database, port: httpsPort, tls: { keyPath: 'key.pem', certPath: 'cert.pem' } }
  });
  httpsBase = `https://127.0.0.1:${httpsPort}`;

  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  // Both services must have lived through every test.
  const gone = [http, https].filter((s) => s && !s.running());
  await http?.stop();
  await https?.stop();
  cluster?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
  assert.deepEqual(gone.map((s) => s.output), [], 'pyxa-shift ended during the tests');
});

// ---- helpers ----

// Sessions made through the API, one per account (a sign-in costs a scrypt
// derivation at the service; the page's own sign-in is tested on its own).
const sessions = new Map();
async function session(login, { fresh = false } = {}) {
  if (!fresh && sessions.has(login)) return sessions.get(login);
  const reply = await fetch(httpBase + '/api/login', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ login, password: PASSWORD })
  });
  assert.equal(reply.status, 200, `sign-in of ${login}`);
  const body = await reply.json();
  const made = { token: body.token, actions: body.actions, login };
  if (!fresh) sessions.set(login, made);
  return made;
}

// A fresh context and page; collects script errors. With `signedIn` (a
// session), local storage starts as the page leaves it after that sign-in,
// and the lists are awaited unless `waitLists` is false.
// `beforeGoto(page)` runs before the first navigation.
async function openPage(url, { viewport = { width: 390, height: 844 }, initScript, signedIn, waitLists = true, beforeGoto } = {}) {
  const storageState = signedIn && {
    cookies: [],
    origins: [{
      origin: new URL(url).origin,
      localStorage: [
        { name: 'pyxa_shift_token', value: signedIn.token },
        { name: 'pyxa_shift_actions', value: JSON.stringify(signedIn.actions) },
        { name: 'pyxa_shift_login', value: signedIn.login }
      ]
    }]
  };
  const context = await browser.newContext({ viewport, storageState: storageState || undefined });
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.requestsTo = (p) => page.sent.filter((u) => new URL(u).pathname === p).length;
  page.sent = [];
  page.on('request', (r) => page.sent.push(r.url()));
  page.done = async () => {
    assert.deepEqual(page.errors, [], 'no script errors on the page');
    await context.close();
  };
  if (beforeGoto) await beforeGoto(page);
  await page.goto(url);
  if (signedIn && waitLists) await listsLoaded(page);
  return page;
}

async function storage(page) {
  return page.evaluate(() => ({
    token: localStorage.getItem('pyxa_shift_token'),
    actions: localStorage.getItem('pyxa_shift_actions'),
    login: localStorage.getItem('pyxa_shift_login')
  }));
}

// Waits until `n` replies for the API path have arrived, returns them.
async function replies(page, apiPath, n, action) {
  const got = [];
  const listener = (r) => { if (new URL(r.url()).pathname === apiPath) got.push(r); };
  page.on('response', listener);
  await action();
  const deadline = Date.now() + 10000;
  while (got.length < n && Date.now() < deadline) await page.waitForTimeout(25);
  page.off('response', listener);
  assert.equal(got.length, n, `${n} replies for ${apiPath}`);
  return Promise.all(got.map(async (r) => ({ status: r.status(), body: await r.json() })));
}

function queueRows() {
  return cluster.json(DB, `SELECT coalesce(json_agg(json_build_object(
      'event_uid', event_uid, 'event_type', event_type, 'object_ref', object_ref, 'payload', payload,
      'ms', round(extract(epoch FROM local_time) * 1000)::bigint, 'user_id', user_id) ORDER BY id), '[]')
    FROM shift_queue`);
}

// Stage values as the page shows them, in the form and in the tasks table alike.
const STAGES = { assembly: 'Сборка', welding: 'Сварка', akz: 'АКЗ' };
const stageName = (v) => (v in STAGES ? STAGES[v] : v === null || v === undefined ? '' : String(v));
const NO_REPLY = 'Нет ответа от Pyxa Shift — нажмите ещё раз, повтор не запишет дважды';
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const QTY_MESSAGE = 'Количество — число больше 0 и меньше 10⁹, до 3 знаков после запятой, например 2,5';

const EMPTY_CHOICE = '— выберите —';
const markLabel = (m) => [m.mark ?? m.mark_id, m.name, m.shifr].filter((v) => v !== null && v !== '').map(String).join(' · ');
const visibleCards = (page) => page.$$eval('#accept-card, #operation-card, #defect-card',
  (cards) => cards.filter((c) => !c.hidden).map((c) => c.id));
const selectedIndexes = (page) => page.$$eval('.mark-choice', (s) => s.map((x) => x.selectedIndex));

// ---- tests ----

describe('sign-in and sign-out', () => {
  test('a wrong password shows the service message; a sign-in stores the session and shows the work area', async () => {
    const page = await openPage(httpBase + '/');
    assert.equal(await page.title(), 'Pyxa Shift — аварийный режим');
    assert.equal(await page.isVisible('#login-card'), true);
    assert.equal(await page.isVisible('#work'), false);

    await page.fill('#login', ALL);
    await page.fill('#password', 'не тот пароль');
    await page.click('#login-button');
    await page.waitForFunction(() => document.getElementById('login-msg').textContent !== '');
    assert.equal(await page.textContent('#login-msg'), 'Неверный логин или пароль');
    assert.equal(await page.$eval('#login-msg', (e) => getComputedStyle(e).color), 'rgb(198, 40, 40)');

    // Spaces and other letter case: the service matches, the page keeps the text as typed.
    const typed = '  WEB-All@Test.local ';
    await signIn(page, typed);
    const stored = await storage(page);
    assert.match(stored.token, /^[A-Za-z0-9_-]{43}$/);
    assert.deepEqual(JSON.parse(stored.actions), USERS[ALL]);
    assert.equal(stored.login, typed);
    assert.equal(await page.textContent('#who'), typed);
    assert.equal(await page.inputValue('#password'), '');
    assert.equal(await page.isVisible('#login-card'), false);

    // A reload stays signed in and loads the lists again.
    await page.reload();
    await listsLoaded(page);
    assert.equal(await page.isVisible('#work'), true);

    // "выйти" asks once: staying sends nothing and keeps the work area.
    await page.click('#logout');
    assert.equal(await page.isVisible('#logout-ask'), true);
    assert.equal(await page.getAttribute('#logout', 'aria-expanded'), 'true');
    await page.click('#logout-no');
    assert.equal(await page.isVisible('#logout-ask'), false);
    assert.equal(page.requestsTo('/api/logout'), 0);
    assert.equal(await page.isVisible('#work'), true);

    // Sign-out ends the session at the service, drops the token, keeps login and actions.
    const logoutSent = page.waitForRequest((r) => r.url().endsWith('/api/logout'));
    await page.click('#logout');
    await replies(page, '/api/logout', 1, () => page.click('#logout-yes'));
    assert.equal((await logoutSent).headers().authorization, 'Bearer ' + stored.token);
    await page.waitForSelector('#login-card', { state: 'visible' });
    const afterOut = await storage(page);
    assert.equal(afterOut.token, null);
    assert.equal(afterOut.login, typed);
    assert.equal(afterOut.actions, stored.actions);
    const probe = await fetch(httpBase + '/api/tasks', { headers: { Authorization: 'Bearer ' + stored.token } });
    assert.equal(probe.status, 401);
    await page.done();
  });

  test('sign-in over HTTPS with a certificate of the test', async () => {
    const page = await openPage(httpsBase + '/');
    await signIn(page, ALL);
    assert.equal(new URL(page.url()).protocol, 'https:');
    assert.equal(await page.evaluate(() => window.isSecureContext), true);
    assert.equal(await page.textContent('#marks-count'), `Марок: ${cluster.psql(DB, 'SELECT count(*) FROM shift_marks').trim()}`);
    await page.done();
  });

  test('five failures lock the address and the page shows the lock message', async () => {
    // The HTTPS instance keeps its own attempt counts; the success above cleared them.
    const page = await openPage(httpsBase + '/');
    const before = Number(cluster.psql(DB, "SELECT count(*) FROM audit_log WHERE action = 'shift.login_failed'"));
    await page.fill('#login', ALL);
    const messages = [];
    for (let i = 0; i < 6; i++) {
      await page.fill('#password', `wrong-${i}`);
      const [reply] = await replies(page, '/api/login', 1, () => page.click('#login-button'));
      assert.equal(reply.status, 401);
      await page.waitForFunction(() => document.getElementById('login-msg').textContent !== '');
      messages.push(await page.textContent('#login-msg'));
    }
    assert.deepEqual(messages.slice(0, 5), Array(5).fill('Неверный логин или пароль'));
    assert.equal(messages[5], 'Слишком много попыток. Повторите через 5 с.');
    assert.match(await page.getAttribute('#login-msg', 'class'), /\berr\b/);
    fs.writeFileSync(path.join(outDir, 'shift-signin-locked.png'), await page.screenshot());
    const logged = Number(cluster.psql(DB, "SELECT count(*) FROM audit_log WHERE action = 'shift.login_failed'"));
    assert.equal(logged - before, 5, 'the refused try during the lock is not logged');
    await page.done();
  });
});

describe('lists', () => {
  test('counters, tables and choices are filled from the views, with every value escaped', async () => {
    const lists = {};
    const headers = [];
    const signedIn = await session(ALL);
    const page = await openPage(httpBase + '/', {
      signedIn,
      beforeGoto: (p) => {
        p.on('request', (r) => { if (r.url().includes('/api/')) headers.push(r.headers()); });
        p.on('response', async (r) => {
          const name = new URL(r.url()).pathname;
          if (['/api/tasks', '/api/marks', '/api/operations'].includes(name)) lists[name.slice(5)] = await r.json();
        });
      }
    });
    // Body-less requests carry the JSON content type too, and the session's token.
    assert.deepEqual(headers.map((h) => [h['content-type'], h.authorization]),
      Array(3).fill(['application/json', 'Bearer ' + signedIn.token]));
    const { tasks, marks, operations } = lists;
    const count = (view) => Number(cluster.psql(DB, `SELECT count(*) FROM ${view}`));
    assert.equal(tasks.length, count('shift_tasks'));
    assert.equal(marks.length, count('shift_marks'));
    assert.equal(operations.length, count('shift_operations'));
    assert.equal(await page.textContent('#tasks-count'), `Заданий: ${tasks.length}`);
    assert.equal(await page.textContent('#marks-count'), `Марок: ${marks.length}`);
    assert.equal(await page.textContent('#operations-count'), `Операций: ${operations.length}`);

    // Every row of every reply, in order, as text.
    const cells = (id) => page.$$eval(`#${id} tr`, (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
    const str = (v) => (v === null || v === undefined ? '' : String(v));
    const or = (a, b) => (a === null || a === undefined || a === '' ? b : a);
    const day = (v) => {
      if (!v) return str(v);
      const d = new Date(v);
      return `${String(d.getDate()).padStart(2, '0')}.${String(d.getMonth() + 1).padStart(2, '0')}.${d.getFullYear()}`;
    };
    assert.deepEqual(await cells('tasks-body'),
      tasks.map((t) => [str(or(t.task_number, t.task_id)), day(t.task_date), str(t.shift_no), stageName(t.stage),
        str(t.status)]));
    assert.deepEqual(await cells('marks-body'),
      marks.map((m) => [str(or(m.mark, m.mark_id)), str(m.name), str(m.shifr), str(m.qty), str(m.status)]));
    assert.deepEqual(await cells('operations-body'),
      operations.map((o) => [str(o.operation_code), str(o.operation_name), str(o.equipment)]));

    // The test's own rows carry markup; it shows as the stored text.
    const markRows = await cells('marks-body');
    for (const m of MARKS) {
      assert.ok(markRows.some((r) => r[1] === m.name && r[4] === m.status), m.name);
    }
    const taskRows = await cells('tasks-body');
    assert.ok(taskRows.some((r) => r[0] === TASKS[0].task_number && r[1] === '04.05.2026'));
    assert.ok(taskRows.some((r) => /^\d+$/.test(r[0]) && r[4] === TASKS[1].status), 'task_id stands in for an empty number');

    // Choices: the empty entry, then one option per mark row, in all three action cards.
    const markOptions = [['', EMPTY_CHOICE, undefined]]
      .concat(marks.map((m) => [str(m.row_uid), markLabel(m), m.version === null ? undefined : str(m.version)]));
    for (const id of ['accept-mark', 'operation-mark', 'defect-mark']) {
      const options = await page.$$eval(`#${id} option`, (os) => os.map((o) => [o.value, o.textContent, o.dataset.version]));
      assert.deepEqual(options, markOptions, id);
    }
    for (const m of MARKS) assert.ok(markOptions.some((o) => o[0] === m.row_uid && o[1] === markLabel(m)), m.row_uid);
    assert.deepEqual(await page.$$eval('#operation-code option', (os) => os.map((o) => [o.value, o.textContent])),
      [['', EMPTY_CHOICE]].concat(
        operations.map((o) => [str(or(o.operation_code, o.operation_name)), str(or(o.operation_name, o.operation_code))])));
    assert.ok(operations.some((o) => o.operation_code === null && o.operation_name === OPERATIONS[1].operation_name));

    // Markup in the data stays text: no element was made from it and no script ran.
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    assert.equal(await page.$$eval('#work img, #work script, #work tbody b, #work tbody i', (e) => e.length), 0);
    await page.done();
  });

  test('a 401 while loading the lists returns to the sign-in card', async () => {
    const cases = [
      { label: 'a token the service never issued', token: async () => 'stale-token' },
      {
        label: 'a session ended at the service',
        token: async () => {
          const { token } = await session(ALL, { fresh: true });
          await fetch(httpBase + '/api/logout', { method: 'POST', headers: { Authorization: 'Bearer ' + token } });
          return token;
        }
      }
    ];
    for (const c of cases) {
      const signedIn = { token: await c.token(), actions: USERS[ALL], login: 'someone' };
      const page = await openPage(httpBase + '/', { signedIn, waitLists: false });
      await page.waitForSelector('#login-card', { state: 'visible' });
      assert.equal(await page.isVisible('#work'), false, c.label);
      const stored = await storage(page);
      assert.equal(stored.token, null, c.label);
      assert.equal(stored.login, 'someone', c.label);
      assert.equal(await page.inputValue('#login'), 'someone', c.label);
      assert.equal(await page.textContent('#login-msg'), '', c.label);
      // Signing in again brings the lists.
      await signIn(page, ALL);
      assert.notEqual(await page.textContent('#marks-count'), 'Марок: 0', c.label);
      await page.done();
    }
  });

  test('every choice starts empty; a missing choice is caught by the page without a request', async () => {
    const cases = [
      { label: 'an empty marks list', noMarks: true, choose: {},
        expected: { accept: 'Укажите марку/деталь', operation: 'Укажите марку/деталь', defect: 'Укажите марку/деталь' } },
      { label: 'nothing chosen', choose: {},
        expected: { accept: 'Укажите марку/деталь', operation: 'Укажите марку/деталь', defect: 'Укажите марку/деталь' } },
      { label: 'a mark but no stage or operation', choose: { '#accept-mark': 0, '#operation-mark': 0 },
        expected: { accept: 'Укажите этап приёмки', operation: 'Укажите операцию' } }
    ];
    for (const c of cases) {
      const page = await openPage(httpBase + '/', {
        signedIn: await session(ALL),
        beforeGoto: (p) => c.noMarks && p.route('**/api/marks', (route) => route.fulfill({ json: [] }))
      });
      const choices = await page.$$eval('select', (ss) => ss.map((x) => [x.id, x.selectedIndex, x.value, x.options[0].text]));
      assert.deepEqual(choices, ['accept-mark', 'accept-stage', 'operation-mark', 'operation-code', 'defect-mark']
        .map((id) => [id, 0, '', EMPTY_CHOICE]), c.label);
      if (c.noMarks) assert.equal(await page.$$eval('#accept-mark option', (os) => os.length), 1);
      for (const [select, mark] of Object.entries(c.choose)) await page.selectOption(select, MARKS[mark].row_uid);
      for (const [action, message] of Object.entries(c.expected)) {
        await page.click(`#${action}-button`);
        assert.equal(await actionMessage(page, action), message, `${c.label}: ${action}`);
        assert.match(await page.getAttribute(`#${action}-msg`, 'class'), /\berr\b/);
        assert.equal(page.requestsTo(`/api/${action}`), 0, `${c.label}: ${action}`);
      }
      await page.done();
    }
  });
});

describe('action cards', () => {
  const cases = [
    { login: 'web-all@test.local', cards: ['accept-card', 'operation-card', 'defect-card'] },
    { login: 'web-defect@test.local', cards: ['defect-card'] },
    { login: 'web-two@test.local', cards: ['accept-card', 'operation-card'] }
  ];
  for (const c of cases) {
    test(`shown by the action list of ${c.login}`, async () => {
      const signedIn = await session(c.login);
      assert.deepEqual(signedIn.actions, USERS[c.login]);
      const page = await openPage(httpBase + '/', { signedIn });
      assert.deepEqual(await visibleCards(page), c.cards);
      await page.done();
    });
  }
});

describe('address parameters', () => {
  const cases = [
    { label: 'mark text', id: MARKS[1].mark, row: MARKS[1] },
    { label: 'mark_id', id: String(MARKS[2].mark_id), row: MARKS[2] },
    { label: 'row_uid', id: MARKS[1].row_uid, row: MARKS[1] },
    { label: 'no match', id: 'нет-такой', row: null }
  ];
  test('?id= preselects the mark in all three choices', async () => {
    const page = await openPage(httpBase + '/', { signedIn: await session(ALL) });
    const values = await page.$$eval('#accept-mark option', (os) => os.map((o) => o.value));
    for (const c of cases) {
      await page.goto(`${httpBase}/?id=${encodeURIComponent(c.id)}`);
      await listsLoaded(page);
      const index = c.row ? values.indexOf(c.row.row_uid) : 0;
      assert.ok(index > 0 || !c.row, 'the row is not the one selected anyway');
      assert.deepEqual(await selectedIndexes(page), [index, index, index], c.label);
    }
    await page.done();
  });

  test('?planned=1 shows the maintenance notice on the sign-in card and the work area', async () => {
    const text = 'Плановые работы Pyxa Server. Узел заранее перевёл рабочие места в Pyxa Shift.';
    const page = await openPage(httpBase + '/?planned=1');
    assert.equal(await page.textContent('#notice'), text);
    assert.equal(await page.isVisible('#notice'), true);
    assert.equal(await page.isVisible('#login-card'), true);
    await signIn(page, ALL);
    assert.equal(await page.isVisible('#notice'), true);
    fs.writeFileSync(path.join(outDir, 'shift-page-phone.png'), await page.screenshot({ fullPage: true }));

    for (const query of ['', '?planned=0', '?planned=yes']) {
      await page.goto(httpBase + '/' + query);
      assert.equal(await page.textContent('#notice'), '', query);
      assert.equal(await page.isVisible('#notice'), false, query);
    }
    await page.done();
  });
});

describe('actions', () => {
  test('every press is its own event: different actions on one mark a second apart give their own rows', async () => {
    const page = await openPage(`${httpBase}/?id=${encodeURIComponent(MARKS[1].mark)}`, { signedIn: await session(ALL) });
    const userId = Number(cluster.psql(DB, `SELECT id FROM app_users WHERE login = '${ALL}'`));
    const before = queueRows().length;
    const sent = [];
    page.on('request', (r) => { if (/\/api\/(accept|operation|defect)$/.test(r.url())) sent.push(r.postDataJSON()); });

    // "Сборка" 3, then "Сварка" 2, on the same mark within a second; then the
    // very same values again after their answer: a new press, a new row.
    const press = async (action) => {
      const [reply] = await replies(page, `/api/${action}`, 1, () => page.click(`#${action}-button`));
      assert.equal(reply.status, 200);
      return reply.body.eventUid;
    };
    await page.selectOption('#accept-stage', 'assembly');
    await page.fill('#accept-qty', '3');
    await press('accept');
    assert.equal(await actionMessage(page, 'accept'), 'Записано в очередь смены.');
    assert.equal(await page.$eval('#accept-msg', (e) => getComputedStyle(e).color), 'rgb(26, 127, 55)');
    await page.selectOption('#accept-stage', 'welding');
    await page.fill('#accept-qty', '2,5');
    await press('accept');
    await press('accept');

    await page.fill('#defect-note', '  трещина у <шва>  ');
    await press('defect');
    await page.selectOption('#operation-mark', MARKS[0].row_uid);
    await page.selectOption('#operation-code', OPERATIONS[1].operation_name);
    await press('operation');
    await page.fill('#accept-qty', '');
    await page.selectOption('#accept-mark', MARKS[2].row_uid);
    await press('accept');

    const rows = queueRows().slice(before);
    assert.deepEqual(rows.map((r) => [r.event_type, r.object_ref, r.payload]), [
      ['accept', MARKS[1].row_uid, { qty: 3, stage: 'assembly', version: 7 }],
      ['accept', MARKS[1].row_uid, { qty: 2.5, stage: 'welding', version: 7 }],
      ['accept', MARKS[1].row_uid, { qty: 2.5, stage: 'welding', version: 7 }],
      ['defect', MARKS[1].row_uid, { note: 'трещина у <шва>', version: 7 }],
      ['operation', MARKS[0].row_uid, { code: OPERATIONS[1].operation_name, completed: true, version: 3 }],
      ['accept', MARKS[2].row_uid, { qty: null, stage: 'welding', version: 1 }]
    ]);
    assert.deepEqual(rows.map((r) => r.event_uid), sent.map((b) => b.eventUid));
    for (const r of rows) {
      assert.equal(r.user_id, userId);
      assert.match(r.event_uid, UUID_V4);
    }
    assert.equal(new Set(rows.map((r) => r.event_uid)).size, rows.length);
    // localTime is the press's own time.
    for (const [k, b] of sent.entries()) assert.ok(Math.abs(Date.parse(b.localTime) - rows[k].ms) <= 1, b.localTime);
    await page.done();
  });

  test('two workers recording defects on one mark 0.8 s apart give two rows', async () => {
    const before = queueRows().length;
    const pages = [];
    for (const login of [ALL, 'web-defect@test.local']) {
      const page = await openPage(`${httpBase}/?id=${encodeURIComponent(MARKS[0].row_uid)}`,
        { signedIn: await session(login), viewport: { width: 360, height: 740 } });
      pages.push(page);
    }
    await pages[0].fill('#defect-note', 'скол кромки');
    await pages[1].fill('#defect-note', 'непровар шва');
    await pages[0].click('#defect-button');
    await new Promise((r) => setTimeout(r, 800));
    await pages[1].click('#defect-button');
    for (const page of pages) assert.equal(await actionMessage(page, 'defect'), 'Записано в очередь смены.');
    const rows = queueRows().slice(before);
    assert.deepEqual(rows.map((r) => [r.object_ref, r.payload.note]).sort(),
      [[MARKS[0].row_uid, 'непровар шва'], [MARKS[0].row_uid, 'скол кромки']]);
    for (const page of pages) await page.done();
  });

  test('an answer that never arrives: an honest message, and pressing again writes no second row', async () => {
    // Each case lets the request reach the service (the row is written), then
    // the page gets no reply, a 500, or nothing at all until its time limit.
    const cases = [
      { label: 'reply dropped after the insert', lose: (route, reply) => route.abort('connectionreset'), message: NO_REPLY },
      {
        label: 'a 500 for a committed row',
        lose: (route, reply) => route.fulfill({ status: 500, json: { error: 'Внутренняя ошибка' } }),
        message: 'Внутренняя ошибка — нажмите ещё раз, повтор не запишет дважды'
      },
      { label: 'a stalled service', lose: () => new Promise(() => {}), message: NO_REPLY, stalled: true }
    ];
    for (const c of cases) {
      const page = await openPage(`${httpBase}/?id=${encodeURIComponent(MARKS[2].row_uid)}`, { signedIn: await session(ALL) });
      const before = queueRows().length;
      const sent = [];
      page.on('request', (r) => { if (r.url().endsWith('/api/defect')) sent.push(r.postDataJSON()); });
      let first = true;
      await page.route('**/api/defect', async (route) => {
        if (!first) return route.continue();
        first = false;
        const reply = c.stalled ? null : await route.fetch();
        return c.lose(route, reply);
      });
      await page.fill('#defect-note', c.label);
      const pressed = Date.now();
      await page.click('#defect-button');
      // Well within the 15 s limit plus a busy machine's delay.
      await page.waitForFunction(() => !document.getElementById('defect-button').disabled, null, { timeout: 40000 });
      const waited = Date.now() - pressed;
      if (c.stalled) assert.ok(waited >= 14000 && waited < 40000, `${c.label}: freed after ${waited} ms`);
      assert.equal(await page.textContent('#defect-button'), 'Записать брак', c.label);
      const message = await page.textContent('#defect-msg');
      assert.equal(message, c.message, c.label);
      assert.doesNotMatch(message, /не записано/, c.label);
      assert.equal(await page.getAttribute('#defect-msg', 'role'), 'alert', c.label);
      if (c.stalled) assert.equal(queueRows().length, before, c.label);
      else assert.equal(queueRows().length, before + 1, `${c.label}: the row is stored`);

      // The same press again: the same identifier and time, one row in all.
      const [again] = await replies(page, '/api/defect', 1, () => page.click('#defect-button'));
      assert.equal(again.status, 200, c.label);
      assert.equal(await actionMessage(page, 'defect'), 'Записано в очередь смены.', c.label);
      assert.equal(sent.length, 2, c.label);
      assert.equal(sent[1].eventUid, sent[0].eventUid, c.label);
      assert.equal(sent[1].localTime, sent[0].localTime, c.label);
      assert.equal(again.body.eventUid.toLowerCase(), sent[0].eventUid, c.label);
      assert.equal(queueRows().length, before + 1, `${c.label}: one row`);

      // After that definite answer the next press is a new event; so is a press
      // with other values after no reply.
      await replies(page, '/api/defect', 1, () => page.click('#defect-button'));
      assert.notEqual(sent[2].eventUid, sent[0].eventUid, c.label);
      await page.unroute('**/api/defect');
      await page.route('**/api/defect', (route) => route.abort('connectionreset'));
      await page.click('#defect-button');
      assert.equal(await actionMessage(page, 'defect'), NO_REPLY, c.label);
      await page.fill('#defect-note', c.label + ' — другое');
      await page.click('#defect-button');
      assert.equal(await actionMessage(page, 'defect'), NO_REPLY, c.label);
      assert.notEqual(sent[4].eventUid, sent[3].eventUid, c.label);
      await page.done();
    }
  });

  test('a mark\'s version is sent in the very digits the list gave, or null', async () => {
    const cases = [
      { label: 'bigint beyond 2^53', given: '9007199254740993', sent: '9007199254740993' },
      { label: 'a JSON number', given: 12, sent: '12' },
      { label: 'empty text', given: '', sent: 'null' },
      { label: 'not a number', given: 'x', sent: 'null' },
      { label: 'null', given: null, sent: 'null' },
      { label: 'beyond a double', given: '1e400', sent: 'null' },
      { label: 'spaces around', given: ' 7', sent: 'null' }
    ];
    // Only the list reply is changed; the actions go to the service.
    let versions = {};
    const page = await openPage(httpBase + '/', {
      signedIn: await session(ALL),
      beforeGoto: (p) => p.route('**/api/marks', async (route) => {
        const reply = await route.fetch();
        const rows = (await reply.json()).map((m) => (m.row_uid in versions ? { ...m, version: versions[m.row_uid] } : m));
        await route.fulfill({ response: reply, json: rows });
      })
    });
    const sent = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/accept')) sent.push(r.postData()); });
    for (let i = 0; i < cases.length; i += MARKS.length) {
      const round = cases.slice(i, i + MARKS.length);
      versions = Object.fromEntries(round.map((c, k) => [MARKS[k].row_uid, c.given]));
      await page.reload();
      await listsLoaded(page);
      await page.selectOption('#accept-stage', 'assembly');
      for (const [k, c] of round.entries()) {
        // A row of its own for each case, whatever the window.
        cluster.psql(DB, `DELETE FROM shift_queue WHERE event_type = 'accept' AND object_ref = '${MARKS[k].row_uid}'`);
        await page.selectOption('#accept-mark', MARKS[k].row_uid);
        const [reply] = await replies(page, '/api/accept', 1, () => page.click('#accept-button'));
        assert.equal(reply.status, 200, c.label);
        assert.equal(/"version":([^,}]*)/.exec(sent.at(-1))[1], c.sent, c.label);
        const stored = cluster.psql(DB, `SELECT payload->'version' FROM shift_queue WHERE event_uid = '${reply.body.eventUid}'`);
        assert.equal(stored.trim(), c.sent, c.label);
      }
    }
    await page.done();
  });

  test('"Количество" takes a positive number below 10⁹ with at most 3 decimals; other text is refused', async () => {
    const cases = [
      { typed: '2,5', qty: 2.5 }, { typed: '2.5', qty: 2.5 }, { typed: ' 3 ', qty: 3 }, { typed: ',5', qty: 0.5 },
      { typed: '0,001', qty: 0.001 }, { typed: '999999999,999', qty: 999999999.999 }, { typed: '', qty: null },
      { typed: '2,5,1' }, { typed: '1 000' }, { typed: 'два' }, { typed: '1e3' }, { typed: '2,5 кг' },
      { typed: '-3' }, { typed: '+3' }, { typed: '5,' }, { typed: '1e20' }, { typed: '0' }, { typed: '0,000' },
      { typed: '1000000000' }, { typed: '1,2345' }, { typed: 'Infinity' }
    ];
    const page = await openPage(httpBase + '/', { signedIn: await session(ALL) });
    const sent = [];
    await page.route('**/api/accept', (route) => {
      sent.push(route.request().postDataJSON());
      return route.fulfill({ json: { success: true, eventUid: 'x' } });
    });
    await page.selectOption('#accept-mark', MARKS[0].row_uid);
    await page.selectOption('#accept-stage', 'akz');
    for (const c of cases) {
      const before = sent.length;
      await page.fill('#accept-qty', c.typed);
      await page.click('#accept-button');
      const message = await actionMessage(page, 'accept');
      if ('qty' in c) {
        assert.equal(message, 'Записано в очередь смены.', c.typed);
        assert.deepEqual(sent.slice(before).map((b) => [b.qty, b.stage]), [[c.qty, 'akz']], c.typed);
      } else {
        assert.equal(message, QTY_MESSAGE, c.typed);
        assert.equal(await page.getAttribute('#accept-qty', 'aria-invalid'), 'true', c.typed);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'accept-qty', c.typed);
        assert.equal(sent.length, before, c.typed);
      }
    }
    await page.done();
  });

  test('a request under way disables its button and shows a short text', async () => {
    // Each reply is held until the test has looked at the page.
    const cases = [
      { label: 'action', button: '#defect-button', idle: 'Записать брак', api: '/api/defect', signedIn: true,
        prepare: (page) => page.selectOption('#defect-mark', MARKS[0].row_uid),
        reply: { json: { success: true, eventUid: 'x' } }, msg: '#defect-msg', shown: 'Записано в очередь смены.' },
      { label: 'sign-in', button: '#login-button', idle: 'Войти', api: '/api/login', signedIn: false,
        prepare: async (page) => { await page.fill('#login', ALL); await page.fill('#password', 'x'); },
        reply: { status: 401, json: { ok: false, message: 'Неверный логин или пароль' } }, msg: '#login-msg',
        shown: 'Неверный логин или пароль' }
    ];
    for (const c of cases) {
      const page = await openPage(httpBase + '/', { signedIn: c.signedIn ? await session(ALL) : undefined });
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await page.route('**' + c.api, async (route) => { await held; await route.fulfill(c.reply); });
      await c.prepare(page);
      await page.click(c.button);
      assert.equal(await page.isDisabled(c.button), true, c.label);
      assert.equal(await page.textContent(c.button), 'Отправка…', c.label);
      release();
      await page.waitForFunction((b) => !document.querySelector(b).disabled, c.button);
      assert.equal(await page.textContent(c.button), c.idle, c.label);
      assert.equal(await page.textContent(c.msg), c.shown, c.label);
      assert.equal(page.requestsTo(c.api), 1, c.label);
      await page.done();
    }
  });

  test('a 401 on an action removes the token and returns to the sign-in card', async () => {
    const signedIn = await session(ALL, { fresh: true });
    const page = await openPage(httpBase + '/', { signedIn });
    const { token } = signedIn;
    await fetch(httpBase + '/api/logout', { method: 'POST', headers: { Authorization: 'Bearer ' + token } });
    const before = queueRows().length;
    await page.selectOption('#defect-mark', MARKS[0].row_uid);
    const [reply] = await replies(page, '/api/defect', 1, () => page.click('#defect-button'));
    assert.equal(reply.status, 401);
    await page.waitForSelector('#login-card', { state: 'visible' });
    assert.equal(await page.isVisible('#work'), false);
    assert.equal((await storage(page)).token, null);
    assert.equal(await page.textContent('#login-msg'), '');
    assert.equal(queueRows().length, before);
    await page.done();
  });
});

describe('failed requests', () => {
  test('an error reply shows the service message, or the fallback when the reply is not JSON', async () => {
    // An account without the defect action whose stored list claims it: the service refuses.
    const two = await session('web-two@test.local');
    const page = await openPage(httpBase + '/', { signedIn: { ...two, actions: ['accept', 'operation', 'defect'] } });
    await page.selectOption('#defect-mark', MARKS[0].row_uid);
    const [refused] = await replies(page, '/api/defect', 1, () => page.click('#defect-button'));
    assert.equal(refused.status, 403);
    assert.equal(await actionMessage(page, 'defect'), 'Нет права на это действие');
    assert.match(await page.getAttribute('#defect-msg', 'class'), /\berr\b/);

    const plain = { status: 502, contentType: 'text/plain; charset=utf-8', body: 'Bad gateway' };
    await page.route('**/api/accept', (route) => route.fulfill(plain));
    await page.selectOption('#accept-mark', MARKS[0].row_uid);
    await page.selectOption('#accept-stage', 'welding');
    await page.click('#accept-button');
    assert.equal(await actionMessage(page, 'accept'), NO_REPLY, 'a 5xx may have stored the row');
    await page.route('**/api/operation', (route) => route.fulfill({ status: 409, contentType: 'text/plain', body: 'x' }));
    await page.selectOption('#operation-mark', MARKS[0].row_uid);
    await page.selectOption('#operation-code', OPERATIONS[0].operation_code);
    await page.click('#operation-button');
    assert.equal(await actionMessage(page, 'operation'), 'Не удалось записать');

    await page.evaluate(() => localStorage.removeItem('pyxa_shift_token'));
    await page.route('**/api/login', (route) => route.fulfill(plain));
    await page.reload();
    await page.fill('#login', 'web-two@test.local');
    await page.fill('#password', PASSWORD);
    await page.click('#login-button');
    await page.waitForFunction(() => document.getElementById('login-msg').textContent !== '');
    assert.equal(await page.textContent('#login-msg'), 'Не удалось войти');
    await page.done();
  });

  test('a lost list load shows no link in the counters; a lost request says no answer came', async () => {
    const consoleLines = [];
    const page = await openPage(httpBase + '/', {
      signedIn: await session(ALL),
      waitLists: false,
      beforeGoto: async (p) => {
        p.on('console', (m) => consoleLines.push(m.text()));
        await p.route('**/api/tasks', (route) => route.abort('connectionreset'));
      }
    });
    await listsLoaded(page);
    assert.deepEqual(await page.$$eval('.count', (e) => e.map((x) => x.textContent)), Array(3).fill('Нет связи с Pyxa Shift'));
    assert.ok(consoleLines.some((l) => l.startsWith('Pyxa Shift: не удалось загрузить витрину')), consoleLines.join('\n'));

    await page.unroute('**/api/tasks');
    await page.route(/\/api\/(defect|login)$/, (route) => route.abort('connectionreset'));
    await page.reload();
    await listsLoaded(page);
    await page.selectOption('#defect-mark', MARKS[0].row_uid);
    await page.click('#defect-button');
    assert.equal(await actionMessage(page, 'defect'), NO_REPLY);
    assert.match(await page.getAttribute('#defect-msg', 'class'), /\berr\b/);
    assert.equal(page.requestsTo('/api/defect'), 1);
    assert.equal(await page.isVisible('#work'), true);

    await page.evaluate(() => localStorage.removeItem('pyxa_shift_token'));
    await page.reload();
    await page.fill('#login', ALL);
    await page.fill('#password', PASSWORD);
    await page.click('#login-button');
    await page.waitForFunction(() => !document.getElementById('login-button').disabled &&
      document.getElementById('login-msg').textContent !== '');
    assert.equal(await page.textContent('#login-msg'), 'Нет связи с Pyxa Shift');
    assert.equal(page.requestsTo('/api/login'), 1);
    assert.equal(await page.isVisible('#login-card'), true);
    await page.done();
  });
});

describe('event identifier', () => {
  test('over plain HTTP on a factory address (no secure context) the page draws its identifiers and records', async (t) => {
    const address = factoryAddress();
    if (!address) return t.skip('this machine has no address besides loopback');
    const port = await freePort();
    const factory = await ShiftService.start({
      binDir, dir: path.join(work, 'factory'), settings: { database, host: address, port, allowInsecureHttp: true }
    });
    t.after(() => factory.stop());
    const base = `http://${address}:${port}`;
    const page = await openPage(base + '/');
    assert.deepEqual(await page.evaluate(() => [window.isSecureContext, Boolean(window.crypto.subtle)]), [false, false]);
    await signIn(page, ALL);
    // A mark that no other operation of these tests uses, so the row is new.
    await page.selectOption('#operation-mark', MARKS[2].row_uid);
    await page.selectOption('#operation-code', OPERATIONS[0].operation_code);
    const before = queueRows().length;
    const [reply] = await replies(page, '/api/operation', 1, () => page.click('#operation-button'));
    assert.equal(reply.status, 200);
    const [row] = queueRows().slice(before);
    assert.match(row.event_uid, UUID_V4);
    assert.equal(row.event_uid, reply.body.eventUid);
    await page.done();
  });
});

describe('the page on a phone', () => {
  const PHONE = { width: 360, height: 740 };

  test('action cards come first, targets are at least 48 px, text at least 16 px, no value broken inside a word', async () => {
    const page = await openPage(httpBase + '/', { signedIn: await session(ALL), viewport: PHONE });
    const firstCard = await page.$eval('#accept-card', (e) => e.getBoundingClientRect().top + window.scrollY);
    assert.ok(firstCard < PHONE.height - 200, `the first action card starts at ${firstCard} px`);
    const tasksCard = await page.$eval('#tasks-card', (e) => e.getBoundingClientRect().top + window.scrollY);
    assert.ok(tasksCard > firstCard, 'the lists follow the action cards');

    const small = await page.$$eval('#work button, #work input, #work select, #work textarea, #logout', (els) => els
      .filter((e) => e.getClientRects().length > 0)
      .map((e) => [e.id || e.className, Math.round(e.getBoundingClientRect().height)])
      .filter(([, h]) => h < 48));
    assert.deepEqual(small, [], 'touch targets below 48 px');
    const tinyText = await page.$$eval('#work *', (els) => [...new Set(els
      .filter((e) => e.getClientRects().length > 0 && [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()))
      .map((e) => [e.tagName, getComputedStyle(e).fontSize])
      .filter(([, size]) => parseFloat(size) < 16)
      .map((x) => x.join(' ')))]);
    assert.deepEqual(tinyText, [], 'text below 16 px');

    // Cells wrap between words only: no visible cell's text is split inside a word.
    const broken = await page.$$eval('#work td, #work th', (cells) => cells.filter((cell) => {
      const style = getComputedStyle(cell);
      return style.wordBreak !== 'normal' || style.overflowWrap !== 'normal';
    }).length);
    assert.equal(broken, 0);
    const dateLines = await page.$$eval('#tasks-body td:nth-child(2)', (tds) => tds.filter((td) => td.textContent)
      .map((td) => {
        const range = document.createRange();
        range.selectNodeContents(td);
        return range.getClientRects().length;
      }));
    assert.ok(dateLines.length > 0 && dateLines.every((n) => n === 1), `dates stay on one line: ${dateLines}`);
    // Stage names read the same in the table as in the form.
    const stages = await page.$$eval('#tasks-body td:nth-child(4)', (tds) => tds.map((td) => td.textContent));
    assert.ok(stages.includes('Сборка') && stages.includes('Сварка') && !stages.includes('assembly'), stages.join());
    fs.writeFileSync(path.join(outDir, 'shift-page-phone-first-screen.png'), await page.screenshot());
    await page.done();
  });

  test('message lines are announced and tied to their fields; a wrong field is marked', async () => {
    const page = await openPage(httpBase + '/', { signedIn: await session(ALL), viewport: PHONE });
    for (const action of ['accept', 'operation', 'defect']) {
      assert.equal(await page.getAttribute(`#${action}-msg`, 'role'), 'status', action);
      const tied = await page.$$eval(`#${action}-form input, #${action}-form select, #${action}-form textarea`,
        (els, a) => els.filter((e) => !e.classList.contains('mark-find'))
          .every((e) => (e.getAttribute('aria-describedby') || '').split(' ').includes(`${a}-msg`)), action);
      assert.equal(tied, true, action);
    }
    await page.selectOption('#accept-mark', MARKS[0].row_uid);
    await page.click('#accept-button');
    assert.equal(await actionMessage(page, 'accept'), 'Укажите этап приёмки');
    assert.equal(await page.getAttribute('#accept-msg', 'role'), 'alert');
    assert.equal(await page.getAttribute('#accept-stage', 'aria-invalid'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'accept-stage');
    await page.selectOption('#accept-stage', 'akz');
    await replies(page, '/api/accept', 1, () => page.click('#accept-button'));
    assert.equal(await actionMessage(page, 'accept'), 'Записано в очередь смены.');
    assert.equal(await page.getAttribute('#accept-msg', 'role'), 'status');
    assert.equal(await page.getAttribute('#accept-stage', 'aria-invalid'), null);
    assert.equal(await page.getAttribute('#login-password, #password', 'aria-describedby'), 'login-msg');
    await page.done();
  });

  test('Enter in the last field sends the form; Shift+Enter in the note is a new line', async () => {
    const page = await openPage(`${httpBase}/?id=${encodeURIComponent(MARKS[0].row_uid)}`,
      { signedIn: await session(ALL), viewport: PHONE });
    const sent = [];
    await page.route(/\/api\/(accept|operation|defect)$/, (route) => {
      sent.push([new URL(route.request().url()).pathname, route.request().postDataJSON()]);
      return route.fulfill({ json: { success: true, eventUid: 'x' } });
    });
    await page.selectOption('#accept-stage', 'welding');
    await page.fill('#accept-qty', '4');
    await page.press('#accept-qty', 'Enter');
    assert.equal(await actionMessage(page, 'accept'), 'Записано в очередь смены.');
    await page.selectOption('#operation-code', OPERATIONS[0].operation_code);
    await page.press('#operation-code', 'Enter');
    assert.equal(await actionMessage(page, 'operation'), 'Записано в очередь смены.');
    await page.fill('#defect-note', 'первая строка');
    await page.press('#defect-note', 'Shift+Enter');
    await page.type('#defect-note', 'вторая');
    assert.equal(sent.length, 2, 'Shift+Enter sends nothing');
    await page.press('#defect-note', 'Enter');
    assert.equal(await actionMessage(page, 'defect'), 'Записано в очередь смены.');
    // Enter in a search field only narrows the choice.
    await page.fill('#defect-mark-find', 'Колонна');
    await page.press('#defect-mark-find', 'Enter');
    assert.deepEqual(sent.map(([p, b]) => [p, b.qty ?? b.code ?? b.note]),
      [['/api/accept', 4], ['/api/operation', OPERATIONS[0].operation_code], ['/api/defect', 'первая строка\nвторая']]);
    await page.done();
  });

  test('5,000 marks: the choice is found by typing, and a scanned ?id= beyond the first hundred is preselected', async () => {
    const many = Array.from({ length: 5000 }, (_, i) => ({
      row_uid: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`, version: i, mark_id: 50000 + i,
      mark: `М-${i}`, name: `Деталь ${i}`, shifr: `КМ-${i % 7}`, qty: 1, status: 'новая'
    }));
    const last = many[4321];
    const page = await openPage(`${httpBase}/?id=${encodeURIComponent(last.mark)}`, {
      signedIn: await session(ALL),
      viewport: PHONE,
      beforeGoto: (p) => p.route('**/api/marks', (route) => route.fulfill({ json: many }))
    });
    assert.equal(await page.textContent('#marks-count'), 'Марок: 5000');
    for (const id of ['accept-mark', 'operation-mark', 'defect-mark']) {
      assert.equal(await page.inputValue(`#${id}`), last.row_uid, id);
      assert.ok(await page.$$eval(`#${id} option`, (os) => os.length) <= 102, `${id} holds a short list`);
    }
    assert.match(await page.textContent('#accept-mark-found'), /^Показаны 100 из 5000/);

    // Typing part of a name narrows the choice; one match is chosen at once.
    await page.fill('#defect-mark-find', 'деталь 4999');
    await page.waitForFunction(() => document.getElementById('defect-mark').value.endsWith('000000004999'));
    assert.equal(await page.textContent('#defect-mark-found'), 'Найдено: 1');
    await page.fill('#operation-mark-find', 'м-123');
    await page.waitForFunction(() => /^Найдено: \d+$/.test(document.getElementById('operation-mark-found').textContent));
    const labels = await page.$$eval('#operation-mark option', (os) => os.slice(1).map((o) => o.textContent));
    assert.ok(labels.length >= 11 && labels.every((l) => /м-123/i.test(l) || l.startsWith(last.mark)), labels.join('|'));
    // The chosen mark is sent as before.
    await page.fill('#defect-note', 'поиск');
    const [reply] = await replies(page, '/api/defect', 1, () => page.click('#defect-button'));
    assert.equal(reply.status, 200);
    const row = queueRows().find((r) => r.event_uid === reply.body.eventUid);
    assert.deepEqual([row.object_ref, row.payload.version], [many[4999].row_uid, 4999]);

    // The table shows its first rows, the rest on request.
    assert.equal(await page.$$eval('#marks-body tr', (rows) => rows.length), 200);
    await page.click('#marks-more');
    assert.equal(await page.$$eval('#marks-body tr', (rows) => rows.length), 5000);
    await page.done();
  });
});

