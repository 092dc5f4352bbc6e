// What the fleet page and the node page share: fetching the JSON API and
// writing its values as the station's reports do. No framework; loaded
// before the page's own script.
"use strict";

const tsn = (() => {
  const DASH = "\u2013";

  // The JSON of an API path; throws with the status when it is not 200.
  async function getJSON(path) {
    const r = await fetch(path, { cache: "no-store", credentials: "same-origin" });
    if (!r.ok) {
      const e = new Error(`${path}: ${r.status}`);
      e.status = r.status;
      throw e;
    }
    return r.json();
  }

  // A number with the given decimals; a dash when there is none.
  function num(v, decimals) {
    return typeof v === "number" && isFinite(v) ? v.toFixed(decimals) : DASH;
  }

  const pad = (n, w = 2) => String(n).padStart(w, "0");

  // Seconds since the epoch as local "YYYY-MM-DD hh:mm:ss"; a dash while unknown.
  function dateTime(t) {
    if (typeof t !== "number" || !(t > 0)) return DASH;
    const d = new Date(t * 1000);
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
      `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  }

  // A duration as the status report writes it: 42s, 5m  7s, 3h  2m  7s.
  function hms(seconds) {
    const s = Math.trunc(seconds);
    if (seconds < 60) return `${s}s`;
    const p3 = (n) => String(n).padStart(3, " ");
    if (seconds < 3600) return `${Math.trunc(s / 60)}m${p3(s % 60)}s`;
    return `${Math.trunc(s / 3600)}h${p3(Math.trunc(s / 60) % 60)}m${p3(s % 60)}s`;
  }

  // A duration for people: 40 s, 12 min, 5 h, 3 d.
  function age(seconds) {
    if (typeof seconds !== "number" || !isFinite(seconds)) return DASH;
    const a = Math.max(0, seconds);
    if (a < 120) return `${Math.round(a)} s`;
    if (a < 7200) return `${Math.round(a / 60)} min`;
    if (a < 172800) return `${Math.round(a / 3600)} h`;
    return `${Math.round(a / 86400)} d`;
  }

  // The status report's remark on a node's next wake-up: the time left,
  // "Soon" up to 60 s late, then "<late> overdue" with !, !! or !!! from
  // 90 s, 300 s and 900 s.
  function overdueRemark(d) {
    if (typeof d !== "number" || !isFinite(d)) return DASH;
    if (d < 0) return hms(-d);
    if (d < 60) return "Soon";
    const mark = d < 90 ? "" : d < 300 ? "!" : d < 900 ? "!!" : "!!!";
    return `${hms(d)} overdue${mark}`;
  }

  // The value of an axis of {"x":..,"y":..,"z":..,"3d":..}; none when absent.
  function axis(o, a) {
    return o && typeof o === "object" && typeof o[a] === "number" ? o[a] : null;
  }

  // The element of that id with its text set.
  function setText(id, text) {
    const e = document.getElementById(id);
    if (e) e.textContent = text;
    return e;
  }

  // A new element with a class and a text.
  function el(name, cls, text) {
    const e = document.createElement(name);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  return { DASH, getJSON, num, dateTime, hms, age, overdueRemark, axis, setText, el };
})();
