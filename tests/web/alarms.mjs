// The alarm panel's flows in headless Chromium against the example lab, on a high
// alarm of the Modbus unit's set point read back (30303), which the page trips and
// clears by writing the set point (30302):
//   node alarms.mjs URL SCREENSHOT_DIR ENGINEER_TOKEN OPERATOR_TOKEN VIEWER_TOKEN
import { join } from 'node:path';
import { BrowserRun, WAIT, check, checkLayout } from './browser.mjs';

const [url, shots, engineer, operator, viewer] = process.argv.slice(2);
// The viewer's refused write answers 403: the browser logs it.
const run = new BrowserRun(url, { allowedErrors: ['status of 403'] });
const step = (name, body) => run.step(name, body);

try {
  const page = await run.start();
  const setToken = async (t, role) => {
    await page.fill('#token', t);
    await page.dispatchEvent('#token', 'change');
    await page.locator('#who', { hasText: `(${role})` }).waitFor(WAIT);
  };
  const write = async (value) => {
    const row = page.locator('tr[data-channel="30302"]');
    await row.locator('td.write input').fill(String(value));
    await row.locator('td.write button').click();
    await row.locator('.note.good', { hasText: 'written' }).waitFor(WAIT);
    await page.waitForFunction((v) => document.querySelector('tr[data-channel="30303"] td.value .reading')?.textContent === v, String(value), WAIT);
  };
  const alarm = page.locator('#alarm-table tr.alarm-row[data-alarm="Hot"]');
  const inState = (state) => page.locator(`#alarm-table tr.alarm-row[data-alarm="Hot"][data-state="${state}"]`).waitFor(WAIT);
  const journal = (event, text) => page.locator(`#journal tr[data-event="${event}"][data-alarm="Hot"]`, text ? { hasText: text } : {}).first().waitFor(WAIT);
  // Opens the action form of the alarm, fills it and confirms.
  const act = async (action, comment, minutes) => {
    await alarm.locator(`button[data-action="${action}"]`).click();
    await page.locator(`#alarm-action[data-action="${action}"]`).waitFor(WAIT);
    if (minutes !== undefined) {
      await page.selectOption('#shelve-for', 'other');
      await page.fill('#shelve-minutes', String(minutes));
    }
    await page.fill('#alarm-comment', comment);
    await page.click('#alarm-confirm');
    await page.locator('#alarm-action').waitFor({ state: 'hidden', ...WAIT });
  };

  await step('an engineer defines a high alarm on the set point read back', async () => {
    await page.goto(`${url}#device/3`);
    await setToken(engineer, 'engineer');
    await page.fill('#console-line', 'DEFINE 30510 T=H S=50 O=40 C=30303 E=1 R=0 N=Hot');
    await page.press('#console-line', 'Enter');
    await page.locator('#console-log li .outcome', { hasText: 'done' }).first().waitFor(WAIT);
    await page.locator('tr[data-channel="30510"] td.name', { hasText: 'Hot' }).waitFor(WAIT);
  });

  await step('an operator\'s write trips it: unacknowledged, in words, with value, limit and since', async () => {
    await setToken(operator, 'operator');
    check(await page.locator('#console-send').isDisabled(), 'the console is open to an operator');
    await write(20);
    await write(60);
    await inState('unacknowledged');
    check((await alarm.locator('.state').textContent()) === 'unacknowledged', 'the state is not in words');
    const cells = await alarm.locator('td').allTextContents();
    check(cells.some((c) => c === '50'), `no limit 50 in ${cells.join(' | ')}`);
    check(cells.some((c) => /\d:\d\d/.test(c)), `no time in ${cells.join(' | ')}`);
    await journal('trip');
  });

  await step('acknowledging it keeps the comment and the user in the journal', async () => {
    await act('acknowledge', 'seen on the page');
    await inState('acknowledged');
    await journal('acknowledge', 'seen on the page');
    check(/lab-operator/.test(await page.locator('#journal tr[data-event="acknowledge"][data-alarm="Hot"]').first().textContent()), 'the journal does not name the user');
    await write(20);
    await journal('clear');
    await alarm.waitFor({ state: 'detached', ...WAIT });
  });

  await step('a shelved alarm comes back by itself when its time is up', async () => {
    await write(60);
    await inState('unacknowledged');
    await act('shelve', 'a short look', 0.1);
    await inState('shelved');
    await alarm.locator('.until').waitFor(WAIT);
    await journal('shelve', 'a short look');
    await journal('expire');
    await inState('unacknowledged');
  });

  await step('shelving is bounded by the server\'s longest time, and unshelving returns the alarm', async () => {
    await alarm.locator('button[data-action="shelve"]').click();
    const max = Number(await page.locator('#shelve-minutes').getAttribute('max'));
    check(max > 0, 'no longest time');
    const choices = await page.locator('#shelve-for option').evaluateAll((o) => o.map((x) => x.value).filter((v) => v !== 'other').map(Number));
    check(choices.length > 0 && choices.every((m) => m <= max), `choices ${choices} beyond ${max}`);
    await page.selectOption('#shelve-for', 'other');
    await page.fill('#shelve-minutes', String(max + 1));
    await page.click('#alarm-confirm');
    await page.locator('#alarm-action-note.bad', { hasText: 'at most' }).waitFor(WAIT);
    await page.click('#alarm-cancel');
    await act('shelve', 'maintenance', 30);
    await inState('shelved');
    await act('unshelve', 'back to work');
    await inState('unacknowledged');
    await journal('unshelve', 'back to work');
  });

  await step('the alarm panel fits 400 px and 1400 px', async () => {
    await checkLayout(page, 400, shots, 'alarms-400.png');
    await checkLayout(page, 1400, shots, 'alarms.png');
  });

  await step('a viewer sees the alarm but may not act, and a write is refused naming the role', async () => {
    await setToken(viewer, 'viewer');
    const ack = alarm.locator('button[data-action="acknowledge"]');
    await page.waitForFunction(() => document.querySelector('#alarm-table tr[data-alarm="Hot"] button[data-action="acknowledge"]')?.disabled === true, null, WAIT);
    check(/operator/.test(await ack.getAttribute('title')), 'the disabled button does not name the role it needs');
    const button = page.locator('tr[data-channel="30302"] td.write button');
    check(await button.isDisabled(), 'a viewer may write');
    // A page whose role is out of date (a token demoted meanwhile) still sends: the
    // server refuses and the page says which role it takes.
    await page.locator('tr[data-channel="30302"] td.write input').fill('70');
    await button.evaluate((b) => {
      b.disabled = false;
      b.click();
    });
    await page.locator('tr[data-channel="30302"] .note.bad', { hasText: 'operator' }).waitFor(WAIT);
    check(!/70/.test(await page.locator('tr[data-channel="30303"] td.value').textContent()), 'the refused write was written');
  });

  await step('the operator clears the alarm again', async () => {
    await setToken(operator, 'operator');
    await write(20);
  });

  await run.cleanPage();
} catch (error) {
  run.problems.push(`browser: ${error.message}`);
}
await run.finish();
