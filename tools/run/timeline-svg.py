#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""timeline-svg.py TIMELINE.json OUT.svg: draws a boardsmm-run timeline without a browser.

One row per track on one time axis with ticks; slices as boxes (nested ones below their parent),
each at least MIN_WIDTH wide so that a part of a few nanoseconds still shows, labelled inside
when the label fits and beside it otherwise; instants as ticks, labelled beside them on tracks
that have few, and numbered on the others (neighbours too close to part sharing one number, 1-17),
their labels in a legend below the axis, by number.
The title gives the board, the load's status and the whole run's length."""
import html
import json
import math
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from leftovers import incomplete_prefix, remove_leftovers  # noqa: E402  (tools/leftovers.py)

WIDTH, LEFT, RIGHT, TOP, ROW, LEVEL = 1000, 210, 20, 50, 76, 18
MIN_WIDTH = 4
CHAR = 6.1  # the width of one character at the labels' size, near enough
FEW = 4  # a track with at most this many slices or instants gets each one labelled
LEGEND_LINE = 14  # the legend's line height
COLOURS = {"stall": "#e8a33d", "load": "#6b8fc9", "poll": "#9c6bc9"}


def colour(name):
    for key, value in COLOURS.items():
        if name.startswith(key):
            return value
    return "#6bb38f"


def us(value):
    """A duration as a person reads it: three significant figures, in us or ns."""
    if value < 1:
        return "%g ns" % round(value * 1000, 1)
    return "%.3g us" % value if value < 100 else "%.0f us" % value


def ticks(end):
    """Round tick values from 0 to end, a 1, 2 or 5 step apart, five to ten of them."""
    raw = end / 6
    power = 10 ** math.floor(math.log10(raw)) if raw > 0 else 1
    step = next(m * power for m in (1, 2, 5, 10) if m * power >= raw)
    return [i * step for i in range(int(end / step) + 1)]


def labels(e):
    """An event's labels, the fullest first."""
    if e["ph"] != "X":
        return [e["name"]]
    args = e.get("args", {})
    if e["name"] == "stall":
        counts, length = args.get("counts", 0), us(e["dur"])
        if args.get("ended") == "on the module's bound":
            return ["stall, %d counts, ended on the module's bound: %s" % (counts, length),
                    "ended on the bound: %s" % length, "on its bound, %s" % length, "stall"]
        return ["stall, %d counts: %s" % (counts, length), "stall: %s" % length, "stall"]
    if "status" in args:
        return ["%s: %s, %s" % (e["name"], args["status"], us(e["dur"])), e["name"]]
    return ["%s: %s" % (e["name"], us(e["dur"])), e["name"]]


def text(x, y, words, anchor="start", fill="#222", size=10):
    return '<text x="%.1f" y="%d" text-anchor="%s" fill="%s" font-size="%d">%s</text>' % (
        x, y, anchor, fill, size, html.escape(words))


def beside(x, w, y, words):
    """A label to the right of a box, or to its left where the right has no room."""
    if x + w + 4 + len(words) * CHAR <= WIDTH - 4:
        return text(x + w + 4, y, words)
    return text(x - 4, y, words, anchor="end")


def legend_lines(entries):
    """The legend's entries, "N label", joined into lines that fit the picture's width."""
    lines, line = [], ""
    for entry in entries:
        if line and (len(line) + 3 + len(entry)) * CHAR > WIDTH - 20:
            lines.append(line)
            line = ""
        line = entry if not line else line + "  \u00b7  " + entry
    return lines + ([line] if line else [])


NUMBER_SIZE = 7  # the numbers' font size
NUMBER_ROWS = 3  # rows of numbers under a track


def number_labels(ticks, top):
    """The numbers of a track's instants at ticks (x, in order): neighbours too close for their
    own numbers share one ("1-17"), and each number goes in the first of the rows below the track
    where it meets no other, so that every one reads."""
    gap = 4.0
    while True:
        groups = []  # [first, last, x of the first, x of the last]
        for n, x in enumerate(ticks, 1):
            if groups and x - groups[-1][3] < gap:
                groups[-1][1], groups[-1][3] = n, x
            else:
                groups.append([n, n, x, x])
        rows, placed = [[] for _ in range(NUMBER_ROWS)], []
        for first, last, x0, x1 in groups:
            words = str(first) if first == last else "%d-%d" % (first, last)
            middle, half = (x0 + x1) / 2, len(words) * CHAR * NUMBER_SIZE / 20 + 1
            row = next((r for r in range(NUMBER_ROWS) if not rows[r] or rows[r][-1] <= middle - half), None)
            if row is None:
                break
            rows[row].append(middle + half)
            placed.append(text(middle, top + 8 * row, words, anchor="middle", fill="#555",
                               size=NUMBER_SIZE))
        else:
            return placed
        gap *= 2  # too many to part: wider clusters


def draw(events):
    tracks = {e["tid"]: e["args"]["name"] for e in events if e["name"] == "thread_name"}
    title = next(e["args"]["name"] for e in events if e["name"] == "process_name")
    timed = [e for e in events if e["ph"] != "M"]
    end = max(e["ts"] + e.get("dur", 0) for e in timed) or 1
    scale = (WIDTH - LEFT - RIGHT) / end
    load = next((e for e in timed if e["ph"] == "X" and e["name"] == "load"), None)
    status = load["args"]["status"] if load else "not run"
    body = []
    axis = TOP + ROW * len(tracks) + 8
    for t in ticks(end):
        x = LEFT + t * scale
        body.append('<line x1="%.1f" x2="%.1f" y1="%d" y2="%d" stroke="#ddd"/>' % (x, x, TOP - 6, axis))
        body.append(text(x, axis + 14, "%g us" % t, anchor="middle", fill="#555"))
    body.append('<line x1="%d" x2="%d" y1="%d" y2="%d" stroke="#555"/>' % (LEFT, WIDTH - RIGHT, axis, axis))
    legend = []  # (track name, ["N label", ...])
    for row, tid in enumerate(sorted(tracks)):
        y = TOP + row * ROW
        mine = [e for e in timed if e["tid"] == tid]
        few = sum(e["ph"] == "X" for e in mine) <= FEW + 1 and sum(e["ph"] == "i" for e in mine) <= FEW
        body.append(text(10, y + 13, tracks[tid]))
        open_slices, numbered, ticked, lowest = [], [], [], y
        for e in mine:
            x = LEFT + e["ts"] * scale
            while open_slices and open_slices[-1] < e["ts"]:
                open_slices.pop()
            top = y + len(open_slices) * LEVEL
            words = labels(e)
            if e["ph"] == "X":
                w = max(e["dur"] * scale, MIN_WIDTH)
                body.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s" stroke="white"'
                            ' stroke-width="0.5"><title>%s</title></rect>' % (
                                x, top, w, LEVEL - 2, colour(e["name"]), html.escape(words[0])))
                inside = next((t for t in words if len(t) * CHAR + 6 <= w), None)
                if inside is not None:
                    body.append(text(x + 3, top + 12, inside, fill="white"))
                elif few or open_slices == []:
                    body.append(beside(x, w, top + 12, words[0]))
                open_slices.append(e["ts"] + e["dur"])
            else:
                body.append('<line x1="%.1f" x2="%.1f" y1="%d" y2="%d" stroke="#333" stroke-width="1.5">'
                            '<title>%s</title></line>' % (x, x, top, top + LEVEL - 2, html.escape(words[0])))
                if few:
                    body.append(beside(x, 0, top + 12, words[0]))
                else:  # numbered below the track's lowest tick, its label in the legend
                    numbered.append("%d %s" % (len(numbered) + 1, words[0]))
                    ticked.append(x)
                    lowest = max(lowest, top)
        body += number_labels(ticked, lowest + LEVEL + 8)
        if numbered:
            legend.append((tracks[tid], numbered))
    y = axis + 36
    for name, entries in legend:
        body.append(text(10, y, name + ":", fill="#555"))
        for line in legend_lines(entries):
            y += LEGEND_LINE
            body.append(text(20, y, line))
        y += LEGEND_LINE + 4
    height = y + 10
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif"'
           ' font-size="10">' % (WIDTH, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="22" font-size="13">%s: load %s, %s in all</text>' % (
               html.escape(title), html.escape(status), html.escape(us(end)))]
    return "\n".join(out + body + ["</svg>"]) + "\n"


MAX_INPUT = 64 << 20  # a timeline of the largest trace a run keeps is far smaller


def write_whole(target, text):
    """Replaces target whole or not at all, as every tool of the project writes: a new file beside
    it (named TARGET.incomplete.PID.* while it is written), synced, given its mode, renamed over
    it; a symlink written through, a symlink to nothing and a target that is no regular file
    refused."""
    if os.path.islink(target) and not os.path.exists(target):
        raise OSError("a symlink to nothing")
    path = os.path.realpath(target)
    if os.path.exists(path) and not os.path.isfile(path):
        raise OSError("not a regular file")
    mode = os.stat(path).st_mode & 0o7777 if os.path.exists(path) else 0o666 & ~current_umask()
    folder, name = os.path.dirname(path) or ".", os.path.basename(path)
    remove_leftovers(folder, name)
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=incomplete_prefix(name))
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def main(source, target):
    if os.path.exists(target) and os.path.exists(source) and os.path.samefile(source, target):
        sys.exit("timeline-svg.py: %s is the timeline it reads: give another picture to write" % target)
    try:
        if not os.path.isfile(source) or os.path.getsize(source) > MAX_INPUT:
            raise OSError("not a regular file of at most %d MiB" % (MAX_INPUT >> 20))
        with open(source, encoding="utf-8") as f:
            try:
                events = json.load(f)["traceEvents"]
            except RecursionError:
                raise ValueError("nested deeper than a timeline's JSON is") from None
        svg = draw(events)
    except (OSError, ValueError, KeyError, TypeError, StopIteration) as error:
        sys.exit("timeline-svg.py: %s is not a boardsmm-run timeline: %s" % (source, error))
    try:
        write_whole(target, svg)
    except OSError as error:
        sys.exit("timeline-svg.py: cannot write %s: %s" % (target, error.strerror or error))


def version():
    """The project's version, from the checkout this script is part of."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    try:
        with open(os.path.join(root, "VERSION")) as f:
            return f.readline().strip() or "unknown"
    except OSError:
        return "unknown"


if __name__ == "__main__":
    if sys.argv[1:] == ["--version"]:
        print("timeline-svg.py %s" % version())
        sys.exit(0)
    if len(sys.argv) != 3 or sys.argv[1] == "--help":
        asked = sys.argv[1:] == ["--help"]
        print("usage: timeline-svg.py TIMELINE.json OUT.svg   (or --version)",
              file=sys.stdout if asked else sys.stderr)
        sys.exit(0 if asked else 2)
    main(*sys.argv[1:])
