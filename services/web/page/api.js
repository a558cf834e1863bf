// Calls of the qvlweb API. The token travels in the Authorization header only.
const TOKEN_KEY = 'qvlweb.token';

export function token() {
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

export function setToken(value) {
  if (value) sessionStorage.setItem(TOKEN_KEY, value);
  else sessionStorage.removeItem(TOKEN_KEY);
}

// The JSON of a response; a failed call throws an Error whose message is the server's
// error text, with the code and HTTP status attached.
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
    throw error;
  }
  return body;
}

export async function get(path, params = {}) {
  const query = new URLSearchParams(params).toString();
  return answer(await fetch(query ? `${path}?${query}` : path, { cache: 'no-store' }));
}

export async function post(path, body) {
  const headers = { 'Content-Type': 'application/json' };
  const t = token();
  if (t) headers.Authorization = `Bearer ${t}`;
  return answer(await fetch(path, { method: 'POST', headers, body: JSON.stringify(body) }));
}

// An event stream of a device's channels and alarms; handlers get the parsed data.
export function events(device, channels, onValue, onAlarms, onState) {
  const params = new URLSearchParams({ device: String(device), channels: channels.join(',') });
  const source = new EventSource(`/events?${params}`);
  source.addEventListener('value', (e) => onValue(JSON.parse(e.data)));
  source.addEventListener('alarms', (e) => onAlarms(JSON.parse(e.data)));
  source.addEventListener('open', () => onState('live'));
  source.addEventListener('error', () => onState(source.readyState === EventSource.CLOSED ? 'closed' : 'reconnecting'));
  return source;
}
