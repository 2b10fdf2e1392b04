// Runs the built pyxa-shift program with a settings file of the test's own,
// and waits for its listening line.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export class ShiftService {
  // `settings` is written as pyxa-shift.config.json into `dir`.
  static async start({ binDir, dir, settings, timeoutMs = 20000 }) {
    fs.mkdirSync(dir, { recursive: true });
    const configFile = path.join(dir, 'pyxa-shift.config.json');
    fs.writeFileSync(configFile, JSON.stringify(settings, null, 2));
    const service = new ShiftService();
    service.output = '';
    const env = { ...process.env };
    for (const key of Object.keys(env)) if (key.startsWith('PYXASHIFT_')) delete env[key];
    service.child = spawn(path.join(binDir, 'pyxa-shift'), [configFile], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    service.onExit = () => service.child.kill('SIGKILL');
    process.on('exit', service.onExit);
    const listening = /Pyxa Shift: (https?):\/\/\S+:(\d+) /;
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('pyxa-shift did not start:\n' + service.output)), timeoutMs);
      const take = (chunk) => {
        service.output += chunk.toString('utf8');
        if (listening.test(service.output)) { clearTimeout(timer); resolve(); }
      };
      service.child.stdout.on('data', take);
      service.child.stderr.on('data', take);
      service.child.once('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`pyxa-shift ended with ${code}:\n` + service.output));
      });
    });
    return service;
  }

  // Ends the service with the terminate signal and waits for it.
  async stop() {
    process.removeListener('exit', this.onExit);
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const ended = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await ended;
    clearTimeout(timer);
  }
}
