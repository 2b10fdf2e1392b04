// Headless Debian Chromium driven by playwright-core. launch() gives the
// browser a fresh temporary profile (--user-data-dir) and removes it on close;
// every test opens its own context, so local storage starts empty each time.
import { chromium } from 'playwright-core';

export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  // The HTTPS sign-in runs against a certificate the test made itself.
  '--ignore-certificate-errors'
];

export function launchChromium() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
}
