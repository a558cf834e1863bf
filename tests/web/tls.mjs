// The dashboard over https in headless Chromium (Debian's, at /usr/bin/chromium), driven
// by playwright-core:  node tls.mjs URL trusted|refused
// The test CA is a trust anchor of the NSS database in $HOME/.pki/nssdb, where Chromium
// on Linux looks for the user's certificates; no certificate error is ignored.
//   trusted: the page loads over https and shows live values (through an event stream
//            over TLS);
//   refused: the server's certificate, from the same trusted CA, names another host;
//            Chromium must refuse the page for that name.
// Exits 0 when the expectation held; otherwise prints what failed and exits 1.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [url, mode] = process.argv.slice(2);
const require = createRequire(join(process.env.QVL_WEB_NPM, 'package.json'));
const { chromium } = require('playwright-core');

const WAIT = { timeout: 30000 };
const profile = mkdtempSync(join(tmpdir(), 'qvlweb-tls-chromium-'));
let context;
let failed = null;

try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  if (mode === 'refused') {
    let error = null;
    try {
      await page.goto(`${url}#device/3`, WAIT);
    } catch (e) {
      error = e;
    }
    if (!error) failed = 'the page of a certificate for another name loaded';
    else if (!/ERR_CERT_COMMON_NAME_INVALID/.test(error.message)) failed = `refused, but not for the name: ${error.message}`;
    else console.log(`ok: refused (${error.message.split('\n')[0]})`);
  } else {
    const response = await page.goto(`${url}#device/3`, WAIT);
    if (!response || !response.ok()) throw new Error(`the page did not load: ${response && response.status()}`);
    const protocol = await page.evaluate(() => location.protocol);
    if (protocol !== 'https:') throw new Error(`loaded over ${protocol}`);
    const value = () => document.querySelector('tr[data-channel="30100"] td.value')?.textContent ?? '';
    await page.waitForFunction(() => /\d/.test(document.querySelector('tr[data-channel="30100"] td.value')?.textContent ?? ''), null, WAIT);
    const first = await page.evaluate(value);
    await page.waitForFunction((before) => {
      const now = document.querySelector('tr[data-channel="30100"] td.value')?.textContent ?? '';
      return /\d/.test(now) && now !== before;
    }, first, WAIT);
    console.log(`ok: loaded over https; Temp1 went from ${first} to ${await page.evaluate(value)}`);
  }
} catch (e) {
  failed = e.message;
} finally {
  if (context) await context.close();
  rmSync(profile, { recursive: true, force: true });
}
if (failed) {
  console.log(`FAILED: ${failed}`);
  process.exit(1);
}
