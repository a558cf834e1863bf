// Calls of the qvlweb API. The token travels in the Authorization header only, on every
// call, so that a server whose reads need a token answers the page too.
const TOKEN_KEY = 'qvlweb.token';

export function token() {
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

export function setToken(value) {
  if (value) sessionStorage.setItem(TOKEN_KEY, value);
  else sessionStorage.removeItem(TOKEN_KEY);
}

// Who hears of errors whose source is the router (the status indicator): answers are
// the first to know that the router cannot be reached.
const routerListeners = new Set();
export function onRouterError(listener) {
  routerListeners.add(listener);
}
export function routerError(error) {
  for (const listener of routerListeners) listener(error);
}

// The JSON of a response; a failed call throws an Error whose message is the server's
// error text, with the code, source and HTTP status attached.
async function answer(response) {
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (!response.ok) {
    const e = body && body.error ? body.error : { text: response.statusText, code: response.status };
    const error = new Error(e.text || `HTTP ${response.status}`);
    error.code = e.code;
    error.source = e.source;
    error.status = response.status;
    error.reply = e.reply;
    if (e.source === 'router') routerError(e); // the listener judges whether the router is gone
    throw error;
  }
  return body;
}

function headers(extra = {}) {
  const h = { ...extra };
  const t = token();
  if (t) h.Authorization = `Bearer ${t}`;
  return h;
}

export async function get(path, params = {}) {
  const query = new URLSearchParams(params).toString();
  return answer(await fetch(query ? `${path}?${query}` : path, { cache: 'no-store', headers: headers() }));
}

export async function post(path, body) {
  return answer(await fetch(path, {
    method: 'POST', headers: headers({ 'Content-Type': 'application/json' }), body: JSON.stringify(body),
  }));
}

// An event stream of a device's channels and alarms. handlers: value, alarms (the
// tripped list), alarm (one alarm's new state), state ('live', 'reconnecting',
// 'closed'); each gets parsed data.
// A browser's EventSource sends no headers: the stream carries the token, when there
// is one, as its parameter token.
export function events(device, channels, handlers) {
  const params = new URLSearchParams({ device: String(device), channels: channels.join(',') });
  if (token()) params.set('token', token());
  const source = new EventSource(`/events?${params}`);
  const on = (name, handler) => {
    if (handler) source.addEventListener(name, (e) => handler(JSON.parse(e.data)));
  };
  on('value', handlers.value);
  on('alarms', handlers.alarms);
  on('alarm', handlers.alarm);
  source.addEventListener('open', () => handlers.state('live'));
  source.addEventListener('error', () => handlers.state(source.readyState === EventSource.CLOSED ? 'closed' : 'reconnecting'));
  return source;
}
