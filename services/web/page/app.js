// The dashboard: the overview of every device (the landing view) and one device's
// view (channels, alarms, trends, console), chosen by the address's fragment
// (#device/3). Live data comes from the event stream, everything else from the JSON
// API; each part of the page is a module of its own.
import * as api from './api.js';
import { el, setText, clear } from './dom.js';
import * as status from './status.js';
import * as session from './session.js';
import * as overview from './overview.js';
import * as fleet from './fleet.js';
import * as channels from './channels.js';
import * as alarms from './alarms.js';
import * as trends from './trends.js';
import * as commandConsole from './console.js';
import { errorText } from './format.js';

const OVERVIEW_EVERY_MS = 3000;
const AGE_EVERY_MS = 1000;
const FIRST_OVERVIEW_MS = 1000;
const $ = (id) => document.getElementById(id);

const view = {
  device: null,   // the device shown; null in the overview
  fleet: false,   // the fleet view (or a remote device) is shown
  stream: null,
  watching: '',   // the channels the stream watches, joined
  streamToken: '',
  listAsked: 0,
};

function route() {
  const m = /^#device\/(\d{1,5})$/.exec(location.hash);
  const f = /^#fleet(?:\/([^/]{1,200})\/(\d{1,5}))?$/.exec(location.hash);
  if (m) showDevice(Number(m[1]));
  else if (f) showFleet(f[1] === undefined ? null : decodeURIComponent(f[1]), f[2] === undefined ? null : Number(f[2]));
  else showOverview();
}

// The fleet overview (site null), or one remote device.
function showFleet(site, device) {
  closeStream();
  view.device = null;
  view.fleet = true;
  $('overview-view').hidden = true;
  $('device-view').hidden = true;
  $('fleet-view').hidden = site !== null;
  $('fleet-device-view').hidden = site === null;
  document.title = site === null ? 'Fleet: QVL dashboard' : `${site} device ${device}: QVL dashboard`;
  markNav();
  if (site === null) fleet.refresh();
  else fleet.openDevice(site, device);
}

function hideFleet() {
  view.fleet = false;
  $('fleet-view').hidden = true;
  $('fleet-device-view').hidden = true;
}

function closeStream() {
  if (view.stream) view.stream.close();
  view.stream = null;
  view.watching = '';
}

function showOverview() {
  closeStream();
  view.device = null;
  hideFleet();
  $('overview-view').hidden = false;
  $('device-view').hidden = true;
  document.title = 'QVL dashboard';
  markNav();
  status.setView('overview');
  overview.refresh();
}

function showDevice(device) {
  closeStream();
  view.device = device;
  hideFleet();
  $('overview-view').hidden = true;
  $('device-view').hidden = false;
  document.title = `Device ${device}: QVL dashboard`;
  setText($('device-title'), `Device ${device}`);
  markNav();
  status.setView(device);
  channels.open(device);
  // The list last seen starts the rows and the stream at once; the server's list
  // follows and replaces it.
  const seen = channels.cached(device);
  if (seen) {
    channels.show(seen);
    watch(device, channels.watched(seen));
  }
  loadList(device, false);
  alarms.open(device);
  trends.open(device);
  commandConsole.open(device);
}

async function loadList(device, refresh) {
  const asked = ++view.listAsked;
  let list;
  try {
    list = await channels.fetchList(device, refresh);
  } catch (error) {
    if (device === view.device && asked === view.listAsked) channels.note(`channels: ${errorText(error)}`, 'bad');
    // Without a list the stream still brings the device's alarms.
    if (device === view.device && !view.stream) watch(device, []);
    return;
  }
  if (device !== view.device || asked !== view.listAsked) return;
  channels.note('');
  channels.show(list);
  watch(device, channels.watched(list));
}

// Opens the device's stream for channels, unless one is open for the same ones.
function watch(device, list) {
  const key = list.join(',');
  if (view.stream && view.watching === key) return;
  closeStream();
  view.watching = key;
  view.streamToken = api.token();
  status.stream('connecting');
  view.stream = api.events(device, list, {
    value: (v) => {
      // A read that the router could not carry says it cannot be reached; a read the
      // router carried says it can.
      if (status.routerGone(v.error)) status.router(v.error);
      else if (v.outcome !== null && v.outcome !== undefined) status.router(true);
      channels.value(v);
    },
    alarms: (a) => {
      if (status.routerGone(a.error)) status.router(a.error);
      alarms.tripped(a);
    },
    alarm: alarms.update,
    state: status.stream,
  });
}

// The device links in the header, from the overview (or the device list when the
// overview cannot be had).
function nav(devices) {
  const node = $('devices');
  clear(node);
  node.append(el('a', { href: '#', class: 'view-link', 'data-view': 'overview' }, 'Overview'));
  if (fleet.isAvailable()) node.append(el('a', { href: '#fleet', class: 'view-link', 'data-view': 'fleet' }, 'Fleet'));
  for (const d of devices) {
    const kind = d.online === true ? ' online' : d.online === false ? ' offline' : '';
    node.append(el('a', { href: `#device/${d.device}`, class: `device${kind}`, 'data-device': d.device,
      title: d.online === false ? 'does not answer' : '' }, `Device ${d.device}`));
  }
  markNav();
}

function markNav() {
  for (const a of document.querySelectorAll('#devices a')) {
    const selected = view.fleet ? a.dataset.view === 'fleet'
      : view.device === null ? a.dataset.view === 'overview' : Number(a.dataset.device) === view.device;
    a.classList.toggle('selected', selected);
    if (selected) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
}

let navKey = '';
overview.onOverview((o) => {
  const key = o.devices.map((d) => `${d.device}:${d.online}`).join(',');
  if (key !== navKey) {
    navKey = key;
    nav(o.devices);
  }
});

async function navFromDevices() {
  try {
    const list = (await api.get('/api/devices')).devices;
    if (!navKey) nav(list.map((d) => ({ device: d.device, online: d.error ? false : undefined })));
  } catch (error) {
    setText($('overview-note'), `devices: ${errorText(error)}`);
  }
}

// The fleet view's link once the server is known to have one; its views kept fresh.
fleet.onAvailable((on) => {
  if (on) nav(overview.latest()?.devices ?? []);
});
async function pollFleet() {
  const f = await fleet.refresh();
  if (f === false) return; // no fleet view on this server
  const m = /^#fleet\/([^/]{1,200})\/(\d{1,5})$/.exec(location.hash);
  if (m) fleet.openDevice(decodeURIComponent(m[1]), Number(m[2]));
  setTimeout(pollFleet, OVERVIEW_EVERY_MS);
}

async function pollOverview() {
  const o = await overview.refresh();
  if (!o && !navKey) navFromDevices();
  setTimeout(pollOverview, OVERVIEW_EVERY_MS);
}

function start() {
  api.onRouterError((e) => {
    if (status.routerGone(e)) status.router(e);
  });
  session.start();
  channels.startToggle();
  channels.onTick(trends.choose);
  alarms.start();
  trends.start();
  commandConsole.start();
  commandConsole.onDefinitionChange(() => {
    if (view.device !== null) {
      loadList(view.device, true);
      alarms.load();
    }
  });
  // A stream carries the token it was opened with: another token opens it again.
  session.onChange(() => {
    if (view.device !== null && view.stream && view.streamToken !== api.token()) {
      const list = view.watching ? view.watching.split(',') : [];
      closeStream();
      watch(view.device, list);
    }
  });
  window.addEventListener('hashchange', route);
  route();
  // The overview view asked already; a device's view asks a moment later for the
  // header's device links and the banners, so that the server builds the device's
  // channel list for the view first (the overview would build it too, in its turn).
  setTimeout(pollOverview, view.device === null ? OVERVIEW_EVERY_MS : FIRST_OVERVIEW_MS);
  setInterval(channels.tickAges, AGE_EVERY_MS);
  pollFleet();
}

start();
