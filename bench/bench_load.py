"""Decoding speed against the ffmpeg tool, and the peak memory of load().

- load() of a 3-minute 44.1 kHz stereo MP3 to 22050 Hz mono, against
  `ffmpeg -i x.mp3 -ac 1 -ar 22050 -f f32le` doing the same job (goal: <= 1.0x).
- peak memory of load(mono=True) on 10-minute stereo 44.1 kHz files (goal:
  <= 1.5 x the mono float32 signal at the native rate + 50 MB).
"""

import pathlib
import subprocess
import sys
import tempfile

from bench_streaming import serial_load_seconds
from common import median_seconds, print_table

import tavren


def make_file(path, seconds, codec_args):
    # Two tones and pink noise: something an encoder has to work on.
    src = (f"sine=frequency=220:sample_rate=44100:duration={seconds}[a];"
           f"sine=frequency=331:sample_rate=44100:duration={seconds}[b];"
           f"anoisesrc=color=pink:sample_rate=44100:duration={seconds}:amplitude=0.1[c];"
           "[a][b]amerge=inputs=2[ab];[c]pan=stereo|c0=c0|c1=c0[cs];[ab][cs]amix=inputs=2")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-filter_complex", src, *codec_args, str(path)],
                   check=True)


# The high-water mark of this process image (VmHWM), not ru_maxrss: the
# latter carries over the size of a large parent across fork and exec.
PEAK_SCRIPT = r"""
import sys
import numpy as np
import tavren
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
before = hwm()
y, sr = tavren.load(sys.argv[1], sr=int(sys.argv[2]), mono=True)
after = hwm()
print(before, after, len(y))
"""


def peak_memory(path, sr):
    out = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, str(path), str(sr)],
                         capture_output=True, text=True, check=True).stdout.split()
    before, after, n = map(int, out)
    return after - before, n


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        mp3 = tmp / "three_minutes.mp3"
        make_file(mp3, 180, ["-c:a", "libmp3lame", "-b:a", "192k"])
        ffmpeg_cmd = ["ffmpeg", "-v", "error", "-i", str(mp3), "-ac", "1", "-ar", "22050",
                      "-f", "f32le", "-y", "/dev/null"]
        t_tool = median_seconds(lambda: subprocess.run(ffmpeg_cmd, check=True), runs=5)
        t_load = median_seconds(lambda: tavren.load(str(mp3), sr=22050, mono=True), runs=5)
        t_analyze = median_seconds(lambda: tavren.analyze_file(str(mp3), sr=22050), runs=5)
        t_playlist = median_seconds(
            lambda: tavren.analyze_file(str(mp3), sr=22050, mode="playlist"), runs=5)
        print_table([
            ("ffmpeg tool -> 22050 mono f32", "3 min 44.1k stereo MP3", t_tool, 180, None),
            ("load(sr=22050, mono=True)", "3 min 44.1k stereo MP3", t_load, 180, t_tool),
            ("analyze_file(mode='compact')", "3 min 44.1k stereo MP3", t_analyze, 180, t_load),
            ("analyze_file(mode='playlist')", "3 min 44.1k stereo MP3", t_playlist, 180, t_load),
        ])
        # load() itself now decodes MP3 in segments on every core; the goals
        # were set against the serial decode, timed here on one core.
        t_serial = serial_load_seconds(str(mp3))
        print(f"load with a serial decode (one core): {t_serial:.3f} s")
        print(f"analyze_file compact / serial load: {t_analyze / t_serial:.2f}x (goal <= 1.5x; "
              f"{t_analyze / t_load:.2f}x this load)")
        print(f"analyze_file playlist / serial load: {t_playlist / t_serial:.2f}x (goal <= 2.0x; "
              f"{t_playlist / t_load:.2f}x this load)")

        print()
        print(f"{'peak memory of load(mono=True)':<40} {'extra MB':>9} {'budget MB':>10} {'ok':>4}")
        for name, args in [("ten_minutes.mp3", ["-c:a", "libmp3lame", "-b:a", "192k"]),
                           ("ten_minutes.flac", ["-c:a", "flac"]),
                           ("ten_minutes.wav", ["-c:a", "pcm_s16le"])]:
            p = tmp / name
            make_file(p, 600, args)
            extra, n = peak_memory(p, 22050)
            budget = 1.5 * 600 * 44100 * 4 + 50e6
            label = f"10 min 44.1k stereo {name.split('.')[-1].upper()} -> 22050"
            print(f"{label:<40} {extra / 1e6:>9.1f} {budget / 1e6:>10.1f} "
                  f"{'yes' if extra <= budget else 'NO':>4}")
            p.unlink()


if __name__ == "__main__":
    main()
