// Who the user is: the token typed (kept in the tab's session storage), and the name
// and role the server gives it (GET /api/whoami). Controls beyond the role are
// disabled, with the role they need in their tooltip and a note beside them.
import * as api from './api.js';
import { setText } from './dom.js';
import { errorText } from './format.js';

const RANK = { viewer: 0, operator: 1, engineer: 2 };
const who = { name: null, role: null, error: null };
const listeners = new Set();

const $ = (id) => document.getElementById(id);

export function role() {
  return who.role;
}

// Whether the user's role covers needed; true while the role is not known (the server
// still judges every call).
export function can(needed) {
  return who.role === null || RANK[who.role] >= RANK[needed];
}

export function onChange(listener) {
  listeners.add(listener);
}

// Marks a control as needing a role: data-needs on it, judged by apply().
export function needs(node, neededRole) {
  node.dataset.needs = neededRole;
  return node;
}

// Disables what the role does not cover, everywhere under root.
export function apply(root = document) {
  for (const node of root.querySelectorAll('[data-needs]')) {
    const ok = can(node.dataset.needs);
    node.disabled = !ok;
    if (ok) node.removeAttribute('title');
    else node.title = `needs the ${node.dataset.needs} role; you are ${who.role}`;
  }
  for (const note of root.querySelectorAll('[data-needs-note]')) {
    const needed = note.dataset.needsNote;
    note.hidden = can(needed);
    setText(note, `Needs the ${needed} role; you are ${who.role || 'not known'}: enter a token that has it.`);
  }
}

export async function refresh() {
  const node = $('who');
  try {
    const r = await api.get('/api/whoami');
    who.name = r.name;
    who.role = r.role in RANK ? r.role : 'viewer';
    who.error = null;
    setText(node, `${r.name} (${who.role})`);
    node.className = '';
  } catch (error) {
    who.name = null;
    who.role = error.status === 401 ? 'viewer' : null;
    who.error = error;
    setText(node, error.status === 401 ? 'token not known' : `role not known: ${errorText(error)}`);
    node.className = 'bad';
  }
  node.dataset.role = who.role || '';
  apply();
  for (const listener of listeners) listener(who);
}

export function start() {
  const input = $('token');
  input.value = api.token();
  input.addEventListener('change', () => {
    api.setToken(input.value.trim());
    refresh();
  });
  return refresh();
}
