// The fleet view: every site the broker carries (qvlweb --fleet), each with its devices
// as the overview shows local ones (the same cards), and one remote device's channels
// and alarms as its site's bridge published them. From GET /api/fleet and
// GET /api/fleet/<site>/<device>; a server without the fleet view says "fleet": false,
// and the page then shows no fleet at all. Everything from a site goes in as text.
import * as api from './api.js';
import { el, setText, clear } from './dom.js';
import { errorText } from './format.js';
import { card } from './overview.js';

const $ = (id) => document.getElementById(id);

let available = null; // null: not asked yet
const listeners = new Set();

// Called once it is known whether the server shows a fleet.
export function onAvailable(listener) {
  listeners.add(listener);
}

export function isAvailable() {
  return available === true;
}

function known(value) {
  if (available === value) return;
  available = value;
  for (const listener of listeners) listener(value);
}

function onlineWord(online) {
  return online === true ? 'online' : online === false ? 'offline' : 'unknown';
}

// The fleet overview; false when the server has no fleet view.
export async function refresh() {
  let answer;
  try {
    answer = await api.get('/api/fleet');
  } catch (error) {
    const note = $('fleet-note');
    setText(note, `fleet: ${errorText(error)}`);
    note.className = 'bad';
    return null;
  }
  if (answer.fleet === false) {
    known(false);
    return false;
  }
  known(true);
  render(answer);
  return answer;
}

function render(answer) {
  const list = $('fleet');
  clear(list);
  const note = $('fleet-note');
  const down = answer.sites.filter((s) => s.online !== true).length;
  setText(note, answer.broker === false ? 'the broker cannot be reached'
    : `${answer.sites.length} sites, ${down} not online, as of ${new Date(answer.time).toLocaleTimeString()}`);
  note.className = answer.broker === false ? 'bad' : '';
  for (const s of answer.sites) {
    const kind = onlineWord(s.online);
    const cards = el('ul', { class: 'cards' });
    for (const d of s.devices) {
      const shown = { ...d, error: d.error ? { text: d.error } : null };
      cards.append(card(shown, `#fleet/${encodeURIComponent(s.site)}/${d.device}`, `Device ${d.device}`));
    }
    if (!s.devices.length) cards.append(el('li', { class: 'state' }, 'no device published'));
    list.append(el('section', { class: `site ${kind}`, 'data-site': s.site },
      el('h3', {}, el('span', { class: 'site-name' }, s.site), ' ', el('span', { class: `online ${kind}` }, kind)),
      cards));
  }
  if (!performance.getEntriesByName('fleet-shown').length) performance.mark('fleet-shown');
}

// One remote device: its channels and alarms.
export async function openDevice(site, device) {
  setText($('fleet-device-title'), `${site}: device ${device}`);
  const note = $('fleet-device-note');
  let d;
  try {
    d = await api.get(`/api/fleet/${encodeURIComponent(site)}/${device}`);
  } catch (error) {
    setText(note, errorText(error));
    note.className = 'bad';
    clear($('fleet-channels'));
    clear($('fleet-alarms'));
    return;
  }
  const kind = onlineWord(d.online);
  setText(note, d.error ? `${kind}: ${d.error}` : kind);
  note.className = `online ${kind}`;
  const rows = $('fleet-channels');
  clear(rows);
  for (const c of d.channels) {
    const value = c.value === null || c.value === undefined ? (c.error || 'no value') : String(c.value);
    rows.append(el('tr', { class: c.stale ? 'stale' : '', 'data-channel': c.channel },
      el('td', {}, c.channel), el('td', { class: 'value' }, value), el('td', {}, c.unit || ''),
      el('td', {}, c.time ? new Date(c.time).toLocaleTimeString() : ''), el('td', {}, c.stale ? 'stale' : '')));
  }
  const alarms = $('fleet-alarms');
  clear(alarms);
  for (const a of d.alarms) {
    const state = a.alarm || a.state || 'unknown';
    alarms.append(el('li', { class: `state ${state}`, 'data-alarm': a.topic },
      `${a.name || a.topic}: ${state}${a.alarm && a.state ? ` (${a.state})` : ''}`));
  }
  if (!d.alarms.length) alarms.append(el('li', { class: 'state normal' }, 'no alarm'));
}
