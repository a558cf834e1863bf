// The channel table of one device: live values from the event stream, stale ones
// greyed with their age, alarm marks, writes, and the ticks that choose the trend's
// channels. Disabled channels (E=0) are hidden unless the user asks for them.
import * as api from './api.js';
import { el, setText, clear } from './dom.js';
import { ageText, errorText } from './format.js';
import * as session from './session.js';

const MAX_WATCHED = 64;
const CACHE_KEY = 'qvlweb.channels.';
const $ = (id) => document.getElementById(id);

const table = {
  device: null,
  channels: [],
  rows: new Map(), // full number -> { row, value, alarms }
  ticked: new Set(),
  onTick: () => {},
};

// The channel list last seen of a device (kept in the browser), so that the view and
// its stream start at once when it opens again; null when none was seen.
export function cached(device) {
  try {
    const list = JSON.parse(localStorage.getItem(CACHE_KEY + device) || 'null');
    return Array.isArray(list) ? list : null;
  } catch {
    return null;
  }
}

function keep(device, list) {
  try {
    localStorage.setItem(CACHE_KEY + device, JSON.stringify(list));
  } catch {
    // A full or refused storage only costs the quick start.
  }
}

export async function fetchList(device, refresh = false) {
  const answer = await api.get(`/api/devices/${device}/channels`, refresh ? { refresh: '1' } : {});
  keep(device, answer.channels);
  return answer.channels;
}

// The channels the stream watches: readable, enabled, and listed without a failure.
export function watched(list) {
  return list.filter((c) => c.readable && c.enabled && c.outcome === 0).slice(0, MAX_WATCHED).map((c) => c.number);
}

export function onTick(listener) {
  table.onTick = listener;
}

export function ticked() {
  return [...table.ticked];
}

export function open(device) {
  if (table.device !== device) table.ticked.clear();
  table.device = device;
  table.channels = [];
  clear($('channels').tBodies[0]);
  table.rows.clear();
  setText($('channels-note'), '');
}

export function note(text, kind = '') {
  const n = $('channels-note');
  setText(n, text);
  n.className = kind;
}

// (Re)builds the rows from a channel list; values already shown stay.
export function show(list) {
  table.channels = list;
  const body = $('channels').tBodies[0];
  // What the user was typing survives a reload of the list.
  const typed = new Map();
  for (const input of body.querySelectorAll('td.write input'))
    if (input.value !== '') typed.set(input.closest('tr').dataset.channel, input.value);
  const before = new Map(table.rows);
  clear(body);
  table.rows.clear();
  for (const c of list) {
    const parts = makeRow(c, typed.get(c.number));
    const old = before.get(c.number);
    if (old) {
      parts.lastValue = old.lastValue;
      if (old.last) showValue(old.last, parts);
    }
    body.append(parts.row);
    table.rows.set(c.number, parts);
  }
  countHidden();
  session.apply(body);
}

function cell(label, attributes, ...children) {
  return el('td', { ...attributes, 'data-label': label }, ...children);
}

function makeRow(c, typed) {
  const value = cell('Value', { class: 'value' });
  const alarms = cell('Alarms', { class: 'alarms' });
  const tick = el('input', { type: 'checkbox', 'aria-label': `trend ${c.number}` });
  tick.checked = table.ticked.has(c.number);
  tick.addEventListener('change', () => {
    if (tick.checked) table.ticked.add(c.number);
    else table.ticked.delete(c.number);
    table.onTick(ticked());
  });
  const write = cell('Write', { class: 'write' });
  if (c.writable) write.append(writeForm(c, typed));
  const row = el('tr', { 'data-channel': c.number, class: c.enabled === false ? 'disabled' : '' },
    cell('Trend', { class: 'tick' }, tick), cell('Channel', { class: 'number' }, c.number),
    cell('Name', { class: 'name' }, c.name, c.enabled === false ? el('small', { class: 'off' }, ' (disabled)') : null), value, cell('Unit', { class: 'unit' }, c.unit),
    cell('Mode', { class: 'mode' }, c.mode), alarms, write);
  if (c.outcome) {
    setText(value, c.text || `code ${c.outcome}`);
    value.className = 'value failed';
  }
  return { row, value, alarms, last: null, lastValue: null };
}

// Disabled rows are in the table but hidden (CSS) unless the box is ticked.
function countHidden() {
  const n = table.channels.filter((c) => c.enabled === false).length;
  setText($('disabled-count'), n ? `(${n})` : '(none)');
}

export function startToggle() {
  const box = $('show-disabled');
  box.checked = sessionStorage.getItem('qvlweb.showDisabled') === '1';
  $('channels').classList.toggle('show-disabled', box.checked);
  box.addEventListener('change', () => {
    $('channels').classList.toggle('show-disabled', box.checked);
    sessionStorage.setItem('qvlweb.showDisabled', box.checked ? '1' : '0');
  });
}

function writeForm(c, typed) {
  const input = el('input', { size: 8, 'aria-label': `value for ${c.number}`, autocomplete: 'off', inputmode: 'decimal' });
  if (typed) input.value = typed;
  const note = el('span', { class: 'note' });
  const button = session.needs(el('button', { type: 'submit' }, 'Write'), 'operator');
  const form = el('form', {}, input, button, note);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const text = input.value.trim();
    const number = Number(text);
    const value = text !== '' && Number.isFinite(number) ? number : text;
    setText(note, '…');
    note.className = 'note';
    try {
      await api.post(`/api/devices/${table.device}/write`, { channel: c.number, value });
      setText(note, 'written');
      note.className = 'note good';
    } catch (error) {
      setText(note, errorText(error));
      note.className = 'note bad';
      // A refusal may mean the token's role changed: ask again who the user is.
      if (error.status === 401 || error.status === 403) session.refresh();
    }
  });
  return form;
}

// A value from the stream. One of a channel not in the table yet (the list is still
// coming) gets a row of its own at once.
export function value(v) {
  let parts = table.rows.get(v.channel);
  if (!parts) {
    parts = makeRow({ number: v.channel, name: '', unit: '', mode: '', enabled: true, writable: false, outcome: 0 });
    parts.row.classList.add('provisional');
    $('channels').tBodies[0].append(parts.row);
    table.rows.set(v.channel, parts);
  }
  showValue(v, parts);
  if (v.value !== null && !performance.getEntriesByName('first-value').length) performance.mark('first-value');
}

function showValue(given, parts) {
  const { value, alarms, row } = parts;
  parts.last = given;
  // A read without a value (the router gone, a failure) leaves the last value the page
  // had in sight, with its marks, as of the server's newest good read.
  let v = given;
  if (v.value !== null) parts.lastValue = v;
  else if (parts.lastValue) v = { ...parts.lastValue, stale: v.stale, good: v.good ?? parts.lastValue.good, error: v.error, time: v.time };
  clear(value);
  clear(alarms);
  value.removeAttribute('title');
  // A value not read good within its bound is stale: greyed, with its age, and its
  // alarm marks are those of its last good read, not current ones.
  const stale = v.stale === true && v.value !== null;
  if (v.value === null) {
    if (v.error) setText(value, v.error.text);
    else setText(value, v.busy ? '…' : v.text || 'failed');
    value.className = v.error ? 'value failed' : v.busy ? 'value busy' : 'value failed';
  } else {
    value.append(el('span', { class: 'reading' }, v.value));
    value.className = stale ? 'value stale' : 'value';
    if (stale) value.append(' ', el('small', { class: 'age' }, ageText(v.good)));
    // The last value stays in sight when a read fails (the router gone, a device that
    // does not answer): why it is not current is said beside it.
    if (v.error) value.append(' ', el('small', { class: 'why' }, v.error.text));
    else if (given.value === null && given.text) value.append(' ', el('small', { class: 'why' }, given.text));
    const at = stale && v.good ? ` at the last good read, ${new Date(v.good).toLocaleTimeString()}` : '';
    if (at) value.title = `stale: not read good since ${new Date(v.good).toLocaleTimeString()}`;
    for (const a of v.alarms) {
      alarms.append(el('span', { class: `alarm ${a.high ? 'high' : 'low'}${stale ? ' was' : ''}`, title: `${a.high ? 'high' : 'low'}${at}` },
        `${a.high ? '▲' : '▼'} ${a.monitor}`));
    }
  }
  row.classList.toggle('stale', stale);
  row.classList.toggle('tripped', !stale && v.alarms && v.alarms.length > 0);
  row.dataset.time = String(v.time);
  if (stale && v.good) row.dataset.good = String(v.good);
  else delete row.dataset.good;
}

// The ages of stale values move on as time passes.
export function tickAges() {
  for (const { row, value } of table.rows.values()) {
    const age = row.classList.contains('stale') ? value.querySelector('.age') : null;
    if (age) setText(age, ageText(Number(row.dataset.good)));
  }
}
