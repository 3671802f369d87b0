"""One self-contained HTML report of a whole evaluation: check, summary, every pair, where the error lies, the worst pairs."""

from __future__ import annotations

import base64
import datetime
import html
import math
import os
import struct
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from . import _compare, _evaluation
from ._arrays import color_image, error_image, load
from ._checks import Problem
from ._common import (DEFINITIONS, EXTRA_NAMES, HIGHER_IS_BETTER, METRIC_NAMES, __version__, _bound, _resolve_workers,
                      _whole, number)
from ._compare import Comparison
from ._evaluation import ByDepth, ErrorMap, Evaluation, _header, summary_html
from ._files import write_output


# ---------------------------------------------------------------------------------------------- pictures


def png_uri(pixels: np.ndarray) -> str:
    """An 8-bit RGB (or grey, 2-D) array as a PNG data URI, encoded by the core without the interpreter's lock."""
    from . import _native

    return _native.png_uri(np.asarray(pixels, np.uint8)).decode("ascii")


# A ramp whose lightness rises all the way, so that a grey-scale print keeps its order.
_RAMP = np.array([(13, 8, 135), (106, 0, 168), (177, 42, 144), (225, 100, 98), (252, 166, 54), (240, 249, 33)],
                 dtype=np.float64)


_KNOTS = np.linspace(0.0, 1.0, len(_RAMP))
# Each segment's slope as np.interp computes it, and a flat one past the last knot.
_SLOPES = np.vstack([(_RAMP[1:] - _RAMP[:-1]) / (_KNOTS[1:] - _KNOTS[:-1])[:, None], np.zeros((1, 3))])


def ramp_uri(values: np.ndarray, top: float) -> str:
    """``values`` from 0 to ``top`` (and beyond) on the ramp, NaN as a light grey, as a PNG data URI: drawn
    and encoded by the core without the interpreter's lock."""
    from . import _native

    return _native.ramp_picture(np.asarray(values, np.float64), float(top), _KNOTS.tolist(), _RAMP.tolist(),
                                _SLOPES.tolist()).decode("ascii")


def _drawn(paths: Sequence[Tuple[str, str]], workers: int) -> List[Tuple[bytes, bytes, bytes, bytes]]:
    """Each pair's ground truth, raw and filled prediction and error image as the command line draws them
    (``color_image`` at the ground truth's largest depth, ``fill_holes``, ``error_image``), as data URIs
    (ASCII bytes, written as they are: a report's pictures are most of its bytes).
    Drawn and encoded by the core on its own threads, the interpreter's lock released all the while; a
    file that fails raises as ``grendlock.load`` does."""
    from . import _native

    return _native.pair_pictures([(os.fsencode(g), os.fsencode(p)) for g, p in paths], workers)


def _pictures(gt_path: str, pred_path: str) -> Tuple[bytes, bytes, bytes, bytes]:
    """The pictures of one pair, as ``_drawn`` makes them."""
    return _drawn([(gt_path, pred_path)], 1)[0]


# ---------------------------------------------------------------------------------------------- charts


def _svg_bars(heights: Sequence[float], labels: Sequence[str], title: str, mark: Optional[float] = None,
              mark_label: str = "", low: float = 0.0, high: float = 1.0, axis: Tuple[str, str] = ("", "")) -> str:
    """A small bar chart as inline SVG: one bar a value, an optional dashed marker at ``mark`` in [low, high]."""
    width, height, left, bottom = 320, 150, 6, 22
    plot_w, plot_h = width - 2 * left, height - bottom - 18
    top = max([h for h in heights if math.isfinite(h)] + [0.0]) or 1.0
    step = plot_w / max(1, len(heights))
    parts = [f'<svg class="chart" viewBox="0 0 {width} {height}" role="img" aria-label="{html.escape(title)}">'
             f'<title>{html.escape(title)}</title>']
    for k, (value, label) in enumerate(zip(heights, labels)):
        h = plot_h * (value / top) if math.isfinite(value) and value > 0 else 0.0
        parts.append(f'<rect x="{left + k * step + 0.5:.1f}" y="{18 + plot_h - h:.1f}" width="{max(step - 1, 0.5):.1f}"'
                     f' height="{h:.1f}"><title>{html.escape(label)}</title></rect>')
    parts.append(f'<line class="axis" x1="{left}" y1="{18 + plot_h}" x2="{left + plot_w}" y2="{18 + plot_h}"/>')
    parts.append(f'<text x="{left}" y="{height - 6}">{html.escape(axis[0])}</text>'
                 f'<text x="{left + plot_w}" y="{height - 6}" text-anchor="end">{html.escape(axis[1])}</text>')
    if mark is not None and math.isfinite(mark) and high > low:
        x = left + plot_w * min(max((mark - low) / (high - low), 0.0), 1.0)
        parts.append(f'<line class="mark" x1="{x:.1f}" y1="14" x2="{x:.1f}" y2="{18 + plot_h}"/>'
                     f'<text x="{min(max(x, 40), width - 40):.1f}" y="11" text-anchor="middle">'
                     f'{html.escape(mark_label)}</text>')
    parts.append("</svg>")
    return "".join(parts)


def _histogram(name: str, values: np.ndarray, mean: float) -> str:
    finite = values[np.isfinite(values)]
    others = len(values) - len(finite)
    if len(finite) == 0:
        return f'<figure><figcaption>{name}</figcaption><p>no finite value</p></figure>'
    low, high = float(finite.min()), float(finite.max())
    if high <= low:
        high = low + (abs(low) or 1.0) * 1e-6
    counts, edges = np.histogram(finite, bins=20, range=(low, high))
    labels = [f"{number(edges[k])} to {number(edges[k + 1])}: {int(c)} pairs" for k, c in enumerate(counts)]
    chart = _svg_bars([float(c) for c in counts], labels, f"distribution of {name} over the pairs", mean,
                      f"mean {number(mean)}", low, high, (number(low), number(high)))
    note = f" ({others} not finite, not shown)" if others else ""
    return f'<figure><figcaption title="{html.escape(DEFINITIONS[name][1])}">{name}{note}</figcaption>{chart}</figure>'


# ---------------------------------------------------------------------------------------------- sections


_STYLE = """
:root{color-scheme:light}
body{font:15px/1.45 system-ui,sans-serif;margin:0 auto;max-width:1240px;padding:0 16px 40px;color:#111;background:#fff}
h1{font-size:1.5em;margin:.8em 0 .3em}h1,p,li,nav,figcaption{overflow-wrap:anywhere}h2{font-size:1.2em;margin:1.6em 0 .4em;border-bottom:2px solid #333}
table{border-collapse:collapse;font-variant-numeric:tabular-nums}
th,td{padding:2px 7px;border-bottom:1px solid #ccc;text-align:right;white-space:nowrap}
th{background:#eee;position:sticky;top:0}td.n,th.n{text-align:left}
.wide{overflow-x:auto;max-width:100%}
#pairs-wrap{max-height:80vh;overflow:auto}
#pairs th{cursor:pointer;user-select:none}
#pairs th[aria-sort=ascending]::after{content:" \\25B2"}#pairs th[aria-sort=descending]::after{content:" \\25BC"}
abbr{text-decoration:underline dotted;cursor:help}
dl.meta{display:grid;grid-template-columns:max-content 1fr;gap:2px 12px}dl.meta dt{font-weight:600}
dl.meta dd{margin:0;overflow-wrap:anywhere}
.ok{border-left:6px solid #333;padding:4px 10px;background:#f2f2f2}
.problem{border-left:6px solid #000;padding:4px 10px;background:#ddd;margin:4px 0}
.charts{display:grid;grid-template-columns:repeat(auto-fill,minmax(300px,1fr));gap:10px}
figure{margin:0}figcaption{font-weight:600}
svg.chart{width:100%;height:auto;display:block}svg.chart rect{fill:#555}svg.chart .axis{stroke:#000}
svg.chart .mark{stroke:#000;stroke-width:2;stroke-dasharray:4 3}svg.chart text{font-size:10px}
.pair{border:1px solid #bbb;padding:8px;margin:12px 0}.pair h3{margin:0 0 6px;font-size:1.05em}
.images{display:grid;grid-template-columns:repeat(2,minmax(0,1fr));gap:6px}
.images.three{grid-template-columns:repeat(3,minmax(0,1fr))}
.images figure img,.map img{width:100%;height:auto;image-rendering:pixelated;display:block;background:#000}
.scale{display:flex;justify-content:space-between;font-size:12px}
.numbers td{font-size:13px}.pair-body{display:grid;grid-template-columns:max-content minmax(0,1fr);gap:10px}
.map{display:grid;grid-template-columns:repeat(2,minmax(0,1fr));gap:10px}
input[type=search]{font:inherit;padding:3px 6px;width:min(360px,100%)}
@media (max-width:700px){.images,.images.three,.map,.pair-body{grid-template-columns:1fr}body{padding:0 8px}}
@media print{#pairs-wrap{max-height:none;overflow:visible}th{position:static}.pair{break-inside:avoid}}
"""

_SCRIPT = r"""
(function(){
  var table=document.getElementById('pairs');if(!table)return;
  var body=table.tBodies[0],rows=Array.prototype.slice.call(body.rows),heads=table.tHead.rows[0].cells;
  // A browser lays out every shown row again when rows move: beyond this many it takes seconds, so a
  // longer table shows its first rows in the current order until "show all" is asked for.
  var limit=1000,keys={},current=-1,ascending=true,order=rows.slice(),query='';
  var filter=document.getElementById('filter'),shown=document.getElementById('shown');
  var more=document.getElementById('more');
  function keyOf(col){
    if(keys[col])return keys[col];
    var text=heads[col].getAttribute('data-type')==='text',k=new Array(rows.length);
    for(var i=0;i<rows.length;i++){var t=rows[i].cells[col].textContent;k[i]=text?t:parseFloat(t);}
    return keys[col]=k;
  }
  function names(){return keyOf(1).map(function(n){return n.toLowerCase();});}
  var lower=null;
  function show(){
    if(!lower)lower=names();
    var n=0,m=0;
    for(var j=0;j<order.length;j++){
      var r=order[j],hit=query===''||lower[r.rowIndex0].indexOf(query)>=0;
      if(hit)m++;
      var on=hit&&m<=limit;r.hidden=!on;if(on)n++;
    }
    shown.textContent=n<m?'the first '+n+' of '+m+' pairs shown':m+' of '+rows.length+' pairs shown';
    more.hidden=n>=m;
  }
  for(var i=0;i<rows.length;i++)rows[i].rowIndex0=i;
  function sortBy(col){
    ascending=col===current?!ascending:true;current=col;
    var k=keyOf(col),text=heads[col].getAttribute('data-type')==='text',idx=new Array(rows.length);
    for(var i=0;i<rows.length;i++)idx[i]=i;
    idx.sort(function(a,b){
      var x=k[a],y=k[b];
      if(!text){var xn=x!==x,yn=y!==y;if(xn||yn)return xn===yn?a-b:(xn?1:-1);}
      var c=x<y?-1:x>y?1:0;return c===0?a-b:(ascending?c:-c);
    });
    for(var j=0;j<idx.length;j++)order[j]=rows[idx[j]];
    body.textContent='';show();  // hidden before they return: only the shown ones are laid out
    var f=document.createDocumentFragment();for(j=0;j<order.length;j++)f.appendChild(order[j]);
    body.appendChild(f);
    for(var h=0;h<heads.length;h++)heads[h].removeAttribute('aria-sort');
    heads[col].setAttribute('aria-sort',ascending?'ascending':'descending');
  }
  for(var h=0;h<heads.length;h++)(function(col){
    heads[col].addEventListener('click',function(){sortBy(col);});
  })(h);
  more.addEventListener('click',function(){limit=Infinity;show();});
  filter.hidden=false;
  filter.addEventListener('input',function(){query=filter.value.toLowerCase();show();});
  show();
})();
"""


def _check_section(problems: List["Problem"]) -> str:
    if not problems:
        return '<p class="ok">grendlock.check found no problem: every file of both directories pairs and reads.</p>'
    items = []
    for p in problems:
        files = "".join(f"<li><code>{html.escape(f)}</code></li>" for f in p.files[:20])
        more = f"<li>and {len(p.files) - 20} more</li>" if len(p.files) > 20 else ""
        items.append(f'<div class="problem"><strong>{html.escape(p.kind)}</strong>: {html.escape(p.message)}'
                     f'<ul>{files}{more}</ul></div>')
    return f"<p>grendlock.check found {len(problems)} problem{'s' if len(problems) != 1 else ''}:</p>" + "".join(items)


def _pairs_table(result: "Evaluation", pictured: dict) -> str:
    columns = list(METRIC_NAMES) + list(EXTRA_NAMES)
    head = ('<tr><th title="pair order">#</th><th class="n" data-type="text">name</th>'
            + "".join(f"<th>{_header(c)}</th>" for c in columns) + "<th>pixels</th></tr>")
    values = np.concatenate([np.asarray(result.table, np.float64).reshape(len(result), len(METRIC_NAMES)),
                             np.asarray(result.extra, np.float64).reshape(len(result), len(EXTRA_NAMES))],
                            axis=1)
    finite = np.isfinite(values).all(axis=1).tolist()
    cell = "<td>%f</td>" * values.shape[1]  # number()'s own format, for a row of finite values at once
    lines = []
    for k, (name, row) in enumerate(zip(result.names, values.tolist())):
        label = html.escape(name)
        if k in pictured:
            label = f'<a href="#pair-{k}">{label}</a>'
        cells = cell % tuple(row) if finite[k] else "".join(f"<td>{number(v)}</td>" for v in row)
        lines.append(f'<tr><td>{k + 1}</td><td class="n">{label}</td>{cells}<td>{int(result.pixels[k])}</td></tr>')
    return (f'<p><input type="search" id="filter" placeholder="filter by name" hidden aria-label="filter by name"> '
            f'<span id="shown">{len(result)} pairs</span> <button type="button" id="more" hidden>show all</button></p>'
            f'<div class="wide" id="pairs-wrap"><table id="pairs"><thead>{head}</thead><tbody>' + "\n".join(lines)
            + "</tbody></table></div>")


def _by_depth_section(by_depth: "ByDepth") -> str:
    if by_depth is None or len(by_depth.pixels) == 0:
        return "<p>No pixel was scored.</p>"
    labels = [f"{by_depth.edges[k]:g}-{by_depth.edges[k + 1]:g} m" for k in range(len(by_depth.pixels))]
    def cell(k: int, values: np.ndarray) -> str:
        return f"<td>{number(values[k])}</td>" if by_depth.pixels[k] else "<td>-</td>"

    rows = "".join(
        f'<tr><td class="n">{labels[k]}</td><td>{int(by_depth.pixels[k])}</td>{cell(k, by_depth.mae)}'
        f"{cell(k, by_depth.abs_relative)}{cell(k, by_depth.delta1)}</tr>"
        for k in range(len(labels)))
    table = ('<div class="wide"><table><thead><tr><th class="n">ground-truth depth</th><th>scored pixels</th>'
             f'<th>{_header("mae")}</th><th>{_header("abs_relative")}</th><th>{_header("delta1")}</th></tr></thead>'
             f"<tbody>{rows}</tbody></table></div>")
    charts = []
    for title, values in (("mae (m)", by_depth.mae), ("abs_relative", by_depth.abs_relative),
                          ("delta1", by_depth.delta1)):
        tips = [f"{labels[k]}: {number(values[k]) if by_depth.pixels[k] else '-'}" for k in range(len(labels))]
        charts.append(f"<figure><figcaption>{title} by depth</figcaption>"
                      + _svg_bars([float(v) for v in values], tips, f"{title} by ground-truth depth",
                                  axis=(f"{by_depth.edges[0]:g} m", f"{by_depth.edges[-1]:g} m")) + "</figure>")
    return table + '<div class="charts">' + "".join(charts) + "</div>"


def _map_section(error_map: Optional["ErrorMap"]) -> str:
    if error_map is None:
        return "<p>No pair was scored.</p>"
    finite = error_map.mae[np.isfinite(error_map.mae)]
    top = float(np.percentile(finite, 99)) if len(finite) else 1.0
    top = top if top > 0 else 1.0
    h, w = error_map.size
    picture = ramp_uri(error_map.mae, top)
    share = png_uri(np.rint(np.clip(error_map.share, 0.0, 1.0) * 255).astype(np.uint8))
    bar = ramp_uri(np.tile(np.linspace(0.0, top, 256), (12, 1)), top)
    grey = png_uri(np.tile(np.linspace(0, 255, 256).astype(np.uint8), (12, 1)))
    return (f"<p>Over the {error_map.pairs} scored pairs of {w} x {h} px, the most common size. "
            "Light grey: never scored.</p>"
            f'<div class="map"><figure><figcaption>mean absolute error (m) at each position</figcaption>'
            f'<img src="{picture}" width="{w}" height="{h}" alt="mean absolute error at each pixel position">'
            f'<img src="{bar}" width="256" height="12" alt="colour scale" style="height:12px">'
            f'<div class="scale"><span>0 m</span><span>{number(top)} m and more (99th percentile)</span></div></figure>'
            f'<figure><figcaption>share of the pairs scored at each position</figcaption>'
            f'<img src="{share}" width="{w}" height="{h}" alt="share of pairs scored at each pixel position">'
            f'<img src="{grey}" width="256" height="12" alt="grey scale" style="height:12px">'
            '<div class="scale"><span>none</span><span>every pair</span></div></figure></div>')


def _pair_block(result: "Evaluation", k: int, rank: str, pictures: Tuple[bytes, bytes, bytes, bytes],
                size: Tuple[int, int]) -> List[Union[str, bytes]]:
    """The pair's block as pieces of the page, its pictures' data URIs among them as they came."""
    w, h = size
    names = ("ground truth", "prediction as saved (depth_orig)", "prediction filled (depth_ipol)",
             "error classes (errors_img)")
    values = list(zip(METRIC_NAMES, result.table[k])) + list(zip(EXTRA_NAMES, result.extra[k]))
    numbers = "".join(f'<tr><td class="n">{_header(n)}</td><td>{number(v)}</td></tr>' for n, v in values)
    pieces: List[Union[str, bytes]] = [
        f'<div class="pair" id="pair-{k}"><h3>{html.escape(rank)}: {html.escape(result.names[k])} '
        f"(pair {k + 1}, {int(result.pixels[k])} scored pixels)</h3>"
        f'<div class="pair-body"><div class="wide"><table class="numbers"><tbody>{numbers}</tbody></table></div>'
        '<div class="images">']
    for title, uri in zip(names, pictures):
        pieces += [f'<figure><figcaption>{title}</figcaption><img src="', uri,
                   f'" width="{w}" height="{h}" alt="{html.escape(title)} of {html.escape(result.names[k])}"></figure>']
    pieces.append("</div></div></div>")
    return pieces


def _comparison_section(comparison: "Comparison", pred: str, other: str, gt: str) -> str:
    """The paired comparison of B (``other``) against A (the report's predictions), and its largest changes."""
    interval = f"{comparison.confidence * 100:g}% interval"
    rows = []
    for name, row in comparison.items():
        relative = f"{row.relative * 100:+.2f}%" if math.isfinite(row.relative) else "nan"
        holds = row.low <= 0 <= row.high
        verdict = "holds 0" if holds else ("B better" if (row.low > 0) == (name in HIGHER_IS_BETTER) else "B worse")
        verdict = verdict if row.low <= row.high else ""
        rows.append(f'<tr><td class="n">{_header(name)}</td><td>{number(row.mean_a)}</td><td>{number(row.mean_b)}</td>'
                    f"<td>{number(row.difference)}</td><td>[{number(row.low)}, {number(row.high)}]</td>"
                    f"<td>{relative}</td><td>{row.better * 100:.1f}%</td><td>{row.worse * 100:.1f}%</td>"
                    f"<td>{row.equal * 100:.1f}%</td><td>{row.pairs}</td><td class=\"n\">{verdict}</td></tr>")
    table = ('<div class="wide"><table class="comparison"><thead><tr><th class="n">metric</th><th>mean A</th>'
             f"<th>mean B</th><th>B - A</th><th>{interval}</th><th>relative</th><th>B better</th><th>B worse</th>"
             f"<th>equal</th><th>pairs</th><th class=\"n\"></th></tr></thead><tbody>{''.join(rows)}</tbody></table>"
             "</div>")
    a_index = {n: k for k, n in enumerate(comparison.a.names)}
    b_index = {n: k for k, n in enumerate(comparison.b.names)}
    blocks = []
    for title, changes in (("gain", comparison.gains), ("loss", comparison.losses)):
        for change in changes:
            ka, kb = a_index[change.name], b_index[change.name]
            gt_array = load(os.path.join(gt, comparison.a.ground_truth_files[ka]))
            pictures = [("ground truth", color_image(gt_array, float(gt_array.max()))),
                        ("errors of A", error_image(gt_array, load(
                            os.path.join(pred, comparison.a.prediction_files[ka])))),
                        ("errors of B", error_image(gt_array, load(
                            os.path.join(other, comparison.b.prediction_files[kb]))))]
            h, w = gt_array.shape
            images = "".join(f'<figure><figcaption>{t}</figcaption><img src="{png_uri(p)}" width="{w}" height="{h}" '
                             f'alt="{t} of {html.escape(change.name)}"></figure>' for t, p in pictures)
            blocks.append(f'<div class="pair"><h3>largest {title}: {html.escape(change.name)}, {comparison.by} '
                          f"{number(change.a)} (A) to {number(change.b)} (B)</h3>"
                          f'<div class="images three">{images}</div></div>')
    groups = f" in {comparison.group_count} groups" if comparison.groups is not None else ""
    grouping, method = _compare.grouping_line(comparison), _compare.method_line(comparison)
    protocol = ""
    if comparison.protocol is not None:
        protocol = (f"<p>Both sides scored under the protocol {html.escape(str(comparison.protocol))}: these "
                    "numbers are not the command line's, unlike the report's other sections.</p>")
    return (protocol + f"<p>B = <code>{html.escape(other)}</code> against A = <code>{html.escape(pred)}</code> on "
            f"{comparison.pairs} pairs{groups}. {html.escape(grouping[:1].upper() + grouping[1:])}. "
            f"{html.escape(method[:1].upper() + method[1:])}. Better is lower, or higher for the deltas; an "
            "interval that holds 0 shows no difference that would survive another sample of images.</p>"
            + table + "".join(blocks))


def _ranked(values: np.ndarray, higher_is_better: bool) -> List[int]:
    """Pair indices from worst to best; a NaN counts as the worst, ties in pair order."""
    order = sorted(range(len(values)), key=lambda i: (not math.isnan(values[i]),
                                                       values[i] if higher_is_better else -values[i], i))
    return order


def _chosen(values: np.ndarray, higher_is_better: bool, worst: int) -> List[Tuple[int, str]]:
    """The pairs the report draws, with their labels: the ``worst`` worst, then the three best of the
    others whose value is a number (a NaN pair is never among the best)."""
    order = _ranked(values, higher_is_better)
    chosen = [(k, f"worst {rank + 1}") for rank, k in enumerate(order[:worst])]
    taken = {k for k, _ in chosen}
    best = [k for k in reversed(order) if k not in taken and not math.isnan(values[k])][:3]
    return chosen + [(k, f"best {rank + 1}") for rank, k in enumerate(best)]


def _column(result: "Evaluation", by: str) -> np.ndarray:
    if by in METRIC_NAMES:
        return result.table[:, METRIC_NAMES.index(by)].astype(np.float64)
    return result.extra[:, EXTRA_NAMES.index(by)]


def _check_by(by: object) -> str:
    names = METRIC_NAMES + EXTRA_NAMES
    if by not in names:
        raise ValueError(f"by must be one of {', '.join(names)}, not {by!r}")
    return str(by)


def build(gt_dir: str, pred_dir: str, **kwargs: Any) -> str:
    """The report's text, as ``pieces`` (with its arguments) makes it."""
    return "".join(p if isinstance(p, str) else p.decode("ascii") for p in pieces(gt_dir, pred_dir, **kwargs))


def pieces(gt_dir: str, pred_dir: str, *, worst: int = 12, by: str = "abs_relative", workers: Optional[int] = None,
           progress: Optional[Callable[[int, int], None]] = None, errors: str = "raise", bin_width: float = 5.0,
           command: str = "", compare: "Optional[os.PathLike[str] | str]" = None,
           compare_options: Optional[Mapping[str, Any]] = None) -> List[Union[str, bytes]]:
    """The report's text in pieces to be written one after another, its pictures ASCII bytes as drawn:
    joining twelve megabytes for one write would copy them again and again. ``report`` writes them."""
    worst = _whole(worst, "worst", 0)
    by = _check_by(by)
    _bound(bin_width, "bin_width", 0.0625, True)  # refused before anything is read
    if errors not in ("raise", "skip"):
        raise ValueError(f'errors must be "raise" or "skip", not {errors!r}')
    options = dict(compare_options or {})
    if options and compare is None:
        raise ValueError("compare_options set the comparison: give compare, the other prediction directory")
    _compare.check_options(options)
    gt = os.fsdecode(gt_dir)
    pred = os.fsdecode(pred_dir)
    if compare is not None:
        # compare refuses a mispaired B or a grouping it can't use before it scores a pair: so does the
        # report, rather than after checking and scoring all of A.
        _compare._labels(options.get("groups", _compare.SEQUENCE),
                         _compare._check_listings(gt, pred, os.fsdecode(compare)))
    problems, result = _evaluation._checked(gt, pred, errors=errors, workers=workers, progress=progress, bin_width=bin_width)
    comparison = ""
    if compare is not None:
        other = os.fsdecode(compare)
        comparison = ('<h2 id="comparison">Compared with another prediction set</h2>' + _comparison_section(
            _compare.compare(gt, pred, other, workers=workers, progress=progress, errors=errors, by=by, top=3,
                             **options),
            pred, other, gt))
    chosen = [(k, f"{label} by {by}") for k, label in _chosen(_column(result, by), by in HIGHER_IS_BETTER, worst)]
    paths = [(os.path.join(gt, result.ground_truth_files[k]), os.path.join(pred, result.prediction_files[k]))
             for k, _ in chosen]
    # The pictures are drawn natively, without the interpreter's lock, and the frame map's numpy
    # mostly without it, while this thread writes the rest of the page.
    pool = ThreadPoolExecutor(max_workers=2)
    drawing = pool.submit(_drawn, paths, _resolve_workers(workers))
    frame = pool.submit(_map_section, result.error_map)
    try:
        page = _page(gt, pred, result, problems(), chosen, by, bin_width, command, compare, comparison, frame.result)
        pictures = drawing.result()
    finally:
        pool.shutdown(wait=True)
    parts: List[Union[str, bytes]] = [page[0]]
    for n, ((k, rank), uris) in enumerate(zip(chosen, pictures)):
        parts += (["\n"] if n else []) + _pair_block(result, k, rank, uris, _png_size(uris[0]))
    parts.append(page[1])
    return parts


def _page(gt: str, pred: str, result: "Evaluation", problems: List["Problem"],
          chosen: List[Tuple[int, str]], by: str, bin_width: float, command: str,
          compare: "Optional[os.PathLike[str] | str]", comparison: str,
          frame: Callable[[], str]) -> Tuple[str, str]:
    """The page before the pictured pairs' blocks and after them."""
    best = [k for k, label in chosen if label.startswith("best")]
    pictured = {k: True for k, _ in chosen}
    failures = ""
    if result.failures:
        failures = ("<h2 id=\"failed\">Pairs not scored</h2><ul>"
                    + "".join(f"<li><strong>{html.escape(f.name)}</strong>: {html.escape(f.reason)}</li>"
                              for f in result.failures) + "</ul>")
    histograms = "".join(_histogram(name, _column(result, name), float(mean)) for name, mean in
                         list(zip(METRIC_NAMES, result.mean)) + list(zip(EXTRA_NAMES,
                                                                                   result.extra_mean)))
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
    meta = [("ground truth", gt), ("predictions", pred), ("pairs", f"{len(result)} scored"
            + (f", {len(result.failures)} not scored" if result.failures else "")),
            ("scored pixels", str(int(np.sum(result.pixels)))), ("grendlock", __version__),
            ("made by", command), ("made on", when)]
    meta_html = "".join(f"<dt>{html.escape(k)}</dt><dd>{html.escape(v)}</dd>" for k, v in meta)
    # Entities, not the characters: a page of ASCII alone is encoded for writing as one copy.
    nav = ('<nav><a href="#check">check</a> &middot; <a href="#summary">summary</a> &middot; '
           '<a href="#pairs-section">pairs</a> &middot; <a href="#distribution">distributions</a> &middot; '
           '<a href="#by-depth">by depth</a> &middot; <a href="#frame">in the frame</a> &middot; '
           + ('<a href="#comparison">comparison</a> &middot; ' if compare else "")
           + '<a href="#worst">worst and best</a></nav>')
    title = f"grendlock report: {pred}"
    return (
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
        "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">"
        "<link rel=\"icon\" href=\"data:,\">"
        f"<title>{html.escape(title)}</title><style>{_STYLE}</style></head><body>\n"
        f"<h1>{html.escape(title)}</h1>{nav}<dl class=\"meta\">{meta_html}</dl>\n"
        f"<h2 id=\"check\">Check</h2>{_check_section(problems)}\n"
        f"<h2 id=\"summary\">Summary</h2><p>The nine as stats_depth.txt prints them; hover a name for its "
        f"definition.</p><div class=\"wide\">{summary_html(result)}</div>\n{failures}"
        f"<h2 id=\"pairs-section\">Every pair</h2><p>Click a column to sort by it (again to reverse); names with a "
        f"link have pictures below.</p>{_pairs_table(result, pictured)}\n"
        f"<h2 id=\"distribution\">Distribution over the pairs</h2><p>20 bins from the smallest to the largest value; "
        f"the dashed line is the mean.</p><div class=\"charts\">{histograms}</div>\n"
        f"<h2 id=\"by-depth\">Error by distance</h2><p>Over every scored pixel, in bins of {bin_width:g} m of "
        f"ground-truth depth.</p>{_by_depth_section(result.by_depth)}\n"
        f"<h2 id=\"frame\">Where in the frame</h2>{frame()}\n{comparison}"
        f"<h2 id=\"worst\">The worst {len(chosen) - len(best)} and the best {len(best)} pairs by {by}</h2>"
        "<p>Drawn as the command line's products: depths on a ramp that brightens from black (near) through blue, "
        "red, magenta, green, cyan and yellow to white (the ground truth's largest depth), with no depth black; the "
        "error image in its classes, from blue (small) to red (large).</p>"
    ), f"\n<script>{_SCRIPT}</script></body></html>\n"


def _png_size(uri: bytes) -> Tuple[int, int]:
    head = base64.b64decode(uri.split(b",", 1)[1][:32])
    return struct.unpack(">II", head[16:24])


def report(gt_dir: "os.PathLike[str] | str", pred_dir: "os.PathLike[str] | str", path: "os.PathLike[str] | str", *,
           worst: int = 12, by: str = "abs_relative", workers: Optional[int] = None,
           progress: Optional[Callable[[int, int], None]] = None, errors: str = "raise", bin_width: float = 5.0,
           compare: "Optional[os.PathLike[str] | str]" = None, compare_options: Optional[Mapping[str, Any]] = None) -> None:
    """Writes one self-contained HTML report of the evaluation of a directory pair to ``path``.

    It holds ``check``'s result, the summary, every pair in a sortable table, each metric's distribution, the
    error by ground-truth depth (bins of ``bin_width`` m) and at each pixel position, and the ``worst`` pairs
    by ``by`` (any of ``METRIC_NAMES`` and ``EXTRA_NAMES``; for the deltas lower is worse) and the best three,
    drawn as the command line's products. It opens from disk in a browser: no server, no network. The two
    directories are only read; ``path`` is written whole or not at all, as every output of the package.
    ``workers``, ``progress`` and ``errors`` are ``evaluate``'s; every failure raises as ``evaluate`` does, or
    OSError for ``path``. ``compare``, another prediction directory B, adds ``grendlock.compare``'s paired
    comparison of B against these predictions (A), and the ground truth and both error images of the pairs of
    largest gain and loss on ``by``; ``compare_options`` holds ``compare``'s settings of it (``groups``,
    ``resamples``, ``seed``, ``confidence``, and ``min_depth``, ``max_depth``, ``crop``, which score the
    comparison only), refused before anything is read as ``compare`` refuses them; a B whose files are not
    named as these, or groups that ``compare`` would refuse, are refused before any pair is scored.
    """
    command = (f"grendlock.report({os.fspath(gt_dir)!r}, {os.fspath(pred_dir)!r}, {os.fspath(path)!r}, "
               f"worst={worst!r}, by={by!r}, errors={errors!r}"
               + (f", compare={os.fspath(compare)!r}" if compare is not None else "")
               + (f", compare_options={dict(compare_options)!r})" if compare_options else ")"))
    write_output(path, pieces(gt_dir, pred_dir, worst=worst, by=by, workers=workers, progress=progress,
                              errors=errors, bin_width=bin_width, command=command, compare=compare,
                              compare_options=compare_options))
