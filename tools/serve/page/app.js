// The page of nuvari serve: the state and the data come as server-sent
// events; commands are the same JSON POSTs curl sends (docs/serve.md).
'use strict';
const token = document.body.dataset.token;
const keep = 2000;            // points a plot keeps
const plots = new Map();      // "unit:channel" -> {graph, rows, mode, cycle, dirty}
let state = null;

function post(path, body) {
  return fetch(path, {method: 'POST', headers: {'Content-Type': 'application/json', 'X-Nuvari-Token': token},
                      body: JSON.stringify(body)})
    .then(r => r.json().then(j => { if (!r.ok) throw new Error(j.error || r.statusText); return j; }))
    .then(j => { problem(''); return j; })
    .catch(e => problem(e.message));
}

function problem(text) {
  const p = document.getElementById('problem');
  p.textContent = text;
  p.hidden = !text;
}

function cell(row, text, cls) {
  const td = row.insertCell();
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}

function unitState(u) {
  if (u.unplugged) return 'unplugged';
  if (u.heldHere) return 'held here';
  if (u.heldBy) return 'held by ' + u.heldBy;
  return u.present ? 'free' : 'not found';
}

function modeSelect(value) {
  const s = document.createElement('select');
  [['0', '0 free counting'], ['1', '1 periodic sampling'], ['2', '2 one cycle']].forEach(([v, t]) => {
    const o = new Option(t, v); if (String(value) === v) o.selected = true; s.add(o);
  });
  return s;
}

const ticked = new Set();

// serve --from: the units are publishers', whose channels run on their hosts.
const remote = () => Boolean(state && state.from);
const remoteNote = "started and stopped on the publisher's host (nuvari publish), not from this page";
const localHead = ['Unit', 'Kind', 'Where', 'State', 'Channel', 'Status', 'Mode', 'Cycle', 'First', 'Second', 'Entries', '', 'Record'];
const remoteHead = ['Publisher', 'Unit', 'State', 'Channel', 'Status', 'Mode', 'Cycle', 'First', 'Second', 'Entries',
                    'Never arrived', '', 'Record'];

function unitName(u) { return remote() ? u.publisher + ' unit ' + u.publisherUnit : 'unit ' + u.id; }

function remoteHeader() {
  const head = remote() ? remoteHead : localHead;
  const row = document.querySelector('#units thead tr');
  if (row.cells.length === head.length && row.cells[0].textContent === head[0]) return;
  row.textContent = '';
  for (const t of head) { const th = document.createElement('th'); th.textContent = t; row.append(th); }
  const note = document.getElementById('remote-note');
  note.hidden = !remote();
  note.textContent = remote() ? 'The units of the publishers that send to ' + state.from +
    ': shown, plotted and recorded here; their channels are ' + remoteNote + '.' : '';
}

function startStop(row, u, ch) {
  const b = document.createElement('button');
  b.textContent = ch.running ? 'Stop' : 'Start';
  b.className = ch.running ? 'stop' : 'start';
  b.disabled = !ch.running && !u.present; // a held unit may be tried: the refusal says why
  b.onclick = () => {
    if (ch.running) { post('/api/channel/stop', {unit: u.id, channel: ch.channel}); return; }
    post('/api/channel/start', {unit: u.id, channel: ch.channel, mode: Number(row.querySelector('.mode').value),
                                cycle: Number(row.querySelector('.cycle').value)});
  };
  return b;
}

function renderUnits() {
  const body = document.querySelector('#units tbody');
  // The table is drawn anew: what the user chose but did not start yet is kept.
  const chosen = new Map();
  for (const r of body.rows) {
    const m = r.querySelector('.mode'), c = r.querySelector('.cycle');
    if (m) chosen.set(r.dataset.unit + ':' + r.dataset.channel, [m.value, c.value]);
  }
  body.textContent = '';
  remoteHeader();
  for (const u of state.units) {
    u.channels.forEach((ch, i) => {
      const row = body.insertRow();
      row.dataset.unit = u.id; row.dataset.channel = ch.channel;
      row.className = u.present ? '' : 'absent';
      if (i === 0) {
        let st;
        if (remote()) {
          cell(row, u.publisher, 'publisher').rowSpan = 3;
          cell(row, u.publisherUnit).rowSpan = 3;
          st = cell(row, u.status, 'unit-state ' + (u.online ? 'online' : 'offline'));
        } else {
          for (const t of [u.id, u.kind]) cell(row, t).rowSpan = 3;
          const w = cell(row, u.where, 'where'); w.rowSpan = 3; w.title = u.where;
          st = cell(row, unitState(u), 'unit-state');
        }
        st.rowSpan = 3;
        if (u.error) { const e = document.createElement('div'); e.className = 'error unit-error'; e.textContent = u.error; st.append(e); }
      }
      cell(row, ch.channel);
      const status = cell(row, ch.running ? 'running' : 'stopped', ch.running ? 'state-running status' : 'state-stopped status');
      if (ch.error) { const e = document.createElement('div'); e.className = 'error'; e.textContent = ch.error; status.append(e); }
      if (ch.running || remote()) {
        cell(row, ch.mode); cell(row, ch.mode === 0 ? '' : ch.cycle, 'num');
      } else {
        const [mode, cycle] = chosen.get(u.id + ':' + ch.channel) || ['1', '10'];
        const m = modeSelect(mode); m.className = 'mode'; row.insertCell().append(m);
        const c = document.createElement('input'); c.type = 'number'; c.min = 1; c.max = 65536; c.value = cycle; c.className = 'cycle';
        row.insertCell().append(c);
      }
      cell(row, ch.first, 'num first'); cell(row, ch.second, 'num second'); cell(row, ch.entries, 'num entries');
      if (remote()) {
        cell(row, ch.missing, 'num missing' + (ch.missing ? ' error' : ''));
        cell(row, 'on its host', 'remote-only').title = 'Its channels are ' + remoteNote;
      } else {
        row.insertCell().append(startStop(row, u, ch));
      }
      const key = u.id + ':' + ch.channel;
      const box = document.createElement('input'); box.type = 'checkbox'; box.className = 'rec';
      box.disabled = !ch.running; box.checked = ch.running && ticked.has(key);
      box.onchange = () => box.checked ? ticked.add(key) : ticked.delete(key);
      row.insertCell().append(box);
      if (ch.running) plotEnsure(u, ch); else plotDrop(key);
    });
  }
  if (remote()) {
    document.getElementById('holding').textContent = state.from + (state.linked ? '' : ': the broker is not reachable, trying again') +
      ', ' + state.publishers.map(p => p.name + ' ' + (p.online ? 'online' : 'offline')).join(', ');
    return;
  }
  document.getElementById('holding').textContent = state.holding.length
    ? 'holding unit' + (state.holding.length > 1 ? 's ' : ' ') + state.holding.join(', ') : 'holding no unit';
}

function bytes(n) { return n < 1024 ? n + ' B' : n < 1048576 ? (n / 1024).toFixed(1) + ' KiB' : (n / 1048576).toFixed(1) + ' MiB'; }

function renderRecordings() {
  const f = document.getElementById('format');
  if (!f.options.length) state.formats.forEach(n => f.add(new Option(n, n)));
  const body = document.querySelector('#recordings tbody');
  body.textContent = '';
  for (const r of state.recordings.slice().reverse()) {
    const row = body.insertRow();
    row.dataset.name = r.name;
    cell(row, r.name);
    cell(row, r.channels.map(c => (remote() && state.units[c[0]]
      ? state.units[c[0]].publisher + ':' + state.units[c[0]].publisherUnit : c[0]) + ':' + c[1]).join(' '));
    cell(row, r.entries, 'num');
    cell(row, r.missing + r.dropped, 'num');
    const last = row.insertCell();
    if (r.finished) {
      cell(row, bytes(r.bytes), 'num');
      const a = document.createElement('a');
      a.href = '/recordings/' + encodeURIComponent(r.name) + '?token=' + token;
      a.textContent = 'download'; a.download = r.name;
      last.remove(); row.insertCell().append(a);
    } else {
      last.remove(); cell(row, 'recording…');
      const b = document.createElement('button'); b.textContent = 'Stop'; b.className = 'record-stop';
      b.onclick = () => post('/api/record/stop', {name: r.name});
      row.insertCell().append(b);
    }
    if (r.error) cell(row, r.error, 'error');
  }
}

function plotEnsure(u, ch) {
  const unit = u.id, tick = remote() ? u.unitTick : state.tick;
  const key = unit + ':' + ch.channel;
  let p = plots.get(key);
  if (p && p.mode === ch.mode && p.cycle === ch.cycle && p.tick === tick) return;
  if (p) plotDrop(key);
  const div = document.createElement('div'); div.className = 'plot'; div.id = 'plot-' + unit + '-' + ch.channel;
  const h = document.createElement('h3'); h.textContent = unitName(u) + ' channel ' + ch.channel + ', mode ' + ch.mode +
    (ch.mode ? ', cycle ' + ch.cycle : '');
  const chart = document.createElement('div'); chart.className = 'chart';
  div.append(h, chart);
  document.getElementById('plots').append(div);
  const sampling = ch.mode !== 0 && tick > 0;
  const labels = ch.mode === 0 ? ['s', 'count'] : sampling ? ['s', 'pulses', 'rate /s'] : ['s', 'pulses'];
  const first = ch.mode === 0 ? [0, 0] : sampling ? [0, 0, 0] : [0, 0];
  p = {mode: ch.mode, cycle: ch.cycle, rows: [], dirty: false, div, sampling, tick,
       graph: new Dygraph(chart, [first], {labels, legend: 'always', drawPoints: false, strokeWidth: 1.2,
         colors: ['#1d6fb8', '#d2691e'],
         series: sampling ? {'rate /s': {axis: 'y2'}} : {}, axes: sampling ? {y2: {independentTicks: true}} : {}})};
  p.rows.length = 0;
  plots.set(key, p);
}

function plotDrop(key) {
  const p = plots.get(key);
  if (!p) return;
  p.graph.destroy(); p.div.remove(); plots.delete(key);
}

function takeData(d) {
  const u = state && state.units[d.unit];
  for (const c of d.channels) {
    if (u) {
      const row = document.querySelector(`#units tr[data-unit="${d.unit}"][data-channel="${c.channel}"]`);
      if (row) {
        row.querySelector('.first').textContent = c.first;
        row.querySelector('.second').textContent = c.second;
        row.querySelector('.entries').textContent = c.entries;
      }
    }
    const p = plots.get(d.unit + ':' + c.channel);
    if (!p) continue;
    const period = c.cycle * p.tick;
    for (const [t, f, s] of c.points) {
      if (p.mode === 0) p.rows.push([t, s * 65536 + f]);
      else if (p.sampling) p.rows.push([t, f, f / period]);
      else p.rows.push([t, f]);
    }
    if (p.rows.length > keep) p.rows.splice(0, p.rows.length - keep);
    p.dirty = true;
  }
}

// Plots redrawn on the screen's beat (about 60 a second), when they got points.
function draw() {
  for (const p of plots.values()) {
    if (p.dirty && p.rows.length) { p.graph.updateOptions({file: p.rows}); p.dirty = false; p.div.dataset.points = p.rows.length; }
  }
  requestAnimationFrame(draw);
}

function connect() {
  const link = document.getElementById('link');
  const events = new EventSource('/api/events?token=' + encodeURIComponent(token));
  events.onopen = () => { link.textContent = 'live'; link.className = 'link live'; };
  events.onerror = () => {
    link.textContent = 'connection lost: trying again'; link.className = 'link lost';
  };
  events.addEventListener('state', e => { state = JSON.parse(e.data); renderUnits(); renderRecordings(); });
  events.addEventListener('data', e => takeData(JSON.parse(e.data)));
}

document.getElementById('record-start').onclick = () => {
  const channels = [...ticked].map(k => k.split(':').map(Number));
  if (!channels.length) { problem('tick the channels to record first (running ones)'); return; }
  post('/api/record/start', {channels, format: document.getElementById('format').value});
};
connect();
requestAnimationFrame(draw);
