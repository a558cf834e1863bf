// How times, ages, durations and errors read on the page.

// "12 s ago", "5 min ago": how long since a time in ms (null: never).
export function ageText(ms, never = 'never read good') {
  if (!ms) return never;
  const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
  if (s < 120) return `${s} s ago`;
  if (s < 7200) return `${Math.floor(s / 60)} min ago`;
  if (s < 172800) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} d ago`;
}

// A span of minutes as words: "30 s", "15 min", "1 h 30 min".
export function minutesText(minutes) {
  if (minutes < 1) return `${Math.round(minutes * 60)} s`;
  if (minutes < 60) return `${Math.round(minutes * 10) / 10} min`;
  const h = Math.floor(minutes / 60);
  const m = Math.round(minutes - h * 60);
  return m ? `${h} h ${m} min` : `${h} h`;
}

// The local date and time of ms since 1970; the date only when it is not today.
export function timeText(ms) {
  if (ms === null || ms === undefined) return '';
  const d = new Date(ms);
  const today = new Date().toDateString() === d.toDateString();
  return today ? d.toLocaleTimeString() : d.toLocaleString();
}

export function errorText(error) {
  return error.code !== undefined ? `${error.message} (${error.source || 'http'} ${error.code})` : error.message;
}

export function numberText(v) {
  return v === null || v === undefined ? '' : String(v);
}
