// The fleet page: one row per registered node, in the order the station
// gives (natural order of tags) until a column head is clicked; updated in
// place every 5 s from /api/v1/nodes and /api/v1/station, the 30-day
// sparklines every 10 min from /api/v1/sparklines.
"use strict";

(() => {
  const NODES_EVERY_MS = 5000;
  const SPARKS_EVERY_MS = 600000;
  const SPARK_DAYS = 30;

  const state = {
    nodes: [],                  // the last /api/v1/nodes list, in its order
    now: 0,                     // the station's time of that list
    sort: { key: null, dir: 1 },
    filter: "",
    spark: { battery: {}, velocity: {} },  // tag -> [[t, v], ...]
    rows: new Map(),            // tag -> { tr, cells }
  };

  const velocityMm = (n) => {
    const v = tsn.axis(n.velocity_rms_m_s, "3d");
    return v === null ? null : v * 1000;
  };

  // Per sortable column: the value a row is sorted by (null sorts last).
  const sortValue = {
    tag: (n) => n.tag,
    id: (n) => n.id,
    last_upload: (n) => n.last_upload,
    age: (n) => (n.last_upload ? state.now - n.last_upload : null),
    battery: (n) => n.battery_volts,
    next_wakeup: (n) => n.next_wakeup,
    overdue: (n) => n.overdue_seconds,
    rssi: (n) => n.rssi_dbm,
    temperature: (n) => n.temperature_celsius,
    velocity: velocityMm,
  };

  const collator = new Intl.Collator(undefined, { numeric: true });

  function compare(a, b) {
    const { key, dir } = state.sort;
    const x = sortValue[key](a);
    const y = sortValue[key](b);
    if (x === null || x === undefined) return y === null || y === undefined ? 0 : 1;
    if (y === null || y === undefined) return -1;
    return dir * (typeof x === "string" ? collator.compare(x, y) : x - y);
  }

  function ordered() {
    if (!state.sort.key) return state.nodes;
    return state.nodes.map((n, i) => [n, i]).sort((p, q) => compare(p[0], q[0]) || p[1] - q[1]).map((p) => p[0]);
  }

  // A small line of the points over the span on a canvas; empty without points.
  function drawSpark(canvas, points) {
    const ratio = window.devicePixelRatio || 1;
    const w = canvas.clientWidth || 96;
    const h = canvas.clientHeight || 22;
    canvas.width = Math.round(w * ratio);
    canvas.height = Math.round(h * ratio);
    const g = canvas.getContext("2d");
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, w, h);
    if (!points || points.length === 0) return;
    const end = state.now || Date.now() / 1000;
    const start = end - SPARK_DAYS * 86400;
    const values = points.map((p) => p[1]);
    const lo = Math.min(...values);
    const hi = Math.max(...values);
    const x = (t) => 2 + ((t - start) / (end - start)) * (w - 4);
    const y = (v) => (hi === lo ? h / 2 : h - 3 - ((v - lo) / (hi - lo)) * (h - 6));
    g.strokeStyle = getComputedStyle(canvas).color;
    g.lineWidth = 1.5;
    g.beginPath();
    points.forEach((p, i) => (i ? g.lineTo(x(p[0]), y(p[1])) : g.moveTo(x(p[0]), y(p[1]))));
    g.stroke();
    const last = points[points.length - 1];
    g.fillStyle = g.strokeStyle;
    g.fillRect(x(last[0]) - 1.5, y(last[1]) - 1.5, 3, 3);
  }

  function newRow(tag) {
    const tr = document.createElement("tr");
    tr.dataset.tag = tag;
    const cells = {};
    const names = ["tag", "id", "last", "age", "battery", "sparkBattery", "wake", "remark", "rssi", "temp",
      "velocity", "sparkVelocity"];
    for (const name of names) {
      const td = document.createElement("td");
      cells[name] = td;
      tr.appendChild(td);
    }
    const link = tsn.el("a");
    link.href = `/node/${encodeURIComponent(tag)}`;
    link.textContent = tag;
    cells.tag.appendChild(link);
    for (const name of ["battery", "rssi", "temp", "velocity"]) cells[name].className = "num";
    for (const name of ["sparkBattery", "sparkVelocity"]) {
      cells[name].className = "spark";
      cells[name].appendChild(tsn.el("canvas", "sparkline"));
    }
    return { tr, cells };
  }

  function batteryText(n) {
    if (n.hardware_error) return `HW error ${n.battery_volts}`;
    return tsn.num(n.battery_volts, 3);
  }

  function fillRow(row, n) {
    const c = row.cells;
    c.id.textContent = n.id;
    c.last.textContent = tsn.dateTime(n.last_upload);
    c.age.textContent = n.last_upload ? tsn.age(state.now - n.last_upload) : tsn.DASH;
    c.battery.textContent = batteryText(n);
    c.battery.classList.toggle("low", !!n.low_battery);
    if (n.low_battery) c.battery.appendChild(tsn.el("span", "mark", " low"));
    c.wake.textContent = tsn.dateTime(n.next_wakeup);
    c.remark.textContent = tsn.overdueRemark(n.overdue_seconds);
    c.rssi.textContent = tsn.num(n.rssi_dbm, 0);
    c.temp.textContent = tsn.num(n.temperature_celsius, 1);
    c.velocity.textContent = tsn.num(velocityMm(n), 2);
    row.tr.classList.toggle("overdue", !!n.overdue);
    row.tr.hidden = !matches(n);
  }

  function matches(n) {
    const f = state.filter;
    return !f || n.tag.toLowerCase().includes(f) || String(n.id).toLowerCase().includes(f);
  }

  function drawSparks(row, tag) {
    drawSpark(row.cells.sparkBattery.firstChild, state.spark.battery[tag]);
    drawSpark(row.cells.sparkVelocity.firstChild, state.spark.velocity[tag]);
  }

  // The table as the state says: rows made, filled, removed and put in order.
  function render() {
    const body = document.querySelector("#fleet tbody");
    const seen = new Set();
    const list = ordered();
    list.forEach((n, i) => {
      seen.add(n.tag);
      let row = state.rows.get(n.tag);
      if (!row) {
        row = newRow(n.tag);
        state.rows.set(n.tag, row);
        body.appendChild(row.tr);
        drawSparks(row, n.tag);
      }
      fillRow(row, n);
      if (body.children[i] !== row.tr) body.insertBefore(row.tr, body.children[i] || null);
    });
    for (const [tag, row] of state.rows) {
      if (!seen.has(tag)) {
        row.tr.remove();
        state.rows.delete(tag);
      }
    }
    const shown = list.filter(matches).length;
    tsn.setText("shown", shown === list.length ? `${list.length} nodes` : `${shown} of ${list.length} nodes`);
    tsn.setText("updated", `as of ${tsn.dateTime(state.now)}`);
    for (const th of document.querySelectorAll("#fleet th[data-key]")) {
      th.classList.toggle("sorted-up", th.dataset.key === state.sort.key && state.sort.dir > 0);
      th.classList.toggle("sorted-down", th.dataset.key === state.sort.key && state.sort.dir < 0);
    }
  }

  function counts(o) {
    const parts = Object.entries(o || {}).filter(([, v]) => v > 0).map(([k, v]) => `${k.replace(/_/g, " ")} ${v}`);
    return parts.length ? parts.join(", ") : "none";
  }

  function showStation(s) {
    tsn.setText("version", s.version);
    tsn.setText("uptime", tsn.age(s.uptime_seconds));
    tsn.setText("node-count", String(s.nodes));
    const today = s.today && typeof s.today === "object" ? s.today : null;
    tsn.setText("stored-today", today && typeof today.stored === "number" ? String(today.stored) : tsn.DASH);
    tsn.setText("dropped-today", today ? counts(today.not_stored) : tsn.DASH);
    const answers = typeof s.time_answers === "number" ? s.time_answers : s.time_requests && s.time_requests.answered;
    tsn.setText("time-answers", typeof answers === "number" ? String(answers) : tsn.DASH);
    tsn.setText("auth-failures", String(s.authentication_failures));
    const faults = Array.isArray(s.file_faults) ? s.file_faults : [];
    tsn.setText("file-faults", faults.length ? faults.join(", ") : "none").classList.toggle("bad", faults.length > 0);
    tsn.setText("registry-findings", typeof s.registry_findings === "number" ? String(s.registry_findings) : tsn.DASH);
  }

  function problem(text) {
    const p = document.getElementById("problem");
    p.hidden = !text;
    p.textContent = text || "";
  }

  async function refresh() {
    try {
      const [station, list] = await Promise.all([tsn.getJSON("/api/v1/station"), tsn.getJSON("/api/v1/nodes")]);
      showStation(station);
      state.nodes = list.nodes;
      state.now = list.now;
      render();
      problem("");
    } catch (e) {
      problem(`The station does not answer (${e.message}); the table shows its last answer.`);
    }
  }

  async function refreshSparks() {
    for (const [key, field] of [["battery", "battery_volts"], ["velocity", "VelRms3D"]]) {
      try {
        const s = await tsn.getJSON(`/api/v1/sparklines?field=${field}&days=${SPARK_DAYS}`);
        state.spark[key] = s.series;
      } catch (e) {
        state.spark[key] = {};  // no history (a build without it): no sparklines
      }
    }
    for (const [tag, row] of state.rows) drawSparks(row, tag);
    document.body.dataset.sparklines = "drawn";
  }

  function start() {
    for (const th of document.querySelectorAll("#fleet th[data-key]")) {
      th.addEventListener("click", () => {
        const key = th.dataset.key;
        state.sort = state.sort.key === key ? { key, dir: -state.sort.dir } : { key, dir: 1 };
        render();
      });
    }
    document.getElementById("filter").addEventListener("input", (ev) => {
      state.filter = ev.target.value.trim().toLowerCase();
      render();
    });
    refresh().then(refreshSparks);
    setInterval(refresh, NODES_EVERY_MS);
    setInterval(refreshSparks, SPARKS_EVERY_MS);
  }

  start();
})();
