// The command console: a line sent to the device as it is typed (engineer role), its
// reply and outcome listed newest first.
import * as api from './api.js';
import { el } from './dom.js';
import { errorText } from './format.js';
import * as session from './session.js';

const $ = (id) => document.getElementById(id);
let device = null;
let changed = () => {};

export function open(number) {
  device = number;
}

// Called after a command that may change names, units or modules.
export function onDefinitionChange(listener) {
  changed = listener;
}

async function send(line) {
  const log = $('console-log');
  const entry = el('li', {}, el('code', { class: 'line' }, line));
  log.prepend(entry);
  try {
    const r = await api.post(`/api/devices/${device}/command`, { line });
    const outcome = r.outcome === null ? 'outcome not known' : r.outcome === 0 ? 'done' : `${r.outcome}: ${r.text}`;
    entry.append(el('pre', { class: 'reply' }, r.reply), el('span', { class: r.outcome ? 'outcome bad' : 'outcome good' }, outcome));
  } catch (error) {
    entry.append(el('span', { class: 'outcome bad' }, errorText(error)));
    if (error.status === 401 || error.status === 403) session.refresh();
  }
  if (/^\s*(DEF|CLE|CHW|CCO)/i.test(line)) changed();
}

export function start() {
  session.needs($('console-send'), 'engineer');
  $('console-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const input = $('console-line');
    const line = input.value.trim();
    if (line === '' || device === null || $('console-send').disabled) return;
    input.value = '';
    send(line);
  });
}
