// Runs the built pyxa-shift program with a settings file of the test's own,
// and waits for its listening line.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export class ShiftService {
  // `settings` is written as pyxa-shift.config.json into `dir`. The program's
  // output is kept in `output` and, with `logFile`, also appended there.
  static async start({ binDir, dir, settings, logFile, timeoutMs = 20000 }) {
    fs.mkdirSync(dir, { recursive: true });
    const configFile = path.join(dir, 'pyxa-shift.config.json');
    fs.writeFileSync(configFile, JSON.stringify(settings, null, 2));
    const service = new ShiftService();
    service.output = '';
    const env = { ...process.env };
    for (const key of Object.keys(env)) if (key.startsWith('PYXASHIFT_')) delete env[key];
    const child = spawn(path.join(binDir, 'pyxa-shift'), [configFile], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    service.child = child;
    service.onExit = () => child.kill('SIGKILL');
    process.on('exit', service.onExit);
    const take = (chunk) => {
      service.output += chunk.toString('utf8');
      if (logFile) fs.appendFileSync(logFile, chunk);
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    const listening = /Pyxa Shift: (https?):\/\/\S+:(\d+) /;
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('pyxa-shift did not start:\n' + service.output)), timeoutMs);
      const check = () => {
        if (listening.test(service.output)) { clearTimeout(timer); resolve(); }
      };
      child.stdout.on('data', check);
      child.once('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`pyxa-shift ended (${code ?? signal}):\n` + service.output));
      });
    });
    return service;
  }

  running() { return this.child.exitCode === null && this.child.signalCode === null; }

  // Ends the service with the terminate signal and waits for it; returns its
  // exit code (or the signal's name when it did not end by itself).
  async stop() {
    process.removeListener('exit', this.onExit);
    if (!this.running()) return this.child.exitCode ?? this.child.signalCode;
    const ended = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve(code ?? signal)));
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    const result = await ended;
    clearTimeout(timer);
    return result;
  }
}
