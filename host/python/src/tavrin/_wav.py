"""WAV files of the format a capture announces, the default 32-bit float as well as 16-bit integer
(the standard wave module writes integer PCM only): the header alone, and a writer that takes the
chunks as they come and puts the lengths into the header when it is closed."""

from __future__ import annotations

import dataclasses
import os
import struct
from typing import Any, Optional, Union

from ._protocol import Metadata

HEADER_BYTES = 44
_LARGEST_RIFF_SIZE = 0xFFFFFFFF
_FORMAT_PCM = 1
_FORMAT_IEEE_FLOAT = 3


def wav_header(metadata: Metadata, data_bytes: int) -> bytes:
    """The 44-byte RIFF/WAVE header for `data_bytes` bytes of audio in the capture's format
    (WAVE_FORMAT_IEEE_FLOAT for float, PCM for 16-bit), as the Node library's wavHeader writes it."""
    if not 0 <= data_bytes <= _LARGEST_RIFF_SIZE - (HEADER_BYTES - 8):
        raise ValueError(f"data_bytes must be a number of bytes that fits a WAV file; got {data_bytes}")
    block_align = metadata.bytes_per_frame
    return struct.pack(
        "<4sI4s4sIHHIIHH4sI",
        b"RIFF",
        HEADER_BYTES - 8 + data_bytes,
        b"WAVE",
        b"fmt ",
        16,
        _FORMAT_IEEE_FLOAT if metadata.is_float else _FORMAT_PCM,
        metadata.channels,
        metadata.sample_rate,
        metadata.sample_rate * block_align,
        block_align,
        metadata.bits_per_channel,
        b"data",
        data_bytes,
    )


class WavWriter:
    """A WAV file written as the audio comes, in the capture's format:

        with tavrin.capture() as cap, tavrin.WavWriter("out.wav", cap.metadata) as wav:
            for chunk in cap:
                wav.write(chunk)

    The header goes first with no length; close() (the end of the with block, also when it is
    left by an exception such as KeyboardInterrupt) writes it again with the lengths of what was
    written, so that the file holds what was recorded."""

    def __init__(
        self, path: Union[str, "os.PathLike[str]"], metadata: Metadata, track: Optional[str] = None
    ) -> None:
        """With `track` ("system" or "microphone", see Metadata.tracks) the file holds that track's
        channels alone, and write() takes the capture's whole chunks all the same: one file per
        track. Without it the file holds every channel of the capture."""
        if not isinstance(metadata, Metadata):
            raise TypeError(f"metadata must be a tavrin.Metadata, not {type(metadata).__name__}")
        self._source = metadata
        self._columns: Optional[tuple] = None
        if track is not None:
            self._columns = metadata.channels_of(track)
            if not self._columns:
                raise ValueError(f"the capture has no {track!r} track (its tracks: {', '.join(metadata.tracks)})")
            metadata = dataclasses.replace(metadata, channels=len(self._columns), tracks=(track,) * len(self._columns))
        self.metadata = metadata
        self.data_bytes = 0
        self._file = open(path, "wb")
        self._file.write(wav_header(metadata, 0))

    @property
    def frames(self) -> int:
        """Frames written so far."""
        return self.data_bytes // self.metadata.bytes_per_frame

    def write(self, chunk: bytes) -> None:
        if self._columns is not None:
            sample = self._source.bits_per_channel // 8
            frame = self._source.bytes_per_frame
            view = memoryview(chunk)
            chunk = b"".join(
                view[at + column * sample : at + (column + 1) * sample]
                for at in range(0, len(chunk) - len(chunk) % frame, frame)
                for column in self._columns
            )
        if HEADER_BYTES - 8 + self.data_bytes + len(chunk) > _LARGEST_RIFF_SIZE:
            raise ValueError(
                f"a WAV file holds at most {_LARGEST_RIFF_SIZE - (HEADER_BYTES - 8)} bytes of audio"
            )
        self._file.write(chunk)
        self.data_bytes += len(chunk)

    def close(self) -> None:
        """Puts the lengths into the header and closes the file; again is nothing."""
        if self._file.closed:
            return
        try:
            self._file.seek(0)
            self._file.write(wav_header(self.metadata, self.data_bytes))
        finally:
            self._file.close()

    def __enter__(self) -> "WavWriter":
        return self

    def __exit__(self, *exception: Any) -> None:
        self.close()
