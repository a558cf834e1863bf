// The dashboard's main flow in headless Chromium against the example lab:
//   node dashboard.mjs URL TOKEN SCREENSHOT_DIR SIM_PID STALE_MS
// TOKEN is an engineer's. SIM_PID is the lab's qvlsim, stopped for a while (SIGSTOP,
// then SIGCONT) so that its instruments fall silent; STALE_MS the lab's stale bound.
// Prints each check and the times measured; exits 0 when every check passed.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { BrowserRun, WAIT, check, checkLayout, markTime } from './browser.mjs';

const [url, token, shots, simArg, staleArg] = process.argv.slice(2);
const simPid = Number(simArg);
const staleMs = Number(staleArg);
// The write refused for want of a role is disabled on the page; nothing answers 401.
const run = new BrowserRun(url);

try {
  const page = await run.start();
  const valueOf = (channel) => page.locator(`tr[data-channel="${channel}"] td.value`).textContent();
  const hasDigit = (channel) => page.waitForFunction((c) => /\d/.test(document.querySelector(`tr[data-channel="${c}"] td.value .reading`)?.textContent ?? ''), channel, WAIT);
  const setToken = async (t) => {
    await page.fill('#token', t);
    await page.dispatchEvent('#token', 'change');
  };
  const send = async (line) => {
    await page.fill('#console-line', line);
    await page.press('#console-line', 'Enter');
  };

  // The time to the first value is measured, not judged: the page shows the values
  // the stream's first frames carry, without waiting for the channel list.
  await step('a device opened by its address shows its values', async () => {
    await page.goto(`${url}#device/3`);
    await hasDigit('30100');
    const cold = await markTime(page, 'first-value');
    await page.reload();
    await hasDigit('30100');
    const warm = await markTime(page, 'first-value');
    console.log(`time to the first value: ${cold} ms on the first visit, ${warm} ms on the next (channel list kept)`);
  });

  await step('the overview is the landing view and leads to the device', async () => {
    await page.goto(url);
    const card = page.locator('#overview li.device-card[data-device="3"]');
    await card.locator('.online', { hasText: 'online' }).waitFor(WAIT);
    console.log(`time to the overview: ${await markTime(page, 'overview-shown')} ms`);
    await page.locator('#status[data-state="live"]').waitFor(WAIT);
    await card.click();
    await page.waitForURL(/#device\/3$/, WAIT);
    await page.locator('tr[data-channel="30100"] td.name', { hasText: 'Temp1' }).waitFor(WAIT);
    await hasDigit('30100');
    await page.locator('#devices a.selected[data-device="3"]').waitFor(WAIT);
  });

  await step('live values change and the status says live', async () => {
    const before = await valueOf('30100');
    await page.waitForFunction((b) => {
      const t = document.querySelector('tr[data-channel="30100"] td.value')?.textContent ?? '';
      return /\d/.test(t) && t !== b;
    }, before, WAIT);
    await page.locator('#status[data-state="live"]', { hasText: 'live' }).waitFor(WAIT);
  });

  await step('without a token the page names the viewer role and holds back writes and commands', async () => {
    await setToken('');
    await page.locator('#who', { hasText: 'viewer' }).waitFor(WAIT);
    const write = page.locator('tr[data-channel="30302"] td.write button');
    await page.waitForFunction(() => document.querySelector('tr[data-channel="30302"] td.write button')?.disabled === true, null, WAIT);
    check(/operator/.test(await write.getAttribute('title')), 'the disabled write does not name the role it needs');
    check(await page.locator('#console-send').isDisabled(), 'the console is open to a viewer');
    await page.locator('#console-section [data-needs-note="engineer"]', { hasText: 'engineer' }).waitFor(WAIT);
  });

  await step('an engineer\'s token opens writes and the console, and an alarm trips', async () => {
    await setToken(token);
    await page.locator('#who', { hasText: 'engineer' }).waitFor(WAIT);
    check(!(await page.locator('#console-send').isDisabled()), 'the console stays closed to an engineer');
    await send('DEFINE 30500 N=Warm T=H S=20 O=1 C=30100 E=1 R=0');
    await page.locator('#console-log li .outcome', { hasText: 'done' }).first().waitFor(WAIT);
    // The console reloads the channel list after a DEFINE; the new name shows it is done.
    await page.locator('tr[data-channel="30500"] td.name', { hasText: 'Warm' }).waitFor(WAIT);
    await page.locator('#tripped .tripped-names', { hasText: 'Warm' }).waitFor(WAIT);
    await page.locator('tr[data-channel="30100"].tripped .alarm.high', { hasText: 'Warm' }).waitFor(WAIT);
    await page.locator('#alarm-table tr.alarm-row[data-alarm="Warm"] .state.unacknowledged', { hasText: 'unacknowledged' }).waitFor(WAIT);
  });

  await step('a write with the token changes a value', async () => {
    const row = page.locator('tr[data-channel="30302"]');
    await row.locator('td.write input').fill('55');
    await row.locator('td.write button').click();
    await row.locator('.note.good', { hasText: 'written' }).waitFor(WAIT);
    await page.waitForFunction(() => document.querySelector('tr[data-channel="30303"] td.value .reading')?.textContent === '55', null, WAIT);
  });

  await step('a disabled channel is hidden until asked for', async () => {
    await send('DEFINE 30101 E=0');
    const row = page.locator('tr[data-channel="30101"]');
    await page.locator('tr.disabled[data-channel="30101"]').waitFor({ state: 'attached', ...WAIT });
    check(!(await row.isVisible()), 'a disabled channel is shown');
    await page.check('#show-disabled');
    await row.locator('td.name', { hasText: 'disabled' }).waitFor(WAIT);
    await page.uncheck('#show-disabled');
    await row.waitFor({ state: 'hidden', ...WAIT });
    await send('DEFINE 30101 E=1');
    await page.locator('tr[data-channel="30101"]:not(.disabled)').waitFor(WAIT);
  });

  await step('the trend shows what the recorder kept, over the range picked, as wide as its box', async () => {
    await page.locator('tr[data-channel="30100"] input[type=checkbox]').check();
    await page.locator('#trend .u-legend', { hasText: 'Temp1 (degC)' }).waitFor(WAIT);
    await page.selectOption('#trend-range', '15m');
    await page.locator('#trend-note', { hasText: ' to ' }).waitFor(WAIT);
    await page.selectOption('#trend-range', 'custom');
    const now = Date.now();
    const local = (ms) => new Date(ms - new Date(ms).getTimezoneOffset() * 60000).toISOString().slice(0, 16);
    await page.fill('#trend-from', local(now - 5 * 60000));
    await page.fill('#trend-to', local(now + 60000));
    await page.click('#trend-custom button[type=submit]');
    await page.locator('#trend .u-legend', { hasText: 'Temp1 (degC)' }).waitFor(WAIT);
    const fits = () => page.waitForFunction(() => {
      const box = document.getElementById('trend');
      const plot = box.querySelector('.uplot');
      return plot && Math.abs(plot.getBoundingClientRect().width - box.clientWidth) <= 2;
    }, null, WAIT);
    await fits();
    const wide = await page.evaluate(() => document.querySelector('#trend .uplot').getBoundingClientRect().width);
    await page.setViewportSize({ width: 700, height: 1000 });
    await fits();
    const narrow = await page.evaluate(() => document.querySelector('#trend .uplot').getBoundingClientRect().width);
    check(narrow < wide, `the chart did not follow its box (${wide} px, then ${narrow} px)`);
    await page.setViewportSize({ width: 1400, height: 1000 });
    await fits();
  });

  await step('markup from a device or a file is shown as text', async () => {
    await send('DEFINE 30101 U=<script>');
    await page.waitForFunction(() => document.querySelector('tr[data-channel="30101"] td.unit')?.textContent === '<script>', null, WAIT);
    await send('COMMENT <img src=x onerror=window.hacked=1>');
    await page.locator('#console-log li code', { hasText: '<img src=x' }).waitFor(WAIT);
    // The recorder's file names channel 30101 with markup; the chart's legend shows it.
    await page.locator('tr[data-channel="30101"] input[type=checkbox]').check();
    await page.locator('#trend .u-legend', { hasText: '<script>alert("x, y")</script>' }).waitFor(WAIT);
    const injected = await page.evaluate(() => ({
      scripts: document.querySelectorAll('main script, main img').length,
      hacked: window.hacked === 1,
    }));
    check(injected.scripts === 0, 'markup became elements');
    check(!injected.hacked, 'injected code ran');
  });

  await step('the shown range exports as CSV with ISO times, ms and one quoted column per series', async () => {
    const shown = await page.evaluate(async () => {
      const params = new URLSearchParams({ device: '3', channels: '30100,30101', from: '0', to: String(Date.now()), points: '600' });
      return (await (await fetch(`/api/trends?${params}`)).json()).series.map((s) => s.points.length);
    });
    check(shown.length === 2, 'the recorder does not hold both series');
    const [download] = await Promise.all([page.waitForEvent('download', WAIT), page.click('#trend-export')]);
    check(/^qvl-device3-.*\.csv$/.test(download.suggestedFilename()), `file named ${download.suggestedFilename()}`);
    const text = readFileSync(await download.path(), 'utf8');
    check(text.endsWith('\r\n'), 'lines do not end in CRLF');
    const lines = text.slice(0, -2).split('\r\n');
    check(lines[0] === '"time","ms","30100 Temp1 (degC)","30101 <script>alert(""x, y"")</script> (<b>)"', `header ${lines[0]}`);
    check(lines.length > 10, `only ${lines.length - 1} rows`);
    let previous = 0;
    let cells = 0;
    for (const line of lines.slice(1)) {
      const [iso, ms, a, b, ...rest] = line.split(',');
      check(rest.length === 0 && b !== undefined, `row ${line}`);
      check(new Date(Number(ms)).toISOString() === iso, `time ${iso} is not ${ms} ms`);
      check(Number(ms) > previous, 'rows out of order');
      previous = Number(ms);
      for (const v of [a, b]) if (v !== '') { check(Number.isFinite(Number(v)), `value ${v}`); cells++; }
    }
    check(cells > lines.length - 1, 'the rows carry one series only');
  });

  await step('a value whose instrument falls silent turns stale, with its age and its marks subdued', async () => {
    check(simPid > 0, 'no instrument process to silence');
    const row = page.locator('tr[data-channel="30100"].stale');
    const stopped = Date.now();
    process.kill(simPid, 'SIGSTOP');
    try {
      await row.locator('td.value .age', { hasText: / ago$/ }).waitFor(WAIT);
      console.log(`stale mark shown ${Date.now() - stopped} ms after the instruments fell silent (bound ${staleMs} ms, poll 250 ms)`);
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

  await step('the device view fits 1400 px and 400 px without overlaps or a sideways scroll', async () => {
    await checkLayout(page, 1400, shots, 'dashboard.png');
    await checkLayout(page, 400, shots, 'dashboard-400.png');
    await checkLayout(page, 360, shots, 'dashboard-360.png');
  });

  await step('the overview fits 1400 px and 400 px without overlaps or a sideways scroll', async () => {
    await page.goto(url);
    await page.locator('#overview li.device-card[data-device="3"]').waitFor(WAIT);
    await checkLayout(page, 1400, shots, 'overview.png');
    await checkLayout(page, 400, shots, 'overview-400.png');
    await page.setViewportSize({ width: 1400, height: 1000 });
  });

  await run.cleanPage();
} catch (error) {
  run.problems.push(`browser: ${error.message}`);
}
await run.finish();

async function step(name, body) {
  await run.step(name, body);
}
