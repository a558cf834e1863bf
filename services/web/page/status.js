// The status indicator and the banners: what the page knows of the event stream, the
// router and each device, told plainly. "live" only while the shown data is: in a
// device's view the stream is open, the router answers and the device does; in the
// overview the server answers and the router does.
import { el, setText, clear } from './dom.js';

const known = {
  view: 'overview',   // 'overview' or a device number
  stream: null,       // null (none), 'connecting', 'live', 'reconnecting', 'closed'
  server: null,       // null (not asked yet), true, or the error of the last call
  router: null,       // null (not known), true, or the router's error object
  devices: new Map(), // device -> { online, error }
};

const $ = (id) => document.getElementById(id);

export function setView(view) {
  known.view = view;
  known.stream = view === 'overview' ? null : 'connecting';
  render();
}

export function stream(state) {
  known.stream = state;
  render();
}

// The server answered (true) or did not (an Error).
export function server(result) {
  known.server = result;
  render();
}

// true: the router answered; otherwise its error object ({source, code, text}).
export function router(result) {
  const before = known.router;
  known.router = result;
  if (before !== result) render();
}

// online: true, false, or null while not known.
export function device(number, online, error = null) {
  known.devices.set(number, { online: online !== false, error });
  render();
}

// Router codes that say the router itself cannot be reached (no router listens, the
// connection to it broke); the others (a device program that does not start, ...)
// are a device's trouble.
const ROUTER_GONE = new Set([1, 6]);
export function routerGone(error) {
  return Boolean(error) && error.source === 'router' && ROUTER_GONE.has(error.code);
}

function verdict() {
  const routerDown = known.router !== null && known.router !== true;
  if (known.server !== null && known.server !== true) return ['no answer from the server', 'bad', 'server'];
  if (known.view === 'overview') {
    if (known.server === null) return ['connecting…', 'wait', 'connecting'];
    if (routerDown) return ['router down', 'bad', 'router'];
    return ['live', 'good', 'live'];
  }
  if (known.stream !== 'live') {
    const words = { connecting: 'connecting…', reconnecting: 'stream lost, reconnecting…', closed: 'stream closed' };
    return [words[known.stream] || 'connecting…', known.stream === 'connecting' ? 'wait' : 'bad', known.stream || 'connecting'];
  }
  if (routerDown) return ['router down', 'bad', 'router'];
  const d = known.devices.get(known.view);
  if (d && !d.online) return [`device ${known.view} down`, 'bad', 'device'];
  return ['live', 'good', 'live'];
}

function render() {
  const [text, kind, state] = verdict();
  const node = $('status');
  setText(node, text);
  node.className = kind;
  node.dataset.state = state;

  const banners = $('banners');
  clear(banners);
  if (known.router !== null && known.router !== true) {
    banners.append(el('p', { class: 'banner router-down' },
      el('strong', {}, 'The router cannot be reached. '),
      'No device can be read or written; values on the page are the last ones read and turn stale. ',
      el('small', {}, known.router.text || '')));
  }
  // Under a router that cannot be reached every device is silent: its banner says so.
  const routerDown = known.router !== null && known.router !== true;
  const shown = [...known.devices].filter(([n, d]) => !d.online && (known.view === 'overview' || known.view === n)
    && !(routerDown && routerGone(d.error)));
  for (const [n, d] of shown) {
    banners.append(el('p', { class: 'banner device-down', 'data-device': n },
      el('strong', {}, `Device ${n} does not answer. `),
      d.error && d.error.text ? d.error.text : 'Its program does not start or does not answer.'));
  }
}
