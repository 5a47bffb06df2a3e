"""A small Standard MIDI File writer (format 0, one track).

A `Song` collects notes, program changes and controller values on a beat
grid; `Song.to_smf()` turns them into the bytes of a format-0 MIDI file with
one tempo. Events are kept in NumPy arrays and ordered with one stable
lexicographic sort, so the same song always gives the same bytes.

Channel 10 (index 9) is the General MIDI percussion channel: its note
numbers select drums (36 kick, 38 snare, 42 closed hi-hat, 49 crash ...).
"""

from __future__ import annotations

import struct

import numpy as np

TICKS_PER_BEAT = 480
DRUM_CHANNEL = 9

# Sort rank of the event kinds at one tick: set-up events before note-offs,
# note-offs before note-ons, so that a note repeated on the same pitch is
# ended before it starts again.
_PROGRAM, _CONTROL, _NOTE_OFF, _NOTE_ON = 0, 1, 2, 3


def _varlen(value: int) -> bytes:
    """A MIDI variable-length quantity: 7 bits a byte, high bit = more."""
    if value < 0:
        raise ValueError(f"delta time must not be negative, got {value}")
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def _check_7bit(name: str, value: int) -> int:
    if not 0 <= value <= 127:
        raise ValueError(f"{name} must be in 0..127, got {value}")
    return int(value)


class Song:
    """Events of one piece at a fixed tempo; times are in beats."""

    def __init__(self, tempo_bpm: float):
        if not 20.0 <= tempo_bpm <= 400.0:
            raise ValueError(f"tempo must be in 20..400 bpm, got {tempo_bpm}")
        self.tempo_bpm = float(tempo_bpm)
        # Rows of (tick, kind, channel, data1, data2).
        self._rows: list[list[int]] = []
        self._end_tick = 0
        # Row of the note-off of the last note on each (channel, pitch).
        self._last_off: dict[tuple[int, int], int] = {}

    def beats_to_ticks(self, beats: float) -> int:
        return int(round(beats * TICKS_PER_BEAT))

    def seconds_to_beats(self, seconds: float) -> float:
        return seconds * self.tempo_bpm / 60.0

    def program(self, channel: int, program: int, at: float = 0.0) -> None:
        tick = self.beats_to_ticks(at)
        self._rows.append([tick, _PROGRAM, channel, _check_7bit("program", program), 0])

    def control(self, channel: int, controller: int, value: int, at: float = 0.0) -> None:
        tick = self.beats_to_ticks(at)
        self._rows.append([tick, _CONTROL, channel, _check_7bit("controller", controller),
                           _check_7bit("controller value", value)])

    def note(self, channel: int, pitch: int, start: float, length: float, velocity: int) -> None:
        """A note from `start` for `length` beats (at least one tick long).

        A note that starts while the last note of the same pitch on the
        channel still sounds ends that note there, and a second note starting
        at the same tick is dropped: MIDI cannot tell two overlapping notes of
        one pitch apart, so their note-offs would otherwise pair up
        arbitrarily.
        """
        if not 0 <= channel <= 15:
            raise ValueError(f"channel must be in 0..15, got {channel}")
        on = self.beats_to_ticks(start)
        off = max(self.beats_to_ticks(start + length), on + 1)
        pitch = _check_7bit("pitch", pitch)
        velocity = _check_7bit("velocity", max(1, velocity))
        earlier = self._last_off.get((channel, pitch))
        if earlier is not None:
            earlier_on = self._rows[earlier - 1][0]
            if earlier_on == on:
                return
            if earlier_on < on < self._rows[earlier][0]:
                self._rows[earlier][0] = on
        self._rows.append([on, _NOTE_ON, channel, pitch, velocity])
        self._rows.append([off, _NOTE_OFF, channel, pitch, 0])
        self._last_off[(channel, pitch)] = len(self._rows) - 1
        self._end_tick = max(self._end_tick, off)

    def end_at(self, beats: float) -> None:
        """Keeps the track running at least until `beats` (sound rings on)."""
        self._end_tick = max(self._end_tick, self.beats_to_ticks(beats))

    def to_smf(self) -> bytes:
        rows = np.array(self._rows, dtype=np.int64).reshape(-1, 5)
        # Primary key last: tick, then kind, channel, pitch/controller.
        order = np.lexsort((rows[:, 3], rows[:, 2], rows[:, 1], rows[:, 0]))
        rows = rows[order]

        track = bytearray()
        usec_per_beat = int(round(60_000_000 / self.tempo_bpm))
        track += _varlen(0) + b"\xff\x51\x03" + usec_per_beat.to_bytes(3, "big")
        last = 0
        for tick, kind, channel, d1, d2 in rows.tolist():
            track += _varlen(tick - last)
            last = tick
            if kind == _PROGRAM:
                track += bytes((0xC0 | channel, d1))
            elif kind == _CONTROL:
                track += bytes((0xB0 | channel, d1, d2))
            elif kind == _NOTE_OFF:
                track += bytes((0x80 | channel, d1, 0))
            else:
                track += bytes((0x90 | channel, d1, d2))
        track += _varlen(max(self._end_tick - last, 0)) + b"\xff\x2f\x00"

        header = b"MThd" + struct.pack(">IHHH", 6, 0, 1, TICKS_PER_BEAT)
        return header + b"MTrk" + struct.pack(">I", len(track)) + bytes(track)
