// What the dashboard's browser checks share: Debian's headless Chromium driven by
// playwright-core (from the page's npm install, QVL_WEB_NPM), checks run as named steps
// that report and go on, the page's errors and off-site requests collected, and the
// layout judged from element geometry.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const require = createRequire(join(process.env.QVL_WEB_NPM, 'package.json'));
const { chromium } = require('playwright-core');

export const WAIT = { timeout: 30000 };

export function check(condition, what) {
  if (!condition) throw new Error(what);
}

// One browser, its steps and what went wrong. allowedErrors: console errors expected
// (a refused call's status).
export class BrowserRun {
  constructor(url, { allowedErrors = [] } = {}) {
    this.url = url;
    this.allowedErrors = allowedErrors;
    this.problems = [];
    this.pageErrors = [];
    this.offSite = [];
    this.profile = mkdtempSync(join(tmpdir(), 'qvlweb-chromium-'));
    this.context = null;
  }

  async start(viewport = { width: 1400, height: 1000 }) {
    this.context = await chromium.launchPersistentContext(this.profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      viewport,
      acceptDownloads: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--no-first-run'],
    });
    this.page = this.context.pages()[0] || (await this.context.newPage());
    this.watch(this.page);
    return this.page;
  }

  watch(page) {
    page.on('pageerror', (e) => this.pageErrors.push(e.message));
    page.on('console', (m) => {
      if (m.type() === 'error' && !this.allowedErrors.some((a) => m.text().includes(a))) this.pageErrors.push(m.text());
    });
    page.on('dialog', (d) => { this.pageErrors.push(`dialog opened: ${d.message()}`); d.dismiss(); });
    page.on('request', (r) => {
      const u = r.url();
      if (!u.startsWith(this.url) && !u.startsWith('data:') && !u.startsWith('blob:')) this.offSite.push(u);
    });
  }

  async step(name, body) {
    try {
      await body();
      console.log(`ok: ${name}`);
    } catch (error) {
      this.problems.push(`${name}: ${error.message}`);
      console.log(`FAILED: ${name}: ${error.message}`);
    }
  }

  // The checks every flow ends with.
  async cleanPage() {
    await this.step('nothing is loaded from another site and the page raised no error', async () => {
      check(this.offSite.length === 0, `requests elsewhere: ${this.offSite.join(' ')}`);
      check(this.pageErrors.length === 0, `errors: ${this.pageErrors.join(' | ')}`);
    });
  }

  // Closes the browser and exits: 0 when every step passed.
  async finish() {
    if (this.context) await this.context.close().catch(() => {});
    rmSync(this.profile, { recursive: true, force: true });
    if (this.problems.length) {
      console.log(`${this.problems.length} check(s) failed`);
      process.exit(1);
    }
    console.log('all browser checks passed');
    process.exit(0);
  }
}

// Overlapping siblings among the page's visible parts: header items, views, sections,
// cards, controls, table cells and buttons, each compared with the visible elements of
// the same parent. Returns descriptions of the pairs that overlap by more than a pixel
// each way, and whether the page scrolls sideways.
export async function layoutFaults(page) {
  return page.evaluate(() => {
    const groups = ['header > *', '#devices > *', '.user > *', '#banners > *', 'main > .view', '#device-view > section',
      '#overview > li', '.device-card > *', '.counts > *', 'section > *', '.controls > *', '.controls form > *',
      'tr > td', 'tr > th', 'td > *', 'td.write form > *', 'td.actions > *', '#alarm-action > *', '#shelve-fields > *',
      '#console-form > *', 'tbody > tr'];
    const visible = (e) => {
      const s = getComputedStyle(e);
      const r = e.getBoundingClientRect();
      return s.display !== 'none' && s.visibility !== 'hidden' && r.width > 0 && r.height > 0;
    };
    const name = (e) => `${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ''}${e.className && typeof e.className === 'string' ? `.${e.className.trim().split(/\s+/).join('.')}` : ''}`;
    const byParent = new Map();
    for (const selector of groups) {
      for (const e of document.querySelectorAll(selector)) {
        if (!visible(e)) continue;
        const list = byParent.get(e.parentElement) || new Set();
        list.add(e);
        byParent.set(e.parentElement, list);
      }
    }
    // Each element as its boxes: a wrapped inline element has one per line, and its
    // bounding box would cover lines it does not touch.
    const boxes = (e) => [...e.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
    const faults = [];
    for (const [parent, set] of byParent) {
      const list = [...set].map((e) => [e, boxes(e)]);
      for (let i = 0; i < list.length; i++) {
        for (let j = i + 1; j < list.length; j++) {
          for (const a of list[i][1]) {
            const b = list[j][1].find((r) => Math.min(a.right, r.right) - Math.max(a.left, r.left) > 1
              && Math.min(a.bottom, r.bottom) - Math.max(a.top, r.top) > 1);
            if (b) {
              const x = Math.min(a.right, b.right) - Math.max(a.left, b.left);
              const y = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
              faults.push(`${name(list[i][0])} and ${name(list[j][0])} in ${name(parent)} overlap by ${Math.round(x)}x${Math.round(y)} px`);
              break;
            }
          }
        }
      }
    }
    const scroller = document.scrollingElement;
    return { faults, scrollWidth: scroller.scrollWidth, innerWidth: window.innerWidth };
  });
}

// Checks the layout at a width, with a screenshot into shots (when given) as name.
export async function checkLayout(page, width, shots, name) {
  await page.setViewportSize({ width, height: 900 });
  // A frame for the layout to settle at the new width (a resize observer, the chart).
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const { faults, scrollWidth, innerWidth } = await layoutFaults(page);
  if (shots) await page.screenshot({ path: join(shots, name), fullPage: true });
  check(faults.length === 0, `at ${width} px: ${faults.slice(0, 8).join('; ')}`);
  if (width <= 400) check(scrollWidth <= innerWidth, `at ${width} px the page scrolls sideways (${scrollWidth} > ${innerWidth})`);
}

// Ms from the navigation's start to a mark the page set (null when it has not).
export async function markTime(page, mark) {
  return page.evaluate((m) => {
    const e = performance.getEntriesByName(m)[0];
    return e ? Math.round(e.startTime) : null;
  }, mark);
}
