// The overview and the status against a lab with a second device whose program cannot
// start, then without its router:
//   node overview.mjs URL SCREENSHOT_DIR DOWN_DEVICE ROUTER_PID
// ROUTER_PID is stopped (SIGTERM) by the last steps.
import { join } from 'node:path';
import { BrowserRun, WAIT, check } from './browser.mjs';

const [url, shots, downArg, routerArg] = process.argv.slice(2);
const down = Number(downArg);
const routerPid = Number(routerArg);
const run = new BrowserRun(url, { allowedErrors: ['status of 502', 'status of 504'] });
const step = (name, body) => run.step(name, body);

try {
  const page = await run.start();
  const status = () => page.locator('#status').getAttribute('data-state');

  await step('the overview shows the lab device online and the other offline, with a banner', async () => {
    await page.goto(url);
    const up = page.locator('#overview li.device-card[data-device="3"]');
    const off = page.locator(`#overview li.device-card[data-device="${down}"]`);
    await up.locator('.online', { hasText: 'online' }).waitFor(WAIT);
    await off.locator('.online', { hasText: 'offline' }).waitFor(WAIT);
    check(await off.evaluate((e) => e.classList.contains('offline')), 'the offline card is not marked offline');
    check((await off.locator('.error').textContent()).length > 0, 'the offline card does not say why');
    check(/\d+ channels/.test(await up.locator('.channels').textContent()), 'the lab device has no channel count');
    await page.locator(`#banners .device-down[data-device="${down}"]`).waitFor(WAIT);
    await page.locator(`#devices a.device.offline[data-device="${down}"]`).waitFor(WAIT);
  });

  await step('an offline device leads to its view, which says it is down and never live', async () => {
    // A device that does not start is the device's trouble, not the router's: no
    // router banner may show, not even for a moment.
    await page.evaluate(() => {
      window.routerBanners = 0;
      new MutationObserver(() => {
        if (document.querySelector('#banners .router-down')) window.routerBanners++;
      }).observe(document.getElementById('banners'), { childList: true, subtree: true });
    });
    await page.locator(`#overview li.device-card[data-device="${down}"]`).click();
    await page.waitForURL(new RegExp(`#device/${down}$`), WAIT);
    await page.locator(`#banners .device-down[data-device="${down}"]`).waitFor(WAIT);
    await page.locator('#status[data-state="device"]', { hasText: `device ${down} down` }).waitFor(WAIT);
    await page.locator('#channels-note', { hasText: /\S/ }).waitFor(WAIT);
    check((await page.locator('#banners .device-down[data-device="3"]').count()) === 0, 'the lab device is said to be down');
    check(await page.evaluate(() => window.routerBanners) === 0, 'the router was said to be down');
    if (shots) await page.screenshot({ path: join(shots, 'device-down.png'), fullPage: true });
  });

  await step('the lab device\'s view is live, without a banner', async () => {
    await page.locator('#devices a.device[data-device="3"]').click();
    await page.waitForFunction(() => /\d/.test(document.querySelector('tr[data-channel="30100"] td.value .reading')?.textContent ?? ''), null, WAIT);
    await page.locator('#status[data-state="live"]', { hasText: 'live' }).waitFor(WAIT);
    check((await page.locator('#banners .banner').count()) === 0, 'a banner stays in the lab device\'s view');
  });

  await step('without the router a banner says so and the status is never live', async () => {
    check(routerPid > 0, 'no router to stop');
    // From here on the status must not say live: watched in the page, so that a live
    // shown for a moment between two checks is caught too.
    process.kill(routerPid, 'SIGTERM');
    await page.locator('#banners .router-down').waitFor(WAIT);
    await page.evaluate(() => {
      window.liveSeen = 0;
      new MutationObserver(() => {
        if (document.getElementById('status').dataset.state === 'live') window.liveSeen++;
      }).observe(document.getElementById('status'), { attributes: true, childList: true, characterData: true, subtree: true });
    });
    await page.locator('#status[data-state="router"]', { hasText: 'router down' }).waitFor(WAIT);
    if (shots) await page.screenshot({ path: join(shots, 'router-down.png'), fullPage: true });
    // Values turn stale: the router carries no read.
    await page.locator('tr[data-channel="30100"].stale td.value .age').waitFor(WAIT).catch(async (e) => {
      throw new Error(`${e.message.split('\n')[0]}; the row reads "${await page.locator('tr[data-channel="30100"]').textContent()}"`);
    });
    await page.locator('#devices a[data-view="overview"]').click();
    await page.locator('#banners .router-down').waitFor(WAIT);
    await page.locator('#status[data-state="router"]').waitFor(WAIT);
    // Two overviews later the status still is not live.
    const asked = await page.evaluate(() => new Promise((resolve) => {
      let n = 0;
      const seen = new PerformanceObserver((list) => {
        n += list.getEntries().filter((e) => e.name.includes('/api/overview')).length;
        if (n >= 2) resolve(n);
      });
      seen.observe({ type: 'resource' });
      setTimeout(() => resolve(n), 30000);
    }));
    check(asked >= 2, 'the overview was not asked again');
    check(await page.evaluate(() => window.liveSeen) === 0, 'the status said live without the router');
    check((await status()) === 'router', `the status is ${await status()}`);
  });

  await run.cleanPage();
} catch (error) {
  run.problems.push(`browser: ${error.message}`);
}
await run.finish();
