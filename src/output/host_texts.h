#pragma once

// The texts and values that a host reacts to, written here and used from here: the log lines that
// the host libraries match, the context keys they read, the error line's prefix and the sample
// rates they accept. host/contract.json says the same for the libraries, and a test holds the two
// to each other.

#include <array>
#include <cstdint>
#include <string_view>

#include "output/message_type.h"

namespace tavrin::texts {

// No audio server could be reached. Every backend that fails to connect says it, with the reason
// as the "error" context.
inline constexpr std::string_view kNoAudioServer = "Failed to connect to the audio server";
// The capture's buffer overflowed: the host did not read standard output in time.
inline constexpr std::string_view kAudioDropped = "Captured audio dropped: the capture buffer overflowed";
// Audio came again after a stall.
inline constexpr std::string_view kAudioReturned =
    "Audio comes from the audio server again; the capture had none for a while";
// The server sent less audio than time passed, too briefly for a stall.
inline constexpr std::string_view kServerGap =
    "The audio server sent no audio for a moment; the capture has a gap";
// The capture stopped while the server sent none.
inline constexpr std::string_view kStoppedInGap =
    "The capture stopped during a gap in the audio from the audio server";

// The connection to the audio server broke (it stopped or restarted); said once, at once.
inline constexpr std::string_view kServerLost = "Lost the connection to the audio server";
// A capture that lost its server waits for one (--server-wait), with the wait as the context.
inline constexpr std::string_view kServerWaiting = "Waiting for the audio server to come back";
// A server answered again and the capture goes on; the time it had none is the line's gap.
inline constexpr std::string_view kServerBack = "The audio server is back; the capture goes on";
// No server answered within the wait: the capture ends as a failure.
inline constexpr std::string_view kServerGone = "The audio server did not come back; the capture ends";
// A library that a backend needs could not be opened, and no other backend answered; the "error"
// context names the library and the Debian package that has it. One line per library. Said too
// when --echo-cancel finds no echo canceller to open (the capture then fails before any audio).
inline constexpr std::string_view kLibraryMissing = "A library that tavrin needs is missing";
// The context key of the wait, in seconds.
inline constexpr std::string_view kServerWaitKey = "server_wait_seconds";

// The context keys of a gap: its length in frames of the host's stream, and in seconds.
inline constexpr std::string_view kGapFramesKey = "gap_frames";
inline constexpr std::string_view kGapSecondsKey = "gap_seconds";
// With a microphone, the track a gap is of: "system" (the stream lacks those frames in every
// channel: it keeps the system audio's clock) or "microphone" (the stream has them, and the
// microphone's channel held silence in them), as the metadata's channel_tracks names them.
inline constexpr std::string_view kGapTrackKey = "track";
// The keys that the drop line had before the gap keys, which older hosts still read.
inline constexpr std::string_view kDroppedFramesKey = "dropped_frames";
inline constexpr std::string_view kDroppedSecondsKey = "dropped_seconds";

// The microphone (--microphone) is taken, with its "device_uid" and "device_name" as the context;
// said again each time another input is taken (the user changed the default).
inline constexpr std::string_view kMicrophoneTaken = "Microphone taken";
// The input asked for is not there (with its "device_uid"), or there is no default input: the
// microphone's channel is silence meanwhile.
inline constexpr std::string_view kMicrophoneMissing =
    "The microphone is not there; its channel is silence until it is";
inline constexpr std::string_view kNoDefaultMicrophone =
    "No microphone to take: there is no default input; its channel is silence until there is one";

// The microphone's channel held silence while no microphone carried (none at the start, one
// unplugged or gone, the default input gone), and one does again: a gap of its track, told once
// it is over. At the stop (or the end of a capture that lost its server), one still under way.
inline constexpr std::string_view kMicrophoneBack =
    "The microphone is back; its channel was silence while it was missing";
inline constexpr std::string_view kStoppedInMicrophoneGap =
    "The capture stopped while the microphone was missing; its channel was silence since";
// The microphone's echo of the speakers is removed (--echo-cancel), said once at the start before
// the metadata, with the canceller that runs ("webrtc", "speexdsp") as the "echo_cancel" context,
// the metadata key that says the same.
inline constexpr std::string_view kEchoCancelling =
    "Echo cancellation runs on the microphone, with what the default output plays as its reference";
inline constexpr std::string_view kEchoCancelKey = "echo_cancel";
// The default output changed: its monitor is the reference now, and the canceller finds the echo
// path again (a few seconds in which some echo comes through), with the new output's "device_uid".
inline constexpr std::string_view kEchoReferenceChanged =
    "The default output changed; echo cancellation follows it and finds the echo path again";

// Begins the plain line that tells a failed command.
inline constexpr std::string_view kErrorLinePrefix = "Error: ";

// The rates that --sample-rate converts to.
inline constexpr std::array<std::uint32_t, 7> kSampleRates{8000, 16000, 22050, 24000, 32000, 44100, 48000};

// Each line above by its name in the host contract, with its level.
struct HostMessage {
    std::string_view name;
    MessageType level;
    std::string_view text;
};
inline constexpr std::array<HostMessage, 14> kHostMessages{{
    {"no_audio_server", MessageType::error, kNoAudioServer},
    {"library_missing", MessageType::error, kLibraryMissing},
    {"server_lost", MessageType::error, kServerLost},
    {"server_waiting", MessageType::info, kServerWaiting},
    {"server_back", MessageType::info, kServerBack},
    {"server_gone", MessageType::error, kServerGone},
    {"audio_dropped", MessageType::error, kAudioDropped},
    {"audio_returned", MessageType::info, kAudioReturned},
    {"server_gap", MessageType::info, kServerGap},
    {"stopped_in_gap", MessageType::info, kStoppedInGap},
    {"microphone_back", MessageType::info, kMicrophoneBack},
    {"stopped_in_microphone_gap", MessageType::info, kStoppedInMicrophoneGap},
    {"echo_cancelling", MessageType::info, kEchoCancelling},
    {"echo_reference_changed", MessageType::info, kEchoReferenceChanged},
}};

}  // namespace tavrin::texts
