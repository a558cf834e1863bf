// Trends of the ticked channels from the recorder: a range (the last 15 min, 1 h, 6 h,
// 24 h, 7 days, moving on with the clock, or a fixed from/to), the chart, and the
// shown range exported as CSV, made in the page from the series it fetched.
import * as api from './api.js';
import { setText } from './dom.js';
import { errorText } from './format.js';
import { TrendChart } from './chart.js';
import { toCsv } from './csv.js';

const REFRESH_MS = 10000;
const POINTS = 600;
const RANGES = { '15m': 15, '1h': 60, '6h': 360, '24h': 1440, '7d': 10080 }; // minutes
const $ = (id) => document.getElementById(id);

const trend = {
  device: null,
  channels: [],
  chart: null,
  timer: null,
  shown: null, // { from, to, series } last drawn
  asked: 0,    // the newest request; older answers are dropped
};

export function open(device) {
  trend.device = device;
  trend.channels = [];
  trend.shown = null;
  if (trend.chart) trend.chart.clear();
  refresh();
}

export function choose(channels) {
  trend.channels = channels;
  refresh();
}

// The range chosen: [from, to] in ms, or an error text.
function range() {
  const picked = $('trend-range').value;
  if (picked !== 'custom') {
    const to = Date.now();
    return { from: to - RANGES[picked] * 60000, to };
  }
  const from = $('trend-from').valueAsNumber;
  const to = $('trend-to').valueAsNumber;
  if (!Number.isFinite(from) || !Number.isFinite(to)) return { error: 'Give both ends of the range.' };
  // datetime-local inputs give their time as if it were UTC: take it as local time.
  const local = (v) => v + new Date(v).getTimezoneOffset() * 60000;
  const r = { from: local(from), to: local(to) };
  if (r.from >= r.to) return { error: 'The range ends before it starts.' };
  return r;
}

function note(text) {
  setText($('trend-note'), text);
}

export async function refresh() {
  clearTimeout(trend.timer);
  const asked = ++trend.asked;
  const exportButton = $('trend-export');
  if (trend.channels.length === 0) {
    if (trend.chart) trend.chart.clear();
    trend.shown = null;
    exportButton.disabled = true;
    note('Tick channels in the table to chart what the recorder kept of them.');
    return;
  }
  const r = range();
  if (r.error) {
    note(r.error);
    return;
  }
  try {
    const answer = await api.get('/api/trends', {
      device: String(trend.device), channels: trend.channels.join(','), from: String(r.from), to: String(r.to), points: String(POINTS),
    });
    if (asked !== trend.asked) return;
    trend.chart = trend.chart || new TrendChart($('trend'));
    const series = answer.series.filter((s) => s.points.length > 0);
    trend.shown = { from: answer.from, to: answer.to, series };
    exportButton.disabled = series.length === 0;
    if (series.length === 0) {
      trend.chart.clear();
      note('The recorder holds nothing of these channels in this range.');
    } else {
      trend.chart.show(series);
      note(`${new Date(answer.from).toLocaleString()} to ${new Date(answer.to).toLocaleString()}`);
    }
  } catch (error) {
    if (asked !== trend.asked) return;
    note(`trend: ${errorText(error)}`);
  }
  // A range that moves with the clock is drawn again; a fixed one stays.
  if ($('trend-range').value !== 'custom') trend.timer = setTimeout(refresh, REFRESH_MS);
}

// The shown series as a CSV file the browser saves.
function exportCsv() {
  if (!trend.shown || trend.shown.series.length === 0) return;
  const { from, to, series } = trend.shown;
  const blob = new Blob([toCsv(series)], { type: 'text/csv' });
  const stamp = (ms) => new Date(ms).toISOString().replace(/[:]/g, '-').replace(/\.\d+Z$/, 'Z');
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = `qvl-device${trend.device}-${stamp(from)}-${stamp(to)}.csv`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

// A datetime-local input's text for ms since 1970, in local time.
function localInput(ms) {
  const d = new Date(ms - new Date(ms).getTimezoneOffset() * 60000);
  return d.toISOString().slice(0, 16);
}

export function start() {
  const picker = $('trend-range');
  picker.addEventListener('change', () => {
    const custom = picker.value === 'custom';
    $('trend-custom').hidden = !custom;
    if (custom && !$('trend-from').value) {
      const shown = trend.shown || { from: Date.now() - 3600000, to: Date.now() };
      $('trend-from').value = localInput(shown.from);
      $('trend-to').value = localInput(shown.to);
    }
    if (!custom) refresh();
  });
  $('trend-custom').addEventListener('submit', (e) => {
    e.preventDefault();
    refresh();
  });
  $('trend-export').addEventListener('click', exportCsv);
}
