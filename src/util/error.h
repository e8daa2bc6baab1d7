#pragma once

// The one error below the engine: what kind of failure, in a vocabulary that every service shares
// (the audio servers, the session bus and its portal, the libraries opened at run time), and what
// happened, in the words of whoever saw it. The engine turns it into its own errors and puts the
// words where it reports the failure.

#include <string>

namespace tavrin {

struct Error {
    enum class Code {
        noServer,     // no server answers (the audio server, the session bus), or it went away
        noObject,     // the process, capture or object asked about is not there
        noLibrary,    // a library opened at run time is missing or lacks what is needed
        noService,    // the server answers, but nothing on it offers the service (no desktop portal)
        unsupported,  // the service runs but lacks what was asked for (no ScreenCast interface)
        noAnswer,     // no answer within the time limit
        refused,      // the other side answered with an error, or ended the request itself
        failed,       // anything else; the message says what
    };
    Code code = Code::failed;
    std::string message;
};

}  // namespace tavrin
