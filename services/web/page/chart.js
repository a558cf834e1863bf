// The trend chart: uPlot over the recorder's thinned series, as wide as its container
// whatever that becomes (a ResizeObserver gives uPlot its new size).
import uPlot from './vendor/uPlot.esm.js';
import { seriesLabel } from './csv.js';

const COLOURS = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b', '#e377c2', '#17becf'];

// Series from /api/trends to uPlot's columns: one time axis (seconds), one column per
// series with null where it has no point.
export function columns(series) {
  const times = [...new Set(series.flatMap((s) => s.points.map((p) => p[0])))].sort((a, b) => a - b);
  const index = new Map(times.map((t, i) => [t, i]));
  const data = [times.map((t) => t / 1000)];
  for (const s of series) {
    const column = new Array(times.length).fill(null);
    for (const [t, v] of s.points) column[index.get(t)] = v;
    data.push(column);
  }
  return data;
}

export class TrendChart {
  constructor(container) {
    this.container = container;
    this.plot = null;
    this.key = '';
    this.observer = new ResizeObserver(() => this.fit());
    this.observer.observe(container);
  }

  size() {
    const width = Math.max(200, Math.floor(this.container.clientWidth));
    return { width, height: width < 500 ? 200 : 280 };
  }

  fit() {
    if (!this.plot) return;
    const { width, height } = this.size();
    if (width !== this.plot.width || height !== this.plot.height) this.plot.setSize({ width, height });
  }

  show(series) {
    const key = series.map((s) => `${s.device}/${s.number}/${s.name}/${s.unit}`).join('|');
    const data = columns(series);
    if (this.plot && key === this.key) {
      this.plot.setData(data);
      return;
    }
    if (this.plot) this.plot.destroy();
    this.key = key;
    // uPlot sets labels with textContent: names and units stay text.
    const opts = {
      ...this.size(),
      series: [
        {},
        ...series.map((s, i) => ({ label: seriesLabel(s), stroke: COLOURS[i % COLOURS.length], spanGaps: true })),
      ],
      axes: [{}, {}],
    };
    this.plot = new uPlot(opts, data, this.container);
  }

  clear() {
    if (this.plot) this.plot.destroy();
    this.plot = null;
    this.key = '';
  }
}
