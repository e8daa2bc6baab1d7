"""tavrin.WavWriter: a file whose header counts what was written, in either format of a capture."""

import struct
import wave

import pytest

import tavrin


def test_a_16_bit_file_reads_back_through_the_wave_module(tmp_path):
    metadata = tavrin.Metadata(16000, 2, 16, False, "pcm_s16le")
    frames = bytes(range(256)) * 10
    with tavrin.WavWriter(tmp_path / "out.wav", metadata) as wav:
        wav.write(frames[:1000])
        wav.write(frames[1000:])
    assert wav.frames == len(frames) // 4
    with wave.open(str(tmp_path / "out.wav")) as read:
        assert (read.getnchannels(), read.getsampwidth(), read.getframerate()) == (2, 2, 16000)
        assert read.readframes(read.getnframes()) == frames


def test_a_float_file_left_by_an_exception_still_counts_what_was_written(tmp_path):
    metadata = tavrin.Metadata(48000, 1, 32, True, "pcm_f32le")
    with pytest.raises(KeyboardInterrupt):
        with tavrin.WavWriter(tmp_path / "out.wav", metadata) as wav:
            wav.write(struct.pack("<3f", 0.5, -0.25, 0.0))
            raise KeyboardInterrupt
    data = (tmp_path / "out.wav").read_bytes()
    assert data[:44] == tavrin.wav_header(metadata, 12)
    # WAVE_FORMAT_IEEE_FLOAT, mono, 48 kHz, 4 bytes a frame, 32 bits.
    assert struct.unpack_from("<HHIIHH", data, 20) == (3, 1, 48000, 192000, 4, 32)
    assert struct.unpack_from("<3f", data, 44) == (0.5, -0.25, 0.0)


def test_one_file_per_track(tmp_path):
    metadata = tavrin.Metadata(16000, 3, 16, False, "pcm_s16le", ("system", "system", "microphone"))
    frames = struct.pack("<6h", 1, 2, 3, 4, 5, 6)
    for track, channels, samples in (("system", 2, (1, 2, 4, 5)), ("microphone", 1, (3, 6))):
        with tavrin.WavWriter(tmp_path / f"{track}.wav", metadata, track) as wav:
            wav.write(frames)
        with wave.open(str(tmp_path / f"{track}.wav")) as read:
            assert (read.getnchannels(), read.getnframes()) == (channels, 2)
            assert struct.unpack(f"<{len(samples)}h", read.readframes(2)) == samples
    with pytest.raises(ValueError, match="no 'microphone' track"):
        tavrin.WavWriter(tmp_path / "none.wav", tavrin.Metadata(16000, 1, 16, False, "pcm_s16le", ("system",)), "microphone")
