// The fleet view with one site down: every site with its devices, the site whose
// bridge vanished marked offline with its devices, laid out without overlaps, and a
// live site's device leading to its channels.
//   node fleet.mjs URL SCREENSHOT_DIR UP_SITE DOWN_SITE
import { join } from 'node:path';
import { BrowserRun, WAIT, check, checkLayout } from './browser.mjs';

const [url, shots, up, down] = process.argv.slice(2);
// No local device and no router: the local overview's calls fail as they should.
const run = new BrowserRun(url, { allowedErrors: ['status of 502', 'status of 503', 'status of 504'] });
const step = (name, body) => run.step(name, body);

try {
  const page = await run.start();
  const site = (name) => page.locator(`#fleet section.site[data-site="${name}"]`);

  await step('the header leads to the fleet, which shows both sites, one of them down', async () => {
    await page.goto(url);
    await page.locator('#devices a[data-view="fleet"]').click();
    await page.waitForURL(/#fleet$/, WAIT);
    await site(up).locator('h3 .online', { hasText: 'online' }).waitFor(WAIT);
    await site(down).locator('h3 .online', { hasText: 'offline' }).waitFor(WAIT);
    check(await site(down).evaluate((e) => e.classList.contains('offline')), 'the down site is not marked offline');
    const downCard = site(down).locator('li.device-card[data-device="3"]');
    const upCard = site(up).locator('li.device-card[data-device="3"]');
    await downCard.waitFor(WAIT);
    check(await downCard.evaluate((e) => e.classList.contains('offline')), 'the down site\'s device is not offline');
    check(await upCard.evaluate((e) => e.classList.contains('online')), 'the live site\'s device is not online');
    check(/^\d+ channels$/.test(await upCard.locator('.channels').textContent()), 'the live device has no channel count');
    check(/^\d+ stale$/.test(await upCard.locator('.stale-count').textContent()), 'the live device has no stale count');
    check((await page.locator('#fleet-note').textContent()).includes('1 not online'), 'the note does not count the down site');
    check(await page.locator('#overview-view').isHidden(), 'the local overview shows beside the fleet');
  });

  await step('the fleet is laid out without overlaps, wide and narrow', async () => {
    await checkLayout(page, 400, shots, 'fleet-400.png');
    await checkLayout(page, 1400, shots, 'fleet.png');
  });

  await step('a live site\'s device shows its channels and alarms as its bridge published them', async () => {
    await site(up).locator('li.device-card[data-device="3"] a.device-link').click();
    await page.waitForURL(new RegExp(`#fleet/${up}/3$`), WAIT);
    await page.locator('#fleet-device-title', { hasText: `${up}: device 3` }).waitFor(WAIT);
    await page.locator('#fleet-channels tr[data-channel="Weight"]').waitFor(WAIT);
    check(/\d/.test(await page.locator('#fleet-channels tr[data-channel="Weight"] td.value').textContent()),
      'the remote value is not shown');
    await page.locator('#fleet-alarms li').first().waitFor(WAIT);
    check(await page.locator('#fleet-view').isHidden(), 'the fleet overview shows beside the device');
    await checkLayout(page, 1400, shots, 'fleet-device.png');
  });

  await run.cleanPage();
} catch (error) {
  run.problems.push(`browser: ${error.message}`);
}
await run.finish();
