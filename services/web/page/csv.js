// Series as CSV (RFC 4180): a header row, then one row per time that any series has a
// point at; columns: the time in ISO 8601 (UTC), the same time in ms since 1970, and
// one column per series, empty where that series has no point. Lines end in CRLF;
// every name is quoted, with its quotes doubled.
export function quote(text) {
  return `"${String(text).replace(/"/g, '""')}"`;
}

export function seriesLabel(s) {
  return `${s.name || s.number}${s.unit ? ` (${s.unit})` : ''}`;
}

export function toCsv(series) {
  const times = [...new Set(series.flatMap((s) => s.points.map((p) => p[0])))].sort((a, b) => a - b);
  const columns = series.map((s) => new Map(s.points.map(([t, v]) => [t, v])));
  const lines = [[quote('time'), quote('ms'), ...series.map((s) => quote(`${s.number} ${seriesLabel(s)}`))].join(',')];
  for (const t of times) {
    const cells = columns.map((c) => (c.has(t) && c.get(t) !== null ? String(c.get(t)) : ''));
    lines.push([new Date(t).toISOString(), String(t), ...cells].join(','));
  }
  return `${lines.join('\r\n')}\r\n`;
}
