"""Command-line speed against the ffmpeg tools, whole processes on both sides.

- `tavren loudness` of a 3-minute 44.1 kHz stereo FLAC, against
  `ffmpeg -filter_complex ebur128=peak=true` on the same file (goal: <= 0.5x).
  Both times include starting the process and decoding; an ffmpeg run that
  only decodes shows that share.
- `tavren info` over 100 small files in one process, time per file, against
  one `ffprobe` process per file (goal: within 2x). The native `file_info`
  call per file is shown beside it.
Each time is the median of 5 runs after a warm-up run.
"""

import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from common import median_seconds, print_table

from tavren import _tavren

RUNS = 5
SECONDS = 180
INFO_FILES = 100
TAVREN = [sys.executable, "-m", "tavren"]


def make_file(path, seconds, codec_args, channels=2):
    # Two tones and pink noise: something an encoder has to work on.
    src = (f"sine=frequency=220:sample_rate=44100:duration={seconds}[a];"
           f"sine=frequency=331:sample_rate=44100:duration={seconds}[b];"
           f"anoisesrc=color=pink:sample_rate=44100:duration={seconds}:amplitude=0.1[c];"
           "[a][b]amerge=inputs=2[ab];[c]pan=stereo|c0=c0|c1=c0[cs];[ab][cs]amix=inputs=2")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-filter_complex", src, "-ac", str(channels),
                    *codec_args, str(path)], check=True)


def quiet(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def loudness_rows(tmp):
    flac = tmp / "three_minutes.flac"
    make_file(flac, SECONDS, ["-c:a", "flac"])
    inp = "3 min 44.1k stereo FLAC"
    ffmpeg = ["ffmpeg", "-nostats", "-hide_banner", "-i", str(flac)]
    t_ebur = median_seconds(lambda: quiet(ffmpeg + ["-filter_complex", "ebur128=peak=true",
                                                    "-f", "null", "-"]), runs=RUNS)
    t_decode = median_seconds(lambda: quiet(ffmpeg + ["-f", "null", "-"]), runs=RUNS)
    t_tavren = median_seconds(lambda: quiet(TAVREN + ["loudness", "--json", str(flac)]),
                              runs=RUNS)
    rows = [("ffmpeg ebur128=peak=true (process)", inp, t_ebur, SECONDS, None),
            ("ffmpeg decode only (process)", inp, t_decode, SECONDS, t_ebur),
            ("tavren loudness (process)", inp, t_tavren, SECONDS, t_ebur)]
    return rows, t_tavren / t_ebur


def info_rows(tmp):
    # A few encodings, copied to 100 distinct files: the header reads are
    # the same work whatever the copy.
    folder = tmp / "info"
    folder.mkdir()
    kinds = [("flac", ["-c:a", "flac"]), ("mp3", ["-c:a", "libmp3lame"]),
             ("m4a", ["-c:a", "aac"]), ("ogg", ["-c:a", "libvorbis"]),
             ("wav", ["-c:a", "pcm_s16le"])]
    sources = []
    for ext, codec in kinds:
        path = tmp / f"source.{ext}"
        make_file(path, 2, codec + ["-metadata", "title=Bench", "-metadata", "artist=Tavren"])
        sources.append(path)
    files = []
    for i in range(INFO_FILES):
        src = sources[i % len(sources)]
        dst = folder / f"track{i:03d}{src.suffix}"
        shutil.copy(src, dst)
        files.append(dst)
    inp = f"{INFO_FILES} x 2 s, 5 codecs"

    t_info = median_seconds(lambda: quiet(TAVREN + ["info", "--json", str(folder)]),
                            runs=RUNS) / INFO_FILES
    probe = ["ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json"]
    per_process = []
    for _ in range(RUNS):
        for path in files[:20]:
            t0 = time.perf_counter()
            quiet(probe + [str(path)])
            per_process.append(time.perf_counter() - t0)
    t_probe = statistics.median(per_process)
    t_native = median_seconds(lambda: [_tavren.file_info(str(p)) for p in files],
                              runs=RUNS) / INFO_FILES
    rows = [("ffprobe per file, process each", inp, t_probe, 2, None),
            ("tavren info per file, one process", inp, t_info, 2, t_probe),
            ("file_info() per file, in process", inp, t_native, 2, t_probe)]
    return rows, t_info / t_probe


def main():
    for tool in ("ffmpeg", "ffprobe"):
        if shutil.which(tool) is None:
            print(f"the {tool} tool is not installed: nothing to compare against")
            return
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        loud, loud_ratio = loudness_rows(tmp)
        info, info_ratio = info_rows(tmp)
    print_table(loud + info)
    print(f"tavren loudness / ffmpeg ebur128: {loud_ratio:.2f}x (goal <= 0.5x)")
    print(f"tavren info per file / ffprobe per file: {info_ratio:.2f}x (goal <= 2.0x)")


if __name__ == "__main__":
    main()
