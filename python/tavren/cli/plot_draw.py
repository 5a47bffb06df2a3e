"""Drawing `tavren plot`'s picture of a Track on a matplotlib canvas."""

import numpy as np

from .common import clock_text
from .plot_track import PITCH


COLOURS = {
    "wave": "#c3d3e6", "rms": "#3f6e9e", "beat": "#8a8a8a", "downbeat": "#b3312c",
    "onset": "#3f6e9e", "loudness": "#d9822b", "level": "#7a7a7a", "energy": "#6aa35a",
    "segment": "#2d5d27", "section": ("#eef4e9", "#f8fbf5"), "edge": "#c9c9c9",
    "none": "#e4e4e4", "note": "#8a8a8a",
}


def _chord_colour(label):
    """A colour per chord root (12 hues in pitch order, so the roots of a
    I-IV-V progression, 5 and 7 semitones apart, get well-separated hues);
    minor chords darker. None for "N" or an unknown label."""
    from matplotlib.colors import hsv_to_rgb

    if not label or label[0] not in PITCH:
        return None
    root = PITCH[label[0]]
    rest = label[1:]
    if rest.startswith("#"):
        root, rest = root + 1, rest[1:]
    elif rest.startswith("b"):
        root, rest = root - 1, rest[1:]
    minor = rest.startswith("m") and not rest.startswith("maj")
    return tuple(hsv_to_rgb(((root % 12) / 12.0, 0.45 if minor else 0.28,
                             0.80 if minor else 0.97)))


def _header(t):
    parts = []
    if t.bpm is not None:
        parts.append(f"{t.bpm:.1f} BPM")
    if t.key is not None:
        parts.append(t.key + (f" ({t.camelot})" if t.camelot else ""))
    elif t.camelot is not None:
        parts.append(t.camelot)
    # The standard loudness (what players and ReplayGain use); a record
    # without it shows the analysis signal's mono, ungated loudness, named so.
    if t.standard_lufs is not None:
        parts.append(f"{t.standard_lufs:.1f} LUFS")
    elif t.silent:
        parts.append("silent (below -70 LUFS)")
    elif t.lufs is not None:
        parts.append(f"{t.lufs:.1f} LUFS (mono, ungated)")
    if t.meter is not None:
        parts.append(t.meter)
    parts.append(clock_text(t.duration))
    return "   \u00b7   ".join(parts)


def _note(ax, text):
    ax.text(0.5, 0.5, text, transform=ax.transAxes, ha="center", va="center",
            color=COLOURS["note"], fontsize=10, style="italic")


def _time_lines(ax, times, colour, width, alpha, label=None, zorder=1, bottom=0.0):
    if times is not None and len(times):
        ax.vlines(times, bottom, 1, transform=ax.get_xaxis_transform(), colors=colour,
                  linewidth=width, alpha=alpha, label=label, zorder=zorder)


def _dense(times, seconds_per_pixel, pixels):
    """True when lines at `times` would stand less than `pixels` apart on
    average: full-height lines would then cover the waveform."""
    if times is None or len(times) < 2:
        return False
    return (times[-1] - times[0]) / (len(times) - 1) < pixels * seconds_per_pixel


def _draw_signal(ax, t, seconds_per_pixel):
    if t.waveform is not None:
        times, low, high, rms = t.waveform
        ax.fill_between(times, low, high, color=COLOURS["wave"], linewidth=0, zorder=2,
                        label="waveform")
        ax.fill_between(times, -rms, rms, color=COLOURS["rms"], linewidth=0, zorder=3,
                        label="RMS")
        peak = float(max(np.max(np.abs(low)), np.max(np.abs(high)), 1e-6))
        ax.set_ylim(-1.08 * peak, 1.08 * peak)
        ax.set_ylabel("amplitude")
    else:
        ax.set_ylim(0, 1)
        ax.set_yticks([])
        ax.set_ylabel("onsets")
        if t.onsets is not None and len(t.onsets):
            ax.vlines(t.onsets, 0.0, 0.22, colors=COLOURS["onset"], linewidth=0.8, zorder=3,
                      label="onsets")
        ax.text(0.005, 0.96, "no audio in a record: onsets, beats and downbeats",
                transform=ax.transAxes, ha="left", va="top", color=COLOURS["note"], fontsize=8.5,
                style="italic")
    # Beats of a long track are ticks along the top edge, so the waveform
    # stays visible; downbeats likewise when even they are that close.
    _time_lines(ax, t.beats, COLOURS["beat"], 0.6, 0.55, "beats", zorder=4,
                bottom=0.93 if _dense(t.beats, seconds_per_pixel, 8) else 0.0)
    _time_lines(ax, t.downbeats, COLOURS["downbeat"], 1.3, 0.85, "downbeats", zorder=5,
                bottom=0.86 if _dense(t.downbeats, seconds_per_pixel, 20) else 0.0)
    handles, labels = ax.get_legend_handles_labels()
    if handles:
        # Above the panel, beside the header: nothing of the track is covered.
        ax.legend(handles, labels, loc="lower right", bbox_to_anchor=(1.0, 1.0), fontsize=8.5,
                  ncol=len(handles), frameon=False, borderaxespad=0.2)


def _draw_loudness(ax, t):
    ax.set_ylabel("loudness (LUFS)")
    if t.loudness is None or len(t.loudness[1]) == 0:
        _note(ax, "no loudness curve (feature loudness)" if t.loudness is None
              else "no short-term loudness: the track is shorter than one 3 s window")
        ax.set_yticks([])
        return
    times, values = t.loudness
    ax.plot(times, values, color=COLOURS["loudness"], linewidth=1.8,
            label="short-term (3 s windows)")
    finite = values[np.isfinite(values)]
    top = float(finite.max()) if finite.size else 0.0
    bottom = float(finite.min()) if finite.size else -70.0
    if t.lufs is not None:
        ax.axhline(t.lufs, color=COLOURS["level"], linestyle="--", linewidth=1.0,
                   label=f"whole track, mono, ungated {t.lufs:.1f} LUFS")
        top, bottom = max(top, t.lufs), min(bottom, t.lufs)
    # Silence reads as the -70 LUFS floor; a few LU below the music is enough
    # to show a fade without flattening the rest of the curve.
    bottom = max(bottom, top - 36.0)
    ax.set_ylim(bottom - 2.0, top + 2.0)
    ax.legend(loc="best", fontsize=8, ncol=2, framealpha=0.85)


def _draw_energy(ax, t, seconds_per_pixel):
    ax.set_ylabel("energy")
    # Room above 1 for the legend and the intro/outro names.
    ax.set_ylim(0, 1.3)
    ax.set_yticks([0.0, 0.25, 0.5, 0.75, 1.0])
    drawn = False
    if t.segments:
        for i, (start, end, level) in enumerate(t.segments):
            ax.axvspan(start, end, color=COLOURS["section"][i % 2], zorder=0, linewidth=0)
            if level is not None:
                ax.hlines(level, start, end, colors=COLOURS["segment"], linewidth=2.2, zorder=4,
                          label="section energy" if i == 0 else None)
        bounds = sorted({s[0] for s in t.segments[1:]})
        _time_lines(ax, bounds, COLOURS["segment"], 0.8, 0.5, zorder=1)
        drawn = True
    if t.energy is not None and len(t.energy[1]):
        edges, values = t.energy
        ax.stairs(values, edges, fill=True, color=COLOURS["energy"], alpha=0.55, zorder=2,
                  label="energy curve")
        drawn = True
    for when, name in ((t.intro_end, "intro"), (t.outro_start, "outro")):
        if when is None:
            continue
        if name == "intro":
            ax.axvspan(0, when, color="#000000", alpha=0.07, zorder=1, linewidth=0)
        else:
            ax.axvspan(when, t.duration, color="#000000", alpha=0.07, zorder=1, linewidth=0)
        ax.axvline(when, color="#333333", linestyle="--", linewidth=1.1, zorder=5)
        # The name sits inside its part (left of the intro's end, right of the
        # outro's start), or outside it when the part is too narrow for it.
        inside_px = (when if name == "intro" else t.duration - when) / seconds_per_pixel
        left_of_line = (name == "intro") == (inside_px > 40)
        gap = 4 * seconds_per_pixel
        ax.text(when - gap if left_of_line else when + gap, 0.95, name,
                transform=ax.get_xaxis_transform(), ha="right" if left_of_line else "left",
                va="top", fontsize=9, color="#333333", zorder=6)
        drawn = True
    if not drawn:
        _note(ax, "no energy curve, sections or intro/outro (feature structure)")
        ax.set_yticks([])
        return
    handles, labels = ax.get_legend_handles_labels()
    if handles:
        ax.legend(handles, labels, loc="upper center", fontsize=8, ncol=len(handles),
                  framealpha=0.85)


def _draw_chords(ax, t, seconds_per_pixel):
    from matplotlib.patches import Rectangle

    ax.set_ylim(0, 1)
    ax.set_yticks([])
    ax.set_ylabel("chords")
    if t.chords is None:
        _note(ax, "no chords (feature chords)")
        return
    for start, end, label in t.chords:
        colour = _chord_colour(label)
        ax.add_patch(Rectangle((start, 0.1), end - start, 0.8, edgecolor="white", linewidth=0.8,
                               facecolor=COLOURS["none"] if colour is None else colour))
        # A name only where it fits: about 7 pixels a character.
        if colour is not None and (end - start) / seconds_per_pixel > 7 * len(label) + 6:
            ax.text((start + end) / 2, 0.5, label, ha="center", va="center", fontsize=9,
                    clip_on=True)


def draw(track, title, canvas_class, source="the record"):
    """The matplotlib Figure of a Track, on a canvas of canvas_class (Agg);
    `source` names where the track came from in the note on missing keys."""
    from matplotlib.figure import Figure
    from matplotlib.ticker import FuncFormatter, MaxNLocator

    width_in, dpi = 12.0, 100
    fig = Figure(figsize=(width_in, 8.4), dpi=dpi)
    canvas_class(fig)
    left, right = 0.075, 0.985
    grid = fig.add_gridspec(4, 1, height_ratios=(3.0, 1.7, 1.7, 0.75), left=left, right=right,
                            top=0.865, bottom=0.085, hspace=0.1)
    axes = [fig.add_subplot(grid[0])]
    axes += [fig.add_subplot(grid[i], sharex=axes[0]) for i in (1, 2, 3)]
    duration = max(track.duration, 1e-3)
    for ax in axes:
        ax.set_xlim(0, duration)
        ax.tick_params(labelsize=8.5)
        ax.yaxis.label.set_size(9.5)
        ax.grid(axis="x", color="#eeeeee", linewidth=0.6, zorder=0)
        ax.set_axisbelow(True)
        for side in ("top", "right"):
            ax.spines[side].set_visible(False)
    for ax in axes[:-1]:
        ax.tick_params(labelbottom=False)
    fig.align_ylabels(axes)

    seconds_per_pixel = duration / ((right - left) * width_in * dpi)
    _draw_signal(axes[0], track, seconds_per_pixel)
    _draw_loudness(axes[1], track)
    _draw_energy(axes[2], track, seconds_per_pixel)
    _draw_chords(axes[3], track, seconds_per_pixel)

    bottom = axes[-1]
    bottom.xaxis.set_major_locator(MaxNLocator(nbins=16, steps=[1, 2, 3, 5, 6, 10], integer=True))
    bottom.xaxis.set_major_formatter(FuncFormatter(lambda x, _: clock_text(x) if x >= 0 else ""))
    bottom.set_xlabel("time", fontsize=9.5)

    fig.text(left, 0.955, title, fontsize=15, fontweight="bold", ha="left", va="center")
    fig.text(left, 0.912, _header(track), fontsize=11.5, ha="left", va="center",
             color="#333333")
    if track.missing:
        fig.text(left, 0.018, f"not in {source}: " + ", ".join(track.missing), fontsize=8,
                 ha="left", va="bottom", color=COLOURS["note"])
    return fig
