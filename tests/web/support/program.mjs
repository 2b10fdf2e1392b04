// A built program run by a browser test: its output is kept (and appended to
// `logFile`), lines can be awaited, and it is killed if the test process ends
// first.
import { spawn } from 'node:child_process';
import fs from 'node:fs';

export class Program {
  // `stdin: 'pipe'` keeps standard input open for commands (see send()).
  constructor(file, args, { env = process.env, cwd, logFile, stdin = 'ignore' } = {}) {
    this.output = '';
    this.waiters = [];
    this.child = spawn(file, args, { env, cwd, stdio: [stdin, 'pipe', 'pipe'] });
    this.onExit = () => this.child.kill('SIGKILL');
    process.on('exit', this.onExit);
    const take = (chunk) => {
      this.output += chunk.toString('utf8');
      if (logFile) fs.appendFileSync(logFile, chunk);
      this.waiters = this.waiters.filter((w) => !w.check());
    };
    this.child.stdout.on('data', take);
    this.child.stderr.on('data', take);
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => {
      process.removeListener('exit', this.onExit);
      resolve(code ?? signal);
    }));
  }

  running() { return this.child.exitCode === null && this.child.signalCode === null; }

  // Resolves with the time (ms) when output after `from` (an offset into
  // `output`, default: all of it) first matches `pattern`.
  waitFor(pattern, { from = 0, timeoutMs = 20000 } = {}) {
    return new Promise((resolve, reject) => {
      const waiter = {
        check: () => {
          if (!pattern.test(this.output.slice(from))) return false;
          clearTimeout(timer);
          resolve(Date.now());
          return true;
        }
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`no ${pattern} within ${timeoutMs} ms:\n${this.output.slice(from)}`));
      }, timeoutMs);
      if (!waiter.check()) this.waiters.push(waiter);
    });
  }

  // One command line on standard input.
  send(line) { this.child.stdin.write(line + '\n'); }

  // Ends the program with `signal` (SIGKILL after 5 s) and returns its exit code.
  async stop(signal = 'SIGTERM') {
    if (this.running()) {
      this.child.kill(signal);
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
      await this.exited;
      clearTimeout(timer);
    }
    return this.exited;
  }
}
