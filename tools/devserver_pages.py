"""The development server's status pages: an index of the devices, and a page
per device with its telemetry over time drawn as charts (inline SVG made
here, nothing fetched at run time), the plan queue, the requests the server
refused with their reasons, presence reports and actions done.

Times are sent as ISO 8601 in UTC inside <time> elements (and data-time on
the charts' labels); the page's own script shows them in the browser's local
time, and without script they read as UTC.
"""
import datetime
import html
import json
import re

e = html.escape

# chart id -> (title, unit, telemetry keys drawn as its series)
CHARTS = [
    ("temperature", "Temperature", "°C", ["Temperature"]),
    ("humidity", "Humidity", "%", ["Humidity"]),
    ("battery", "Battery voltage", "V", ["Vbat_0", "Vbat_1"]),
    ("supply", "Supply voltage", "V", ["Vcc_0", "Vcc_1"]),
    ("rssi", "RSSI", "dBm", ["RSSI"]),
    ("awake", "Awake time until the report (Proctime)", "ms", ["Proctime"]),
]
COLOURS = ["#1f6fb4", "#d9601a"]
# About the size a chart is drawn at (a grid cell of 300 px or more), so that
# its 12-unit labels read as 11 to 13 px.
WIDTH, HEIGHT = 330, 190
LEFT, RIGHT, TOP, BOTTOM = 46, 14, 10, 40

STYLE = """
body{font-family:system-ui,sans-serif;margin:0 auto;padding:0 12px 24px;max-width:1000px;color:#222}
h1{font-size:1.5em}h2{font-size:1.2em;margin-top:1.6em}
table{border-collapse:collapse;margin:.4em 0;display:block;overflow-x:auto;max-width:100%;
background:linear-gradient(to right,#fff 30%,#fff0),linear-gradient(to left,#fff 30%,#fff0) 100% 0,
radial-gradient(farthest-side at 0 50%,#0003,#0000),radial-gradient(farthest-side at 100% 50%,#0003,#0000) 100% 0;
background-repeat:no-repeat;background-size:40px 100%,40px 100%,14px 100%,14px 100%;
background-attachment:local,local,scroll,scroll}
.scrolls{outline:1px dashed #bbb}
th,td{border:1px solid #ccc;padding:3px 8px;text-align:left;vertical-align:top}
th{background:#f3f3f3}
.charts{display:grid;grid-template-columns:repeat(auto-fill,minmax(300px,1fr));gap:12px}
figure{margin:0;border:1px solid #ddd;border-radius:4px;padding:6px}
figcaption{font-weight:600;margin-bottom:4px}
svg{width:100%;height:auto;display:block}
svg text{font-size:12px;fill:#333}
.legend span{margin-right:1em;white-space:nowrap}
.legend i{display:inline-block;width:12px;height:3px;margin-right:4px;vertical-align:middle}
.refresh{display:inline-block;padding:6px 14px;border:1px solid #888;border-radius:4px;
text-decoration:none;color:#222;background:#f6f6f6}
code{word-break:break-all}
.refused td:nth-child(4){color:#a00}
"""

# Shows every time in the browser's own zone and way of writing dates.
SCRIPT = """
for (const t of document.querySelectorAll("time[datetime]")) {
  const d = new Date(t.getAttribute("datetime"));
  if (!isNaN(d)) { t.title = t.getAttribute("datetime"); t.textContent = d.toLocaleString(); }
}
for (const t of document.querySelectorAll("svg text[data-time]")) {
  const d = new Date(t.getAttribute("data-time"));
  if (!isNaN(d)) t.textContent = d.toLocaleString();
}
for (const t of document.querySelectorAll("svg title[data-time]")) {
  const d = new Date(t.getAttribute("data-time"));
  if (!isNaN(d)) t.textContent = t.textContent.replace(/received .*$/, "received " + d.toLocaleString());
}
// A table wider than the page scrolls sideways; its class says so.
for (const t of document.querySelectorAll("table")) {
  if (t.scrollWidth > t.clientWidth + 1) t.classList.add("scrolls");
}
"""


def parse_time(text):
    """A stored ISO time as a datetime, or None."""
    try:
        return datetime.datetime.fromisoformat(text)
    except (TypeError, ValueError):
        return None


def utc_text(text):
    t = parse_time(text)
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC") if t else text


def time_tag(text):
    return f'<time datetime="{e(text)}">{e(utc_text(text))}</time>'


def report_values(body):
    """The values of a stored telemetry report (older stores may hold a bare
    nan, which is read as no value); None when it does not parse."""
    try:
        doc = json.loads(re.sub(r'":\s*-?nan([,}])', r'":null\1', body))
    except ValueError:
        return None
    return doc if isinstance(doc, dict) else None


def number(value):
    return value if isinstance(value, (int, float)) and not isinstance(value, bool) else None


def fmt(value):
    return f"{value:.4g}" if isinstance(value, float) else str(value)


# Steps of the time axis, seconds: the first that gives at most five ticks.
STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200,
         86400, 172800, 604800]


def duration(seconds):
    """A tick's text: 0, 30 s, 10 min, 1 h 30 min, 2 d."""
    seconds = int(round(seconds))
    if seconds == 0:
        return "0"
    if seconds < 60:
        return f"{seconds} s"
    if seconds < 3600:
        return f"{seconds // 60} min" + (f" {seconds % 60} s" if seconds % 60 else "")
    if seconds < 86400:
        return f"{seconds // 3600} h" + (f" {seconds % 3600 // 60} min" if seconds % 3600 else "")
    return f"{seconds // 86400} d" + (f" {seconds % 86400 // 3600} h" if seconds % 86400 else "")


def chart(chart_id, title, unit, series):
    """An SVG line chart of series [(name, [(clock, received, value)])]
    against the device's own clock (seconds), the received times ISO
    strings for the points' titles; None when no series holds a value."""
    points = [(c, v) for _, pts in series for c, _, v in pts]
    if not points:
        return None
    clocks = [c for c, _ in points]
    values = [v for _, v in points]
    t0, t1 = min(clocks), max(clocks)
    v0, v1 = min(values), max(values)
    if v0 == v1:
        v0, v1 = v0 - 1, v1 + 1
    span = t1 - t0
    step = next((s for s in STEPS if span / s <= 4), STEPS[-1])
    if span == 0:
        t1 = t0 + 1
    pad = (v1 - v0) * 0.08
    v0, v1 = v0 - pad, v1 + pad
    plot_w, plot_h = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM

    def x(c):
        return LEFT + (c - t0) / (t1 - t0) * plot_w

    def y(v):
        return TOP + (v1 - v) / (v1 - v0) * plot_h

    out = [f'<figure class="chart" data-chart="{e(chart_id)}"><figcaption>{e(title)} ({e(unit)})'
           "</figcaption>",
           f'<svg viewBox="0 0 {WIDTH} {HEIGHT}" role="img" aria-label="{e(title)}">',
           f'<rect class="plot" x="{LEFT}" y="{TOP}" width="{plot_w}" height="{plot_h}" '
           'fill="#fafafa" stroke="#ccc"/>']
    for v in (v1 - pad, (v0 + v1) / 2, v0 + pad):
        out.append(f'<line x1="{LEFT}" x2="{WIDTH - RIGHT}" y1="{y(v):.1f}" y2="{y(v):.1f}" '
                   'stroke="#e4e4e4"/>'
                   f'<text class="axis" x="{LEFT - 5}" y="{y(v) + 4:.1f}" text-anchor="end">'
                   f"{fmt(round(v, 3))}</text>")
    at = 0
    while t0 + at <= t1 and (span > 0 or at == 0):
        tx = x(t0 + at)
        anchor = "start" if at == 0 and span > 0 else "middle"
        if t0 + at + step > t1 and at > 0:
            anchor = "end" if tx > WIDTH - RIGHT - 20 else "middle"
        out.append(f'<line x1="{tx:.1f}" x2="{tx:.1f}" y1="{TOP + plot_h}" y2="{TOP + plot_h + 4}" '
                   'stroke="#999"/>'
                   f'<text class="axis tick" x="{tx:.1f}" y="{TOP + plot_h + 17}" '
                   f'text-anchor="{anchor}">{e(duration(at))}</text>')
        at += step
    out.append(f'<text class="axis" x="{LEFT + plot_w / 2:.1f}" y="{HEIGHT - 4}" '
               f'text-anchor="middle">device clock, from {t0} s</text>')
    legend = []
    for i, (name, pts) in enumerate(series):
        colour = COLOURS[i % len(COLOURS)]
        coords = [(x(c), y(v)) for c, _, v in pts]
        out.append(f'<g class="series" data-series="{e(name)}">')
        if len(coords) > 1:
            out.append(f'<polyline fill="none" stroke="{colour}" stroke-width="2" points="'
                       + " ".join(f"{cx:.1f},{cy:.1f}" for cx, cy in coords) + '"/>')
        for (cx, cy), (c, t, v) in zip(coords, pts):
            out.append(f'<circle cx="{cx:.1f}" cy="{cy:.1f}" r="3" fill="{colour}" '
                       f'data-value="{e(fmt(v))}" data-clock="{c}"><title data-time="{e(t)}">'
                       f'{e(name)} {e(fmt(v))} {e(unit)}, device clock {c} s, received '
                       f'{e(utc_text(t))}</title></circle>')
        out.append("</g>")
        legend.append(f'<span><i style="background:{colour}"></i>{e(name)}</span>')
    out.append("</svg>")
    out.append(f'<div class="legend">{"".join(legend)}</div></figure>')
    return "".join(out)


def charts(reports):
    """The charts of a device's reports [(received, values)], each value at
    the device's clock when it was reported (mspRtc, seconds): the time the
    server got a report says nothing of when the device took its values.
    A report without a clock is left out of the charts."""
    figures = []
    for chart_id, title, unit, keys in CHARTS:
        series = []
        for key in keys:
            pts = [(number(v.get("mspRtc")), t, number(v.get(key))) for t, v in reports]
            pts = [(c, t, v) for c, t, v in pts if v is not None and c is not None]
            if pts:
                series.append((key, pts))
        figure = chart(chart_id, title, unit, series)
        figures.append(figure or f'<figure class="chart" data-chart="{e(chart_id)}"><figcaption>'
                                 f'{e(title)} ({e(unit)})</figcaption><p>No values reported.</p>'
                                 "</figure>")
    return '<div class="charts">' + "".join(figures) + "</div>"


def page(title, body, back=False):
    nav = '<p><a href="/">All devices</a></p>' if back else ""
    return ("<!DOCTYPE html><html lang='en'><head><meta charset='utf-8'>"
            "<meta name='viewport' content='width=device-width, initial-scale=1'>"
            # No icon to ask for: a browser's request for one would stand
            # among the refused requests.
            "<link rel='icon' href='data:,'>"
            f"<title>{e(title)}</title><style>{STYLE}</style></head><body>{nav}"
            f"<h1>{e(title)}</h1><p><a class='refresh' id='refresh' href=''>Refresh</a> "
            f"<small>page made {time_tag(now_text())}</small></p>{body}"
            f"<script>{SCRIPT}</script></body></html>\n")


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")


def refused_table(rows, with_serial=False):
    """Rows (received, method, path, status, reason[, serial])."""
    if not rows:
        return "<p>No request refused.</p>"
    out = ["<table class='refused'><tr><th>received</th><th>request</th><th>status</th>"
           "<th>reason</th></tr>"]
    for received, method, path, status, reason, *_ in rows:
        out.append(f"<tr><td>{time_tag(received)}</td><td><code>{e(method)} {e(path)}</code></td>"
                   f"<td>{status}</td><td>{e(reason or '')}</td></tr>")
    out.append("</table>")
    return "".join(out)


def index_page(devices, unattributed):
    """devices: [(serial, last report time or None, reports, refused count)];
    unattributed: refused requests that named no known device path."""
    out = []
    if devices:
        out.append("<table><tr><th>device</th><th>reports</th><th>latest report</th>"
                   "<th>refused requests</th></tr>")
        for serial, latest, count, refused in devices:
            out.append(f"<tr><td><a href='/devices/{e(serial)}'>{e(serial)}</a></td><td>{count}</td>"
                       f"<td>{time_tag(latest) if latest else 'none yet'}</td><td>{refused}</td></tr>")
        out.append("</table>")
    else:
        out.append("<p>No device known yet (a tag image in the data directory's tags/, or "
                   "--tag).</p>")
    out.append("<h2>Refused requests without a device</h2>" + refused_table(unattributed))
    return page("Presence devices", "".join(out))


def device_page(serial, d, plans, refused):
    """The page of one device: d as the server's store summary has it
    (telemetry [(received, body)], presence, acks), plans the queue's lines,
    refused [(received, method, path, status, reason)]."""
    reports = [(t, v) for t, v in ((t, report_values(b)) for t, b in d.get("telemetry", []))
               if v is not None]
    out = ["<h2>Telemetry</h2>"]
    if reports:
        out.append(f"<p>{len(reports)} report(s), latest {time_tag(reports[-1][0])}.</p>")
        out.append(charts(reports))
        out.append("<h2>Latest report</h2><table class='latest'>")
        for k, v in reports[-1][1].items():
            out.append(f"<tr><th>{e(str(k))}</th><td>{e(fmt(v))}</td></tr>")
        out.append("</table>")
    else:
        out.append("<p>No telemetry yet.</p>")
    out.append("<h2>TLS sessions</h2>")
    wakes = d.get("wakes", [])
    if wakes:
        resumed = sum(1 for _, r in wakes if r)
        out.append(f"<p class='tls'>{resumed} of {len(wakes)} wake(s) resumed a session.</p>"
                   "<table class='wakes'><tr><th>report received</th><th>handshake</th></tr>")
        for received, r in wakes[-20:]:
            out.append(f"<tr><td>{time_tag(received)}</td><td>{'resumed' if r else 'full'}</td></tr>")
        out.append("</table>")
    else:
        out.append("<p class='tls'>No wake reported yet.</p>")
    out.append("<h2>Plan queue</h2>")
    if plans:
        out.append("<p>Served in this order, one a request; then the plain sleep plan.</p>"
                   "<ol class='plans'>" + "".join(f"<li><code>{e(p)}</code></li>" for p in plans)
                   + "</ol>")
    else:
        out.append("<p class='plans'>Empty: the device gets the plain sleep plan.</p>")
    out.append("<h2>Refused requests</h2>" + refused_table(refused))
    out.append("<h2>Presence reports</h2>")
    presence = d.get("presence", [])
    if presence:
        out.append("<table><tr><th>received</th><th>kind</th><th>device clock</th>"
                   "<th>present</th><th>since (clock)</th></tr>")
        for received, ack, clock, present, event_clock in presence:
            out.append(f"<tr><td>{time_tag(received)}</td><td>{'ack' if ack else 'status'}</td>"
                       f"<td>{clock}</td><td>{'yes' if present else 'no'}</td>"
                       f"<td>{event_clock}</td></tr>")
        out.append("</table>")
    else:
        out.append("<p>None yet.</p>")
    out.append("<h2>Actions done</h2>")
    acks = d.get("acks", [])
    if acks:
        out.append("<table><tr><th>received</th><th>action</th></tr>" + "".join(
            f"<tr><td>{time_tag(t)}</td><td>{e(r)}</td></tr>" for t, r in acks) + "</table>")
    else:
        out.append("<p>None yet.</p>")
    return page(f"Device {serial}", "".join(out), back=True)


def not_found_page(serial):
    return page("No such device", f"<p>No device {e(serial)} is known to this server.</p>",
                back=True)
