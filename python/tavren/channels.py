"""Channel counts for ``tavren info``: the module mixes to mono on loading
and reports no channel count, so it is read from the file header where the
format is simple (WAV, RF64, AIFF, AIFF-C, CAF, FLAC) and otherwise asked of
the ffprobe tool when it is installed."""

import os
import shutil
import struct
import subprocess


def _chunks(f, size_format, header_size, limit=64):
    """(id, data offset, size) of the chunks of a RIFF-like file, from the
    current position; at most `limit` chunks, stopping at the end."""
    for _ in range(limit):
        head = f.read(header_size)
        if len(head) < header_size:
            return
        cid, size = head[:4], struct.unpack(size_format, head[4:])[0]
        yield cid, f.tell(), size
        f.seek(size + (size & 1 if header_size == 8 else 0), os.SEEK_CUR)


def header_channels(path):
    """The channel count from the header of a WAV, RF64, AIFF, AIFF-C, CAF or
    FLAC file, recognised by its leading bytes (not its name); None for any
    other file or a header that does not parse."""
    try:
        with open(path, "rb") as f:
            magic = f.read(12)
            if magic[:4] in (b"RIFF", b"RF64", b"BW64") and magic[8:12] == b"WAVE":
                for cid, offset, _ in _chunks(f, "<I", 8):
                    if cid == b"fmt ":
                        f.seek(offset + 2)
                        return struct.unpack("<H", f.read(2))[0] or None
            elif magic[:4] == b"FORM" and magic[8:12] in (b"AIFF", b"AIFC"):
                for cid, offset, _ in _chunks(f, ">I", 8):
                    if cid == b"COMM":
                        f.seek(offset)
                        return struct.unpack(">h", f.read(2))[0] or None
            elif magic[:4] == b"caff":
                f.seek(8)  # 'caff', version, flags
                for cid, offset, _ in _chunks(f, ">q", 12):
                    if cid == b"desc":
                        # rate f64, format id, flags, bytes/packet,
                        # frames/packet, then channels per frame.
                        f.seek(offset + 24)
                        return struct.unpack(">I", f.read(4))[0] or None
            elif magic[:4] == b"fLaC":
                # The first metadata block is STREAMINFO; its 13th byte holds
                # (channels - 1) in bits 1..3.
                f.seek(4 + 4 + 12)
                byte = f.read(1)
                if byte:
                    return ((byte[0] >> 1) & 0x7) + 1
    except (OSError, struct.error):
        return None
    return None


def probe_channels(path):
    """The channel count of the first audio stream as reported by the ffprobe
    tool, or None when it is missing or says nothing."""
    tool = shutil.which("ffprobe")
    if tool is None:
        return None
    try:
        out = subprocess.run(
            [tool, "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=channels",
             "-of", "default=noprint_wrappers=1:nokey=1", path],
            capture_output=True, text=True, timeout=30, check=False).stdout.split()
        return int(out[0]) if out else None
    except (OSError, ValueError, subprocess.SubprocessError):
        return None
