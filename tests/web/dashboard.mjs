// Browser checks of the dashboard in headless Chromium (Debian's, at /usr/bin/chromium),
// driven by playwright-core: node dashboard.mjs URL TOKEN SCREENSHOT_DIR [SIM_PID]
// SIM_PID is the lab's qvlsim, stopped for a while (SIGSTOP, then SIGCONT) so that its
// instruments fall silent. Exits 0 when every check passed; otherwise prints what
// failed and exits 1.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [url, token, shots, simArg] = process.argv.slice(2);
const simPid = Number(simArg);
const require = createRequire(join(process.env.QVL_WEB_NPM, 'package.json'));
const { chromium } = require('playwright-core');

const WAIT = { timeout: 30000 };
const profile = mkdtempSync(join(tmpdir(), 'qvlweb-chromium-'));
const problems = [];
let context;

function check(condition, what) {
  if (!condition) throw new Error(what);
}

async function step(name, body) {
  try {
    await body();
    console.log(`ok: ${name}`);
  } catch (error) {
    problems.push(`${name}: ${error.message}`);
    console.log(`FAILED: ${name}: ${error.message}`);
  }
}

try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1400, height: 1000 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  const page = context.pages()[0] || (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  // The refused write's 401 is expected; any other console error is not.
  page.on('console', (m) => { if (m.type() === 'error' && !m.text().includes('status of 401')) pageErrors.push(m.text()); });
  page.on('dialog', (d) => { pageErrors.push(`dialog opened: ${d.message()}`); d.dismiss(); });
  const offSite = [];
  page.on('request', (r) => { if (!r.url().startsWith(url) && !r.url().startsWith('data:')) offSite.push(r.url()); });

  const valueOf = (channel) => page.locator(`tr[data-channel="${channel}"] td.value`).textContent();

  await step('the page loads with the devices and their channels', async () => {
    await page.goto(url);
    await page.locator('button.device[data-device="3"]').waitFor(WAIT);
    await page.locator('tr[data-channel="30100"] td.name', { hasText: 'Temp1' }).waitFor(WAIT);
    await page.waitForFunction(() => /\d/.test(document.querySelector('tr[data-channel="30100"] td.value')?.textContent ?? ''), null, WAIT);
  });

  await step('live values change', async () => {
    const before = await valueOf('30100');
    await page.waitForFunction((b) => {
      const t = document.querySelector('tr[data-channel="30100"] td.value')?.textContent ?? '';
      return /\d/.test(t) && t !== b;
    }, before, WAIT);
  });

  await step('an alarm trips and is shown as tripped', async () => {
    await page.fill('#token', token);
    await page.dispatchEvent('#token', 'change');
    await page.fill('#console-line', 'DEFINE 30500 N=Warm T=H S=20 O=1 C=30100 E=1 R=0');
    await page.press('#console-line', 'Enter');
    await page.locator('#console-log li .outcome', { hasText: 'done' }).first().waitFor(WAIT);
    // The console reloads the channel list after a DEFINE; the new name shows it is done.
    await page.locator('tr[data-channel="30500"] td.name', { hasText: 'Warm' }).waitFor(WAIT);
    await page.locator('#alarms li.tripped', { hasText: 'Warm' }).waitFor(WAIT);
    await page.locator('tr[data-channel="30100"].tripped .alarm.high', { hasText: 'Warm' }).waitFor(WAIT);
  });

  await step('a write without the token is refused', async () => {
    await page.fill('#token', '');
    await page.dispatchEvent('#token', 'change');
    const row = page.locator('tr[data-channel="30302"]');
    await row.locator('td.write input').fill('55');
    await row.locator('td.write button').click();
    await row.locator('.note.bad', { hasText: 'token' }).waitFor(WAIT);
    check((await valueOf('30303')) !== '55', 'the value changed without the token');
  });

  await step('a write with the token changes a value', async () => {
    await page.fill('#token', token);
    await page.dispatchEvent('#token', 'change');
    const row = page.locator('tr[data-channel="30302"]');
    await row.locator('td.write input').fill('55');
    await row.locator('td.write button').click();
    await row.locator('.note.good', { hasText: 'written' }).waitFor(WAIT);
    await page.waitForFunction(() => document.querySelector('tr[data-channel="30303"] td.value')?.textContent === '55', null, WAIT);
  });

  await step('the trend chart shows what the recorder kept', async () => {
    await page.locator('tr[data-channel="30100"] input[type=checkbox]').check();
    await page.locator('#trend .u-legend', { hasText: 'Temp1 (degC)' }).waitFor(WAIT);
    if (shots) await page.screenshot({ path: join(shots, 'dashboard.png'), fullPage: true });
  });

  await step('markup from a device or a file is shown as text', async () => {
    await page.fill('#console-line', 'DEFINE 30101 U=<script>');
    await page.press('#console-line', 'Enter');
    await page.waitForFunction(() => document.querySelector('tr[data-channel="30101"] td.unit')?.textContent === '<script>', null, WAIT);
    await page.fill('#console-line', 'COMMENT <img src=x onerror=window.hacked=1>');
    await page.press('#console-line', 'Enter');
    await page.locator('#console-log li code', { hasText: '<img src=x' }).waitFor(WAIT);
    // The recorder's file names channel 30101 with markup; the chart's legend shows it.
    await page.locator('tr[data-channel="30101"] input[type=checkbox]').check();
    await page.locator('#trend .u-legend', { hasText: '<script>alert(1)</script>' }).waitFor(WAIT);
    const injected = await page.evaluate(() => ({
      scripts: document.querySelectorAll('main script, main img').length,
      hacked: window.hacked === 1,
    }));
    check(injected.scripts === 0, 'markup became elements');
    check(!injected.hacked, 'injected code ran');
  });

  await step('a value whose instrument falls silent turns stale, with its age and its marks subdued', async () => {
    check(simPid > 0, 'no instrument process to silence');
    const row = page.locator('tr[data-channel="30100"].stale');
    process.kill(simPid, 'SIGSTOP');
    try {
      await row.locator('td.value .age', { hasText: / ago$/ }).waitFor(WAIT);
      const first = await row.locator('td.value .age').textContent();
      await page.waitForFunction((f) => {
        const t = document.querySelector('tr[data-channel="30100"].stale td.value .age')?.textContent;
        return t !== undefined && t !== f;
      }, first, WAIT);
      // The alarm tripped above stays in sight, but not as a current one. (While the
      // other instruments' reads time out, a cycle may outlast the bound and the value,
      // still given by the device, come and go; a stale row is never a tripped one.)
      await row.locator('.alarm.was', { hasText: 'Warm' }).waitFor(WAIT);
      check((await page.locator('tr.stale.tripped, tr.stale .alarm:not(.was)').count()) === 0, 'a stale value is shown tripped');
      if (shots) await page.screenshot({ path: join(shots, 'dashboard-stale.png'), fullPage: true });
    } finally {
      process.kill(simPid, 'SIGCONT');
    }
    await page.locator('tr[data-channel="30100"]:not(.stale) td.value .reading').waitFor(WAIT);
    await page.locator('tr[data-channel="30100"].tripped .alarm.high', { hasText: 'Warm' }).waitFor(WAIT);
  });

  await step('nothing is loaded from another site and the page raised no error', async () => {
    check(offSite.length === 0, `requests elsewhere: ${offSite.join(' ')}`);
    check(pageErrors.length === 0, `errors: ${pageErrors.join(' | ')}`);
  });

  if (shots) {
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(shots, 'dashboard-markup.png'), fullPage: true });
  }
} catch (error) {
  problems.push(`browser: ${error.message}`);
} finally {
  if (context) await context.close();
  rmSync(profile, { recursive: true, force: true });
}

if (problems.length) {
  console.log(`${problems.length} check(s) failed`);
  process.exit(1);
}
console.log('all browser checks passed');
