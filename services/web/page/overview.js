// The overview: every device of QVL.INI at once, whether it answers, how many of its
// channels are in alarm (by state) and stale, each leading to its device's view.
// From GET /api/overview; the router's and each device's state also feed the status.
import * as api from './api.js';
import { el, setText, clear } from './dom.js';
import { errorText } from './format.js';
import * as status from './status.js';

// tripped: alarms of a remote site whose bridge keeps no alarm states (the fleet view).
const STATES = ['unacknowledged', 'acknowledged', 'returned', 'shelved', 'tripped'];
const WORDS = { unacknowledged: 'unacknowledged', acknowledged: 'acknowledged', returned: 'returned, unacknowledged', shelved: 'shelved', tripped: 'tripped' };
const $ = (id) => document.getElementById(id);

let last = null;
const listeners = new Set();

// Called with each overview the server gives.
export function onOverview(listener) {
  listeners.add(listener);
}

export function latest() {
  return last;
}

export async function refresh() {
  let answer;
  try {
    answer = await asked();
  } catch (error) {
    status.server(error);
    const note = $('overview-note');
    setText(note, `overview: ${errorText(error)}`);
    note.className = 'bad';
    return null;
  }
  status.server(true);
  if (answer.router !== undefined) status.router(answer.router === false ? { source: 'router', text: routerText(answer) } : true);
  for (const d of answer.devices) status.device(d.device, d.online, d.error);
  last = answer;
  render(answer);
  for (const listener of listeners) listener(answer);
  return answer;
}

// The overview; from a server without one (905), what its device list tells: which
// devices answer, without counts.
let withoutOverview = false;
async function asked() {
  if (!withoutOverview) {
    try {
      return await api.get('/api/overview');
    } catch (error) {
      if (error.status !== 404 || error.code !== 905) throw error;
      withoutOverview = true;
    }
  }
  const list = (await api.get('/api/devices')).devices;
  return { time: Date.now(), devices: list.map((d) => ({ device: d.device, online: !d.error, error: d.error || null })) };
}

function routerText(answer) {
  const e = answer.devices.map((d) => d.error).find((x) => status.routerGone(x));
  return e ? e.text : 'the router does not answer';
}

function render(answer) {
  const list = $('overview');
  clear(list);
  const note = $('overview-note');
  setText(note, answer.devices.length ? `as of ${new Date(answer.time).toLocaleTimeString()}` : 'No device in QVL.INI.');
  note.className = '';
  for (const d of answer.devices) list.append(card(d));
  if (!performance.getEntriesByName('overview-shown').length) performance.mark('overview-shown');
}

// One device's card; href: where it leads (the fleet view's cards lead to a remote
// device), title: its heading.
export function card(d, href = `#device/${d.device}`, title = `Device ${d.device}`) {
  const a = d.alarms || {};
  const inAlarm = STATES.reduce((n, s) => n + (a[s] || 0), 0);
  const counts = el('ul', { class: 'counts' });
  for (const s of STATES) {
    if (a[s]) counts.append(el('li', { class: `state ${s}`, 'data-state': s }, `${a[s]} ${WORDS[s]}`));
  }
  if (!inAlarm) counts.append(el('li', { class: 'state normal' }, 'no alarm'));
  const facts = el('p', { class: 'facts' },
    el('span', { class: 'channels' }, `${d.channels ?? '?'} channels`), ' · ',
    el('span', { class: d.stale ? 'stale-count some' : 'stale-count' }, `${d.stale ?? '?'} stale`));
  if (!d.alarms) counts.replaceChildren(el('li', { class: 'state' }, 'alarms not known'));
  const kind = d.online === null || d.online === undefined ? 'unknown' : d.online ? 'online' : 'offline';
  return el('li', { class: `device-card ${kind}${inAlarm ? ' alarmed' : ''}`, 'data-device': d.device },
    el('a', { href, class: 'device-link' },
      el('span', { class: 'title' }, title),
      el('span', { class: `online ${kind}` }, kind === 'unknown' ? 'not asked yet' : kind)),
    d.error ? el('p', { class: 'error' }, d.error.text) : null,
    facts, counts);
}
