// The alarm panel of one device: each alarm with its state in words, value, limit and
// since when; acknowledge, shelve (for a chosen time, at most the server's longest)
// and unshelve, with a comment; and the alarms' journal below. From /api/alarms and
// /api/alarms/journal, kept current by the stream's `alarm` events.
import * as api from './api.js';
import { el, setText, clear } from './dom.js';
import { errorText, minutesText, numberText, timeText } from './format.js';
import * as session from './session.js';

const STATE_WORDS = {
  normal: 'normal',
  unacknowledged: 'unacknowledged',
  acknowledged: 'acknowledged',
  returned: 'returned, unacknowledged',
  shelved: 'shelved',
};
const SHELVE_CHOICES = [5, 15, 30, 60, 120, 240, 480, 720, 1440];
const JOURNAL_ROWS = 50;
const $ = (id) => document.getElementById(id);

const panel = {
  device: null,
  alarms: new Map(), // name or monitor -> alarm
  maxShelveMinutes: 480,
  action: null,      // { action, key } while the action form is open
  journalTimer: null,
  expiryTimer: null,
};

const keyOf = (a) => a.name || a.monitor;

export function open(device) {
  panel.device = device;
  panel.alarms.clear();
  closeAction();
  clear($('alarm-table').tBodies[0]);
  clear($('journal').tBodies[0]);
  setText($('tripped'), '');
  setText($('alarms-note'), '');
  load();
}

export async function load() {
  const device = panel.device;
  const params = { device: String(device) };
  if ($('alarms-all').checked) params.all = '1';
  let answer;
  try {
    answer = await api.get('/api/alarms', params);
  } catch (error) {
    if (device !== panel.device) return;
    note(`alarms: ${errorText(error)}`, 'bad');
    return;
  }
  if (device !== panel.device) return;
  note('');
  panel.maxShelveMinutes = answer.maxShelveMinutes || panel.maxShelveMinutes;
  panel.alarms.clear();
  for (const a of answer.alarms) panel.alarms.set(keyOf(a), a);
  render();
  loadJournal();
}

function note(text, kind = '') {
  const n = $('alarms-note');
  setText(n, text);
  n.className = kind;
}

// One alarm's new state, from the stream or an action's answer.
export function update(a) {
  if (a.device !== undefined && a.device !== panel.device) return;
  if (a.state === 'normal' && !$('alarms-all').checked) panel.alarms.delete(keyOf(a));
  else panel.alarms.set(keyOf(a), a);
  render();
  clearTimeout(panel.journalTimer);
  panel.journalTimer = setTimeout(loadJournal, 200);
}

// The device's own list of tripped monitors (the stream's `alarms` event): a line
// above the table, the device's word whatever the alarm book holds.
export function tripped(list) {
  const line = $('tripped');
  clear(line);
  if (list.error) {
    line.append(el('span', { class: 'bad' }, `tripped at the device: ${list.error.text}`));
    return;
  }
  const names = list.monitors.map((m) => (m.name && m.name !== m.channel ? `${m.name} (${m.channel})` : m.channel));
  line.append('Tripped at the device: ', names.length ? el('strong', { class: 'tripped-names' }, names.join(', ')) : 'none');
}

const ORDER = { unacknowledged: 0, returned: 1, acknowledged: 2, shelved: 3, normal: 4 };

function render() {
  const body = $('alarm-table').tBodies[0];
  clear(body);
  const list = [...panel.alarms.values()].sort((a, b) => ORDER[a.state] - ORDER[b.state] || b.since - a.since);
  if (list.length === 0) {
    body.append(el('tr', { class: 'none' }, el('td', { colspan: 6 }, 'No alarm in an alarm state.')));
  }
  for (const a of list) body.append(alarmRow(a));
  session.apply(body);
  // A shelving ends by itself: should its event be missed, the list is asked again
  // once the earliest one is due.
  clearTimeout(panel.expiryTimer);
  const due = list.filter((a) => a.state === 'shelved' && a.shelvedUntil).map((a) => a.shelvedUntil);
  if (due.length) panel.expiryTimer = setTimeout(load, Math.max(0, Math.min(...due) - Date.now()) + 2000);
}

function alarmRow(a) {
  const label = a.name && a.name !== a.monitor ? `${a.name} (${a.monitor})` : a.monitor;
  const state = el('span', { class: `state ${a.state}` }, STATE_WORDS[a.state] || a.state);
  const stateCell = el('td', { 'data-label': 'State' }, state);
  if (a.state !== 'normal' && a.state !== 'shelved') stateCell.append(' ', el('small', {}, a.active ? 'active' : 'cleared'));
  if (a.state === 'shelved' && a.shelvedUntil) stateCell.append(' ', el('small', { class: 'until' }, `until ${timeText(a.shelvedUntil)}`));
  const who = a.user ? `${a.user}${a.comment ? `: ${a.comment}` : ''}` : a.comment;
  const actions = el('td', { class: 'actions', 'data-label': 'Actions' });
  const button = (action, text) => {
    const b = session.needs(el('button', { type: 'button', class: action, 'data-action': action }, text), 'operator');
    b.addEventListener('click', () => openAction(action, keyOf(a)));
    actions.append(b);
  };
  if (a.state === 'unacknowledged' || a.state === 'returned') button('acknowledge', 'Acknowledge');
  if (a.state === 'shelved') button('unshelve', 'Unshelve');
  button('shelve', a.state === 'shelved' ? 'Shelve again' : 'Shelve');
  return el('tr', { class: `alarm-row ${a.state}`, 'data-alarm': keyOf(a), 'data-state': a.state },
    stateCell,
    el('td', { class: 'name', 'data-label': 'Alarm' }, label, a.kind ? el('small', {}, ` ${a.kind}`) : null, who ? el('small', { class: 'who' }, ` ${who}`) : null),
    el('td', { class: 'num', 'data-label': 'Value' }, numberText(a.value)),
    el('td', { class: 'num', 'data-label': 'Limit' }, numberText(a.limit)),
    el('td', { 'data-label': 'Since' }, timeText(a.since)),
    actions);
}

// The action form: what is to be done to which alarm, a comment, and for shelving how
// long (choices up to the server's longest, or minutes typed, fractions allowed).
function openAction(action, key) {
  panel.action = { action, key };
  const form = $('alarm-action');
  form.hidden = false;
  form.dataset.action = action;
  const words = { acknowledge: 'Acknowledge', shelve: 'Shelve', unshelve: 'Unshelve' };
  setText($('alarm-action-title'), `${words[action]} ${key}`);
  setText($('alarm-confirm'), words[action]);
  $('shelve-fields').hidden = action !== 'shelve';
  const select = $('shelve-for');
  clear(select);
  for (const m of SHELVE_CHOICES.filter((x) => x <= panel.maxShelveMinutes))
    select.append(el('option', { value: m }, minutesText(m)));
  if (!SHELVE_CHOICES.includes(panel.maxShelveMinutes))
    select.append(el('option', { value: panel.maxShelveMinutes }, `${minutesText(panel.maxShelveMinutes)} (longest)`));
  select.append(el('option', { value: 'other' }, 'other…'));
  select.value = String(Math.min(30, panel.maxShelveMinutes));
  if (select.value === '') select.selectedIndex = 0;
  const minutes = $('shelve-minutes');
  minutes.max = String(panel.maxShelveMinutes);
  minutes.value = '';
  $('shelve-other').hidden = select.value !== 'other';
  setText($('shelve-max'), `at most ${minutesText(panel.maxShelveMinutes)}`);
  setText($('alarm-action-note'), '');
  $('alarm-comment').value = '';
  (action === 'shelve' ? select : $('alarm-comment')).focus();
}

function closeAction() {
  panel.action = null;
  $('alarm-action').hidden = true;
}

async function submitAction(e) {
  e.preventDefault();
  if (!panel.action) return;
  const { action, key } = panel.action;
  const actionNote = $('alarm-action-note');
  const body = { device: panel.device, alarm: key, comment: $('alarm-comment').value.trim() };
  if (action === 'shelve') {
    const chosen = $('shelve-for').value;
    const minutes = Number(chosen === 'other' ? $('shelve-minutes').value : chosen);
    if (!(minutes > 0 && minutes <= panel.maxShelveMinutes)) {
      setText(actionNote, `minutes: above 0 and at most ${panel.maxShelveMinutes}`);
      actionNote.className = 'note bad';
      return;
    }
    body.minutes = minutes;
  }
  setText(actionNote, '…');
  actionNote.className = 'note';
  try {
    const r = await api.post(`/api/alarms/${action}`, body);
    closeAction();
    if (r && r.alarm) update(r.alarm);
    else load();
  } catch (error) {
    setText(actionNote, errorText(error));
    actionNote.className = 'note bad';
    if (error.status === 401 || error.status === 403) session.refresh();
    if (error.status === 409 || error.status === 404) load();
  }
}

const EVENT_WORDS = {
  trip: 'tripped', clear: 'cleared', acknowledge: 'acknowledged', shelve: 'shelved', unshelve: 'unshelved', expire: 'shelving ended',
};

export async function loadJournal() {
  const device = panel.device;
  let answer;
  try {
    answer = await api.get('/api/alarms/journal', { device: String(device), limit: String(JOURNAL_ROWS) });
  } catch (error) {
    if (device === panel.device) setText($('journal-note'), `journal: ${errorText(error)}`);
    return;
  }
  if (device !== panel.device) return;
  setText($('journal-note'), answer.rows.length ? `the newest ${answer.rows.length}` : 'nothing yet');
  const body = $('journal').tBodies[0];
  clear(body);
  for (const r of answer.rows) {
    const label = r.name && r.name !== r.monitor ? `${r.name} (${r.monitor})` : r.monitor;
    body.append(el('tr', { 'data-event': r.event, 'data-alarm': r.name || r.monitor },
      el('td', { 'data-label': 'Time' }, timeText(r.time)),
      el('td', { 'data-label': 'Alarm' }, label),
      el('td', { class: 'event', 'data-label': 'Event' }, EVENT_WORDS[r.event] || r.event),
      el('td', { 'data-label': 'State' }, `${STATE_WORDS[r.from] || r.from} → ${STATE_WORDS[r.to] || r.to}`),
      el('td', { class: 'num', 'data-label': 'Value' }, numberText(r.value)),
      el('td', { class: 'num', 'data-label': 'Limit' }, numberText(r.limit)),
      el('td', { 'data-label': 'User' }, r.user),
      el('td', { 'data-label': 'Comment' }, r.comment)));
  }
}

export function start() {
  $('alarm-action').addEventListener('submit', submitAction);
  $('alarm-cancel').addEventListener('click', closeAction);
  $('shelve-for').addEventListener('change', () => {
    $('shelve-other').hidden = $('shelve-for').value !== 'other';
  });
  $('alarms-all').addEventListener('change', load);
  session.needs($('alarm-confirm'), 'operator');
}
