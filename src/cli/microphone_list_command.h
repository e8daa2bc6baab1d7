#pragma once

// The microphone list: the input devices a capture can take with --microphone-device, as one
// compact JSON line on standard output.

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/audio_backend.h"
#include "util/expected.h"

namespace tavrin {

// {"microphones":[{"id":...,"name":...,"isDefault":...}, ...]}: compact, keys in that order, bytes
// that are not valid UTF-8 replaced by U+FFFD.
std::string encodeMicrophoneList(const std::vector<BackendMicrophone>& microphones);

class MicrophoneListCommand {
  public:
    using ListSource = std::function<Expected<std::vector<BackendMicrophone>, Error>()>;

    explicit MicrophoneListCommand(ListSource source, int outputFd = STDOUT_FILENO);

    // Writes the list as one line: 0; 1 with an error line when the audio system cannot be asked
    // or standard output cannot take the line.
    int run() const;

  private:
    ListSource source_;
    int outputFd_;
};

}  // namespace tavrin
