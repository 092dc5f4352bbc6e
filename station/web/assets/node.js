// A node's page: its state from /api/v1/nodes (every 5 s), the trends of
// its uploads over a chosen span from its history (dygraphs: drag to zoom,
// double-click to zoom out), the density pictures of its latest full CSV
// uploads and its last uploads with their data files.
"use strict";

(() => {
  const STATE_EVERY_MS = 5000;
  const TRENDS_EVERY_MS = 300000;
  const LAST_UPLOADS = 20;
  const AXES = ["X", "Y", "Z"];

  // |P| or |N|, whichever is larger: the peak of an axis either way.
  const peak = (p, n) => (p === null || n === null ? null : Math.max(Math.abs(p), Math.abs(n)));

  // The charts: their columns of the history and how a point is made of them.
  const CHARTS = [
    { title: "Battery", unit: "V", labels: ["battery"], fields: ["battery_volts"] },
    { title: "Temperature", unit: "°C", labels: ["temperature"], fields: ["temperature"] },
    { title: "RSSI", unit: "dBm", labels: ["RSSI"], fields: ["rssi"] },
    { title: "Velocity RMS", unit: "mm/s", labels: [...AXES, "3D"],
      fields: ["VelRmsX", "VelRmsY", "VelRmsZ", "VelRms3D"] },
    { title: "Acceleration RMS (high-pass)", unit: "m/s²", labels: [...AXES, "3D"],
      fields: ["HAccRmsX", "HAccRmsY", "HAccRmsZ", "HAccRms3D"] },
    { title: "Velocity peaks", unit: "mm/s", labels: [...AXES, "3D"],
      fields: ["VelPkXP", "VelPkXN", "VelPkYP", "VelPkYN", "VelPkZP", "VelPkZN", "VelPk3D"],
      point: (v) => [peak(v[0], v[1]), peak(v[2], v[3]), peak(v[4], v[5]), v[6]] },
    { title: "Acceleration peaks (high-pass)", unit: "m/s²", labels: [...AXES, "3D"],
      fields: ["HAccPkXP", "HAccPkXN", "HAccPkYP", "HAccPkYN", "HAccPkZP", "HAccPkZN", "HAccPk3D"],
      point: (v) => [peak(v[0], v[1]), peak(v[2], v[3]), peak(v[4], v[5]), v[6]] },
    { title: "Clock factor", unit: "", labels: ["sent", "measured"], fields: ["clock_factor", "clock_raw"], digits: 6 },
  ];

  const tag = decodeURIComponent(location.pathname.replace(/^\/node\//, ""));
  const enc = encodeURIComponent;
  const state = { days: 7, now: 0, charts: new Map(), timer: null };
  window.tsnNodePage = { tag, charts: state.charts };

  function problem(text) {
    const p = document.getElementById("problem");
    p.hidden = !text;
    p.textContent = text || "";
  }

  function showNode(n, now) {
    tsn.setText("node-id", n.id);
    tsn.setText("last-upload", n.last_upload ? `${tsn.dateTime(n.last_upload)} (${tsn.age(now - n.last_upload)} ago)` : tsn.DASH);
    const battery = tsn.setText("battery", n.hardware_error ? `HW error ${n.battery_volts}` : tsn.num(n.battery_volts, 3));
    battery.classList.toggle("low", !!n.low_battery);
    tsn.setText("next-wakeup", tsn.dateTime(n.next_wakeup));
    tsn.setText("remark", tsn.overdueRemark(n.overdue_seconds)).classList.toggle("bad", !!n.overdue);
    tsn.setText("rssi", tsn.num(n.rssi_dbm, 0));
    tsn.setText("temperature", tsn.num(n.temperature_celsius, 1));
  }

  // The node's state; false when no node of this tag is registered.
  async function refreshState() {
    try {
      const list = await tsn.getJSON("/api/v1/nodes");
      state.now = list.now;
      const n = list.nodes.find((x) => x.tag === tag);
      if (!n) return false;
      showNode(n, list.now);
      problem("");
    } catch (e) {
      problem(`The station does not answer (${e.message}).`);
    }
    return true;
  }

  // dygraphs' own legend writes style attributes, which the service's
  // Content-Security-Policy refuses: each chart has a legend line of its own
  // instead, in the colours of its series (set through the DOM).
  Dygraph.PLUGINS = Dygraph.PLUGINS.filter((p) => p !== Dygraph.Plugins.Legend);

  function showLegend(box, time, values) {
    const parts = [];
    if (time !== null) parts.push(tsn.el("span", "", `${tsn.dateTime(time / 1000)} `));
    box.graph.getLabels().slice(1).forEach((label, i) => {
      const v = values ? values.find((p) => p.name === label) : null;
      const s = tsn.el("span", "series", v ? `${label} ${v.yval.toPrecision(4)}` : label);
      s.style.color = box.graph.getColors()[i];
      parts.push(s);
    });
    box.legend.replaceChildren(...parts);
  }

  function chartBox(c) {
    const box = tsn.el("figure", "chart");
    box.appendChild(tsn.el("figcaption", "", c.unit ? `${c.title} (${c.unit})` : c.title));
    const plot = tsn.el("div", "plot");
    const legend = tsn.el("p", "legend");
    const empty = tsn.el("p", "quiet", "No uploads in this span.");
    empty.hidden = true;
    box.append(plot, legend, empty);
    document.getElementById("charts").appendChild(box);
    return { plot, legend, empty, graph: null };
  }

  // One chart's points from the history's rows: [Date, values...].
  function pointsOf(c, rows, index) {
    const at = c.fields.map((f) => index.get(f));
    return rows.map((r) => {
      const v = at.map((i) => (typeof r[i] === "number" ? r[i] : null));
      return [new Date(r[0] * 1000), ...(c.point ? c.point(v) : v)];
    });
  }

  function draw(c, points) {
    const box = state.charts.get(c.title) || chartBox(c);
    state.charts.set(c.title, box);
    box.empty.hidden = points.length > 0;
    box.plot.hidden = points.length === 0;
    box.legend.hidden = points.length === 0;
    if (points.length === 0) return;
    if (box.graph) {
      box.graph.updateOptions({ file: points, dateWindow: null, valueRange: null });
      return;
    }
    box.graph = new Dygraph(box.plot, points, {
      labels: ["time", ...c.labels],
      highlightCallback: (e, x, pts) => showLegend(box, x, pts),
      unhighlightCallback: () => showLegend(box, null, null),
      drawPoints: points.length < 200,
      strokeWidth: 1.5,
      connectSeparatedPoints: false,
      labelsKMB: false,
      digitsAfterDecimal: c.digits || 3,
      width: box.plot.clientWidth || 520,
      height: 220,
    });
    showLegend(box, null, null);
  }

  async function refreshTrends() {
    const fields = ["sample_time", ...new Set(CHARTS.flatMap((c) => c.fields))];
    const now = state.now || Date.now() / 1000;
    const span = state.days > 0 ? `&from=${Math.floor(now - state.days * 86400)}&to=${Math.ceil(now)}` : "";
    try {
      const h = await tsn.getJSON(`/api/v1/nodes/${enc(tag)}/history?fields=${fields.join(",")}${span}`);
      const index = new Map(h.fields.map((f, i) => [f, i]));
      for (const c of CHARTS) draw(c, pointsOf(c, h.rows, index));
      tsn.setText("span-rows", `${h.rows.length} uploads`);
      document.body.dataset.charts = "drawn";
    } catch (e) {
      tsn.setText("span-rows", e.status === 503 ? "No history on this station." : `No history (${e.message}).`);
    }
  }

  async function refreshUploads() {
    const fields = "sample_time,file_name,file_type,battery_volts,temperature,rssi,VelRms3D";
    let h;
    try {
      h = await tsn.getJSON(`/api/v1/nodes/${enc(tag)}/history?last=${LAST_UPLOADS}&fields=${fields}`);
    } catch (e) {
      return;
    }
    const body = document.querySelector("#uploads tbody");
    body.replaceChildren();
    for (const r of h.rows.slice().reverse()) {
      const tr = document.createElement("tr");
      const link = tsn.el("a", "", r[1]);
      link.href = `/data/${enc(tag)}/${enc(r[1])}`;
      link.download = r[1];
      const cells = [tsn.dateTime(r[0]), link, r[2], tsn.num(r[3], 3), tsn.num(r[4], 1), tsn.num(r[5], 0),
        tsn.num(r[6], 2)];
      cells.forEach((v, i) => {
        const td = tsn.el("td", i >= 3 ? "num" : "");
        if (typeof v === "string") td.textContent = v; else td.appendChild(v);
        tr.appendChild(td);
      });
      body.appendChild(tr);
    }
  }

  function showDensity() {
    let failed = 0;
    for (const img of document.querySelectorAll("#density img")) {
      img.addEventListener("error", () => {
        img.parentElement.hidden = true;
        failed += 1;
        document.getElementById("density-none").hidden = failed < AXES.length;
      });
      img.src = `/api/v1/nodes/${enc(tag)}/density.png?axis=${img.dataset.axis}`;
    }
  }

  function chooseSpan(days) {
    state.days = days;
    for (const b of document.querySelectorAll("#spans button")) {
      b.classList.toggle("chosen", Number(b.dataset.days) === days);
    }
    refreshTrends();
  }

  async function start() {
    tsn.setText("tag", tag);
    document.title = `tsn_base: ${tag}`;
    if (!(await refreshState())) {
      document.getElementById("content").hidden = true;
      problem(`The tag "${tag}" is not registered at this station.`);
      return;
    }
    for (const b of document.querySelectorAll("#spans button")) {
      b.addEventListener("click", () => chooseSpan(Number(b.dataset.days)));
    }
    chooseSpan(state.days);
    refreshUploads();
    showDensity();
    setInterval(refreshState, STATE_EVERY_MS);
    setInterval(() => {
      refreshTrends();
      refreshUploads();
    }, TRENDS_EVERY_MS);
  }

  start();
})();
