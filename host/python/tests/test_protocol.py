"""Reading tavrin's stderr lines and counting chunk sizes the way tavrin counts them."""

import pytest

from tavrin import LogEntry, Metadata
from tavrin._protocol import StderrReader, chunk_bytes, parse_line

LINES = [
    (
        '{"timestamp":"2024-06-01T08:15:30.600Z","message_type":"metadata","data":{"sample_rate":16000.0,'
        '"channels_per_frame":1,"bits_per_channel":16,"is_float":false,"capture_mode":"audio","encoding":"pcm_s16le"}}',
        ("metadata", Metadata(16000, 1, 16, False, "pcm_s16le")),
    ),
    ('{"timestamp":"2024-06-01T08:15:30.612Z","message_type":"stream_start"}', ("start", None)),
    ('{"message_type":"stream_stop","timestamp":"2024-06-01T08:15:31.000Z"}', ("stop", None)),
    (
        '{"timestamp":"2024-06-01T08:15:30.250Z","message_type":"error","data":{"message":"Failed to setup audio tap",'
        '"context":{"error":"tapCreationFailed(1)"}}}',
        ("log", ("error", "Failed to setup audio tap", {"error": "tapCreationFailed(1)"})),
    ),
    ('{"timestamp":"x","message_type":"debug","data":{"message":"a \\"quoted\\"\\nline"}}',
     ("log", ("debug", 'a "quoted"\nline', {}))),
    ("Error: failure", ("error_line", "failure")),
    ("[W][00001.2] pw.conf | some PipeWire warning", ("unreadable", None)),
    ('{"timestamp":"x","message_type":"warning","data":{"message":"m"}}', ("unreadable", None)),
    ('{"message_type":"metadata","data":{"sample_rate":0,"channels_per_frame":1}}', ("unreadable", None)),
]


@pytest.mark.parametrize("line, expected", LINES)
def test_each_kind_of_line_is_read(line, expected):
    event = parse_line(line)
    kind, value = expected
    assert event.kind == kind
    if kind == "metadata":
        assert event.metadata == value
    elif kind == "log":
        assert (event.entry.level, event.entry.message, dict(event.entry.context)) == value
    elif kind == "error_line":
        assert event.text == value


def test_lines_split_across_reads_and_the_last_without_a_line_feed_count():
    events = []
    reader = StderrReader(events.append)
    text = (
        b'{"timestamp":"t","message_type":"error","data":{"message":"first"}}\n'
        + b'{"timestamp":"t","message_type":"info","data":{"message":"caf\xc3\xa9"}}\n'
        + b"".join(
            f'{{"timestamp":"t","message_type":"error","data":{{"message":"e{i}"}}}}\n'.encode() for i in range(12)
        )
        + b"Error: failure"
    )
    # Byte by byte: a line, and a UTF-8 character, cut anywhere.
    for index in range(len(text)):
        reader.write(text[index : index + 1])
    reader.end()
    assert [event.kind for event in events] == ["log"] * 14 + ["error_line"]
    assert events[1].entry.message == "café"
    assert reader.error_text == "failure"
    # The first error (the cause, as a rule) and the last ten.
    assert [entry.message for entry in reader.error_logs] == ["first"] + [f"e{i}" for i in range(2, 12)]


@pytest.mark.parametrize(
    "metadata, duration, expected",
    [
        (Metadata(48000, 1, 32, True, "pcm_f32le"), 0.2, 9600 * 4),
        (Metadata(16000, 2, 16, False, "pcm_s16le"), 0.5, 8000 * 4),
        # 0.1 * 22050 = 2205.0000000000005: truncated to whole frames, as tavrin does.
        (Metadata(22050, 1, 16, False, "pcm_s16le"), 0.1, 2205 * 2),
        (Metadata(44100, 2, 16, False, "pcm_s16le"), 0.00001, 1 * 4),
    ],
)
def test_chunk_bytes(metadata, duration, expected):
    assert chunk_bytes(metadata, duration) == expected


def test_a_log_entry_reads_as_its_message_and_context():
    assert str(LogEntry("error", "m", {"a": "1", "b": "2"})) == "m (a: 1, b: 2)"
    assert str(LogEntry("info", "m")) == "m"
