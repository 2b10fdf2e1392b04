// A throwaway PostgreSQL 15 cluster for the browser tests: initdb in a temp
// folder, its own port on 127.0.0.1, removed by stop(). Runs as the `postgres`
// system account when the tests run as root, since PostgreSQL refuses root.
// The superuser is trusted from 127.0.0.1; other logins need their password.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './net.mjs';

const BIN = '/usr/lib/postgresql/15/bin/';
const asRoot = process.getuid && process.getuid() === 0;

function asOwner(program, args) {
  return asRoot ? ['runuser', ['-u', 'postgres', '--', program, ...args]] : [program, args];
}

function run(program, args, options = {}) {
  const [cmd, argv] = asOwner(program, args);
  return execFileSync(cmd, argv, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

export class PgCluster {
  static async create() {
    const cluster = new PgCluster();
    cluster.port = await freePort();
    cluster.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pyxa-web-pg-'));
    if (asRoot) execFileSync('chown', ['postgres', cluster.dir]);
    const data = path.join(cluster.dir, 'data');
    run(BIN + 'initdb', ['-D', data, '-U', 'postgres', '--auth=trust', '-E', 'UTF8', '--locale=C.UTF-8']);
    const hba = path.join(cluster.dir, 'hba.conf');
    fs.writeFileSync(hba, [
      'local all postgres trust',
      'host all postgres 127.0.0.1/32 trust',
      'local all all scram-sha-256',
      'host all all 127.0.0.1/32 scram-sha-256',
      ''
    ].join('\n'));
    if (asRoot) execFileSync('chown', ['postgres', hba]);
    const options = `-p ${cluster.port} -c listen_addresses=127.0.0.1 -k ${cluster.dir} ` +
      `-c hba_file=${hba} -c fsync=off`;
    run(BIN + 'pg_ctl', ['-D', data, '-l', path.join(cluster.dir, 'server.log'), '-o', options, '-w', '-t', '60', 'start']);
    cluster.running = true;
    // A test that dies half-way still takes its cluster down.
    cluster.onExit = () => cluster.stop();
    process.on('exit', cluster.onExit);
    return cluster;
  }

  psqlArgs(database) {
    return ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-h', '127.0.0.1', '-p', String(this.port),
      '-U', 'postgres', '-d', database];
  }

  // Runs SQL as the superuser; returns psql's unaligned, tuples-only output.
  psql(database, sql) {
    return execFileSync('psql', [...this.psqlArgs(database), '-c', sql], { encoding: 'utf8' });
  }

  psqlFile(database, file) {
    execFileSync('psql', [...this.psqlArgs(database), '-f', file], { encoding: 'utf8' });
  }

  // One JSON value computed by the database (`sql` must yield one json row).
  json(database, sql) {
    const out = this.psql(database, sql).trim();
    return out === '' ? null : JSON.parse(out);
  }

  stop() {
    if (!this.running) return;
    this.running = false;
    process.removeListener('exit', this.onExit);
    try {
      run(BIN + 'pg_ctl', ['-D', path.join(this.dir, 'data'), '-m', 'immediate', '-w', 'stop']);
    } catch { /* already gone */ }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
