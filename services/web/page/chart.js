// The trend chart: uPlot over the recorder's thinned series.
import uPlot from './vendor/uPlot.esm.js';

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
    const width = Math.max(320, this.container.clientWidth || 640);
    // uPlot sets labels with textContent: names and units stay text.
    const opts = {
      width,
      height: 260,
      series: [
        {},
        ...series.map((s, i) => ({
          label: `${s.name || s.number}${s.unit ? ` (${s.unit})` : ''}`,
          stroke: COLOURS[i % COLOURS.length],
          spanGaps: true,
        })),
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
