// The dashboard: devices, a live channel table, the alarm list, the trend chart and a
// console. Live data comes from the event stream; everything else from the JSON API.
import * as api from './api.js';
import { el, setText, clear } from './dom.js';
import { TrendChart } from './chart.js';

const MAX_WATCHED = 64;
const TREND_EVERY_MS = 10000;
const TREND_WINDOW_MS = 3600 * 1000;
const AGE_EVERY_MS = 1000;

const state = {
  device: null,
  channels: [],
  rows: new Map(), // channel number or name -> row parts
  stream: null,
  trendTimer: null,
  chart: null,
  ticked: new Set(),
};

const $ = (id) => document.getElementById(id);

function status(text, kind = '') {
  const node = $('status');
  setText(node, text);
  node.className = kind;
}

function errorText(error) {
  return error.code !== undefined ? `${error.message} (${error.source} ${error.code})` : error.message;
}

async function loadDevices() {
  const nav = $('devices');
  clear(nav);
  let list;
  try {
    list = (await api.get('/api/devices')).devices;
  } catch (error) {
    status(`devices: ${errorText(error)}`, 'bad');
    return;
  }
  if (list.length === 0) nav.append(el('span', {}, 'no device in QVL.INI'));
  for (const d of list) {
    const slots = d.error
      ? d.error.text
      : d.slots.map((s) => `${String(s.slot).padStart(2, '0')} ${s.type} (${s.channels})`).join(', ');
    const button = el('button', { type: 'button', class: 'device', 'data-device': d.device, title: slots },
      `Device ${d.device}`, el('small', {}, slots));
    button.addEventListener('click', () => selectDevice(d.device));
    nav.append(button);
  }
  if (list.length > 0 && state.device === null) selectDevice(list[0].device);
}

async function selectDevice(device) {
  state.device = device;
  for (const b of document.querySelectorAll('button.device'))
    b.classList.toggle('selected', Number(b.dataset.device) === device);
  setText($('device-title'), `of device ${device}`);
  await loadChannels(false);
}

async function loadChannels(refresh) {
  const device = state.device;
  let answer;
  try {
    answer = await api.get(`/api/devices/${device}/channels`, refresh ? { refresh: '1' } : {});
  } catch (error) {
    status(`channels: ${errorText(error)}`, 'bad');
    return;
  }
  if (device !== state.device) return;
  state.channels = answer.channels;
  buildTable();
  watch();
  refreshTrend();
}

function buildTable() {
  const body = $('channels').tBodies[0];
  // What the user was typing survives a reload of the list.
  const typed = new Map();
  for (const input of body.querySelectorAll('td.write input'))
    if (input.value !== '') typed.set(input.closest('tr').dataset.channel, input.value);
  clear(body);
  state.rows.clear();
  for (const c of state.channels) {
    const value = el('td', { class: 'value' });
    const alarms = el('td', { class: 'alarms' });
    const tick = el('input', { type: 'checkbox', 'aria-label': `trend ${c.number}` });
    tick.checked = state.ticked.has(c.number);
    tick.addEventListener('change', () => {
      if (tick.checked) state.ticked.add(c.number);
      else state.ticked.delete(c.number);
      refreshTrend();
    });
    const write = el('td', { class: 'write' });
    if (c.writable) write.append(writeForm(c, typed.get(c.number)));
    const row = el('tr', { 'data-channel': c.number, class: c.enabled ? '' : 'disabled' },
      el('td', {}, tick), el('td', { class: 'number' }, c.number), el('td', { class: 'name' }, c.name),
      value, el('td', { class: 'unit' }, c.unit), el('td', { class: 'mode' }, c.mode), alarms, write);
    if (c.outcome) {
      setText(value, c.text || `code ${c.outcome}`);
      value.className = 'value failed';
    }
    body.append(row);
    state.rows.set(c.number, { row, value, alarms });
  }
}

function writeForm(c, typed) {
  const input = el('input', { size: 8, 'aria-label': `value for ${c.number}`, autocomplete: 'off' });
  if (typed) input.value = typed;
  const note = el('span', { class: 'note' });
  const form = el('form', {}, input, el('button', { type: 'submit' }, 'Write'), note);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const text = input.value.trim();
    const number = Number(text);
    const value = text !== '' && Number.isFinite(number) ? number : text;
    setText(note, '…');
    note.className = 'note';
    try {
      await api.post(`/api/devices/${state.device}/write`, { channel: c.number, value });
      setText(note, 'written');
      note.className = 'note good';
    } catch (error) {
      setText(note, errorText(error));
      note.className = 'note bad';
    }
  });
  return form;
}

function watched() {
  return state.channels.filter((c) => c.readable && c.enabled && c.outcome === 0).slice(0, MAX_WATCHED);
}

function watch() {
  if (state.stream) state.stream.close();
  const channels = watched().map((c) => c.number);
  state.stream = api.events(state.device, channels, showValue, showAlarms, (s) => status(s, s === 'live' ? 'good' : 'bad'));
}

function showValue(v) {
  const parts = state.rows.get(v.channel);
  if (!parts) return;
  const { value, alarms, row } = parts;
  clear(value);
  clear(alarms);
  value.removeAttribute('title');
  // A value not read good within its bound is stale: greyed, with its age, and its
  // alarm marks are those of its last good read, not current ones.
  const stale = v.stale === true && v.value !== null;
  if (v.error) {
    setText(value, v.error.text);
    value.className = 'value failed';
  } else if (v.value === null) {
    setText(value, v.busy ? '…' : v.text || 'failed');
    value.className = v.busy ? 'value busy' : 'value failed';
  } else {
    value.append(el('span', { class: 'reading' }, v.value));
    value.className = stale ? 'value stale' : 'value';
    if (stale) value.append(' ', el('small', { class: 'age' }, ageText(v.good)));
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

// "12 s ago", "5 min ago": how long since a value was read good (null: never).
function ageText(good) {
  if (!good) return 'never read good';
  const s = Math.max(0, Math.round((Date.now() - good) / 1000));
  if (s < 120) return `${s} s ago`;
  if (s < 7200) return `${Math.floor(s / 60)} min ago`;
  if (s < 172800) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} d ago`;
}

// The ages of stale values move on as time passes.
function tickAges() {
  for (const { row, value } of state.rows.values()) {
    const age = row.classList.contains('stale') ? value.querySelector('.age') : null;
    if (age) setText(age, ageText(Number(row.dataset.good)));
  }
}

function showAlarms(a) {
  const list = $('alarms');
  clear(list);
  if (a.error) {
    list.append(el('li', { class: 'bad' }, a.error.text));
    return;
  }
  if (a.monitors.length === 0) {
    list.append(el('li', { class: 'none' }, 'none tripped'));
    return;
  }
  for (const m of a.monitors) {
    const label = m.name !== m.channel ? `${m.name} (${m.channel})` : m.channel;
    list.append(el('li', { class: 'tripped', 'data-monitor': m.channel }, el('span', { class: 'alarm high' }, 'tripped'), ' ', label));
  }
  if (a.inputs.length) list.append(el('li', { class: 'inputs' }, `inputs: ${a.inputs.join(' ')}`));
}

async function refreshTrend() {
  clearTimeout(state.trendTimer);
  const note = $('trend-note');
  const channels = [...state.ticked];
  if (channels.length === 0) {
    if (state.chart) state.chart.clear();
    setText(note, 'Tick channels to chart what the recorder kept of them.');
    return;
  }
  const to = Date.now();
  try {
    const answer = await api.get('/api/trends', {
      device: String(state.device), channels: channels.join(','), from: String(to - TREND_WINDOW_MS), to: String(to), points: '600',
    });
    state.chart = state.chart || new TrendChart($('trend'));
    const series = answer.series.filter((s) => s.points.length > 0);
    if (series.length === 0) {
      state.chart.clear();
      setText(note, 'The recorder holds nothing of these channels in the last hour.');
    } else {
      state.chart.show(series);
      setText(note, '');
    }
  } catch (error) {
    setText(note, `trend: ${errorText(error)}`);
  }
  state.trendTimer = setTimeout(refreshTrend, TREND_EVERY_MS);
}

async function sendLine(line) {
  const log = $('console-log');
  const entry = el('li', {}, el('code', { class: 'line' }, line));
  log.prepend(entry);
  try {
    const r = await api.post(`/api/devices/${state.device}/command`, { line });
    const outcome = r.outcome === null ? 'outcome not known' : r.outcome === 0 ? 'done' : `${r.outcome}: ${r.text}`;
    entry.append(el('pre', { class: 'reply' }, r.reply), el('span', { class: r.outcome ? 'outcome bad' : 'outcome good' }, outcome));
  } catch (error) {
    entry.append(el('span', { class: 'outcome bad' }, errorText(error)));
  }
  // A command may have changed names, units or modules.
  if (/^\s*(DEF|CLE|CHW|CCO)/i.test(line)) loadChannels(true);
}

function start() {
  const tokenInput = $('token');
  tokenInput.value = api.token();
  tokenInput.addEventListener('change', () => api.setToken(tokenInput.value.trim()));
  $('console-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const input = $('console-line');
    const line = input.value.trim();
    if (line === '' || state.device === null) return;
    input.value = '';
    sendLine(line);
  });
  loadDevices();
  setInterval(tickAges, AGE_EVERY_MS);
}

start();
